#include "orvo_v2_local/action_journal.h"

#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "orvo_v2_local/action_journal_test_support.h"
#include "orvo_v2_local/iso_time.h"

namespace orvo {
namespace {

using testing::JournalTest;

constexpr double kT0 = 1772353800.0;  // 2026-03-01T08:30:00Z, the manual clock's start

// ---------------------------------------------------------------- construction

TEST_F(JournalTest, NewFileHoldsOneIdleTimerRowWithNullIdsAndZeroNumbers) {
  ASSERT_TRUE(std::filesystem::exists(file_));
  auto db = raw();
  SQLite::Statement count(db, "SELECT COUNT(*) FROM local_timer");
  ASSERT_TRUE(count.executeStep());
  EXPECT_EQ(count.getColumn(0).getInt(), 1);

  SQLite::Statement row(db, "SELECT * FROM local_timer");
  ASSERT_TRUE(row.executeStep());
  EXPECT_EQ(row.getColumn("singleton").getInt(), 1);
  for (const char* column : {"leave_action_id", "back_action_id", "session_id", "reason_id"}) {
    SCOPED_TRACE(column);
    EXPECT_TRUE(row.getColumn(column).isNull());
  }
  EXPECT_EQ(row.getColumn("state").getString(), "IDLE");
  EXPECT_EQ(row.getColumn("language").getString(), "en");
  for (const char* column : {"started_epoch", "deadline_epoch", "duration_seconds", "cloud_confirmed", "final_armed",
                             "final_deadline_epoch", "generation", "last_verified_epoch", "updated_epoch"}) {
    SCOPED_TRACE(column);
    EXPECT_EQ(row.getColumn(column).getDouble(), 0.0);
  }

  const TimerRecord t = journal_->timer();
  EXPECT_EQ(t.state, TimerState::Idle);
  EXPECT_EQ(t.leave_action_id, "");
  EXPECT_EQ(t.generation, 0);
  EXPECT_FALSE(t.final_armed);
}

TEST_F(JournalTest, FileIsInWalModeWithThePendingIndexInColumnOrder) {
  auto db = raw();
  SQLite::Statement mode(db, "PRAGMA journal_mode");
  ASSERT_TRUE(mode.executeStep());
  EXPECT_EQ(mode.getColumn(0).getString(), "wal");

  SQLite::Statement index(db, "PRAGMA index_info('idx_local_actions_pending')");
  std::vector<std::string> columns;
  while (index.executeStep()) columns.push_back(index.getColumn("name").getString());
  EXPECT_EQ(columns, (std::vector<std::string>{"status", "next_attempt_epoch", "created_epoch"}));
}

TEST_F(JournalTest, TimerTableRefusesASecondRow) {
  auto db = raw();
  EXPECT_THROW(db.exec("INSERT INTO local_timer (singleton, state) VALUES (2, 'IDLE')"), SQLite::Exception);
}

// A user's data folder carries the user's name, which may be in any script;
// on Windows the system's code page cannot spell most of them.
TEST(ActionJournalPath, AFolderNamedBeyondAsciiHoldsTheJournal) {
  testing::TempDir dir;
  const auto folder = dir.path() / std::filesystem::path(u8"Nguy\u1ec5n \u738b \u0e2a\u0e21");
  std::filesystem::create_directories(folder);
  const auto file = folder / "v2_action_journal.db";
  {
    ActionJournal journal(file, std::make_shared<testing::ManualClock>());
    journal.add_action("leave-1", "LEAVE", "", "", "r1", "2026-03-01T08:00:00Z", "th", Json{{"a", 1}});
  }
  EXPECT_TRUE(std::filesystem::exists(file));
  ActionJournal reopened(file, std::make_shared<testing::ManualClock>());
  ASSERT_TRUE(reopened.get_action("leave-1"));
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1u) << "the journal went to a folder of another name";
}

TEST_F(JournalTest, ReopeningKeepsEveryRow) {
  journal_->add_action("leave-1", "LEAVE", "", "", "r1", "2026-03-01T08:00:00Z", "th", Json{{"a", 1}});
  journal_->begin_leave_timer("leave-1", "r1", "2026-03-01T08:00:00Z", 600, "th");
  journal_.reset();

  ActionJournal reopened(file_, clock_);
  const auto action = reopened.get_action("leave-1");
  ASSERT_TRUE(action);
  EXPECT_EQ(action->reason_id, "r1");
  const TimerRecord t = reopened.timer();
  EXPECT_EQ(t.state, TimerState::PendingCloud);
  EXPECT_EQ(t.leave_action_id, "leave-1");
  EXPECT_EQ(t.generation, 1);
}

TEST(JournalConstruction, CreatesMissingParentFolders) {
  testing::TempDir dir;
  const auto file = dir.path() / "a" / "b" / "c" / "journal.db";
  ActionJournal journal(file);
  EXPECT_TRUE(std::filesystem::is_directory(file.parent_path()));
  EXPECT_EQ(journal.timer().state, TimerState::Idle);
}

TEST(JournalConstruction, FailsWhenTheFileCannotBeOpened) {
  testing::TempDir dir;
  // A folder where the file should be.
  std::filesystem::create_directories(dir.path() / "journal.db");
  EXPECT_THROW(ActionJournal(dir.path() / "journal.db"), std::exception);
}

// ------------------------------------------------------------------ add_action

TEST_F(JournalTest, AddActionStoresTheRowAsGiven) {
  const Json payload = {{"reasonId", "lunch"}, {"note", "caf\u00e9 \u0e44\u0e17\u0e22"}};
  const auto a = journal_->add_action("leave-1", "leave", "", "", "lunch", "2026-03-01T08:00:00Z", "vi", payload);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->action_id, "leave-1");
  EXPECT_EQ(a->action_type, "LEAVE");
  EXPECT_EQ(a->reason_id, "lunch");
  EXPECT_EQ(a->captured_at, "2026-03-01T08:00:00Z");
  EXPECT_EQ(a->language, "vi");
  EXPECT_EQ(a->status, ActionStatus::Pending);
  EXPECT_EQ(a->attempt_count, 0);
  EXPECT_EQ(a->next_attempt_epoch, 0);
  EXPECT_EQ(a->created_epoch, kT0);
  EXPECT_EQ(a->updated_epoch, kT0);
  EXPECT_FALSE(a->result_json);
  EXPECT_FALSE(a->last_error);
  // Non-ASCII text is stored as it is, not escaped.
  EXPECT_EQ(a->payload_json, "{\"reasonId\":\"lunch\",\"note\":\"caf\u00e9 \u0e44\u0e17\u0e22\"}");
  EXPECT_EQ(Json::parse(a->payload_json), payload);

  auto db = raw();
  SQLite::Statement row(db, "SELECT result_json, last_error FROM local_actions WHERE action_id = 'leave-1'");
  ASSERT_TRUE(row.executeStep());
  EXPECT_TRUE(row.getColumn(0).isNull());
  EXPECT_TRUE(row.getColumn(1).isNull());
}

TEST_F(JournalTest, AddActionWritesEmptyObjectForAbsentOrEmptyPayload) {
  EXPECT_EQ(journal_->add_action("a", "BACK")->payload_json, "{}");
  EXPECT_EQ(journal_->add_action("b", "BACK", "", "", "", "", "en", Json::object())->payload_json, "{}");
  EXPECT_EQ(journal_->add_action("c", "BACK", "", "", "", "", "en", Json())->payload_json, "{}");
}

TEST_F(JournalTest, AddActionTwiceReturnsTheFirstStoredRecord) {
  journal_->add_action("leave-1", "LEAVE", "", "", "r1", "2026-03-01T08:00:00Z", "en", Json{{"first", true}});
  journal_->complete_action("leave-1", Json{{"sessionId", "s-1"}});
  const auto stored = journal_->get_action("leave-1");

  clock_->advance(60);
  const auto again =
      journal_->add_action("leave-1", "BACK", "s-2", "x", "r2", "2026-03-01T09:00:00Z", "th", Json{{"second", true}});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->action_type, "LEAVE");
  EXPECT_EQ(again->status, ActionStatus::Completed);
  EXPECT_EQ(again->reason_id, "r1");
  EXPECT_EQ(again->language, "en");
  EXPECT_EQ(again->payload_json, "{\"first\":true}");
  EXPECT_EQ(again->created_epoch, kT0);
  EXPECT_EQ(again->updated_epoch, stored->updated_epoch);
  EXPECT_EQ(again->result_json, stored->result_json);
}

TEST_F(JournalTest, AddActionNormalisesTheLanguage) {
  struct Row {
    const char* name;
    const char* given;
    const char* stored;
  };
  const std::vector<Row> rows = {
      {"en", "en", "en"},
      {"id", "id", "id"},
      {"zh-TW", "zh-TW", "zh-TW"},
      {"th", "th", "th"},
      {"vi", "vi", "vi"},
      {"capitals", "ZH-TW", "en"},
      {"lower case", "zh-tw", "en"},
      {"other code", "fr", "en"},
      {"empty", "", "en"},
      {"padded", " th", "en"},
      {"EN", "EN", "en"},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto a = journal_->add_action("a-" + std::to_string(n++), "BACK", "", "", "", "", row.given);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->language, row.stored);
  }
}

TEST_F(JournalTest, AddActionWithoutCapturedAtStoresNowAsUtcText) {
  clock_->set(kT0 + 0.5);
  const auto a = journal_->add_action("back-1", "BACK");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->captured_at, "2026-03-01T08:30:00.500000Z");
}

TEST_F(JournalTest, ValuesAreStoredVerbatimNotAsSql) {
  const std::string nasty = "x'); DROP TABLE local_actions; --";
  ASSERT_TRUE(journal_->add_action(nasty, "BACK", nasty, nasty, nasty, nasty));
  const auto a = journal_->get_action(nasty);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->session_id, nasty);
  EXPECT_EQ(a->captured_at, nasty);
  journal_->fail_action(nasty, nasty);
  EXPECT_EQ(journal_->get_action(nasty)->last_error, nasty);
}

TEST_F(JournalTest, GetActionOfAnUnknownIdIsAbsent) {
  EXPECT_FALSE(journal_->get_action("nope"));
}

// -------------------------------------------------------- next_pending_action

TEST_F(JournalTest, NextPendingSkipsActionsWaitingForTheirRetry) {
  journal_->add_action("a", "LEAVE");
  journal_->retry_action("a", "offline", 30);
  EXPECT_FALSE(journal_->next_pending_action());
  clock_->advance(29.9);
  EXPECT_FALSE(journal_->next_pending_action());
  clock_->advance(0.1);
  const auto due = journal_->next_pending_action();
  ASSERT_TRUE(due);
  EXPECT_EQ(due->action_id, "a");
  EXPECT_EQ(due->status, ActionStatus::Retry);
}

TEST_F(JournalTest, NextPendingIgnoresSettledActions) {
  journal_->add_action("done", "LEAVE");
  journal_->complete_action("done", Json::object());
  journal_->add_action("refused", "BACK");
  journal_->fail_action("refused", "no");
  EXPECT_FALSE(journal_->next_pending_action());
}

TEST_F(JournalTest, NextPendingIsTheOldestDueByCreation) {
  journal_->add_action("oldest", "LEAVE");
  clock_->advance(1);
  journal_->add_action("middle", "BACK");
  clock_->advance(1);
  journal_->add_action("youngest", "LEAVE");
  EXPECT_EQ(journal_->next_pending_action()->action_id, "oldest");

  // Waiting for its retry time, the oldest does not hold back the others.
  journal_->retry_action("oldest", "later", 60);
  EXPECT_EQ(journal_->next_pending_action()->action_id, "middle");
  journal_->complete_action("middle", Json::object());
  EXPECT_EQ(journal_->next_pending_action()->action_id, "youngest");
  clock_->advance(60);
  EXPECT_EQ(journal_->next_pending_action()->action_id, "oldest");
}

TEST_F(JournalTest, NextPendingTakesEqualCreationInstantsInInsertionOrder) {
  for (const char* id : {"m", "a", "z"}) journal_->add_action(id, "BACK");
  EXPECT_EQ(journal_->next_pending_action()->action_id, "m");
}

// ------------------------------------------------------------ action updates

TEST_F(JournalTest, RetryAddsOneAttemptAndWaitsAtLeastAQuarterSecond) {
  journal_->add_action("a", "LEAVE");
  struct Row {
    const char* name;
    double delay;
    double wait;
  };
  const std::vector<Row> rows = {
      {"zero", 0, 0.25}, {"negative", -5, 0.25}, {"below the floor", 0.1, 0.25}, {"longer", 12.5, 12.5}};
  std::int64_t attempts = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    clock_->advance(1);
    journal_->retry_action("a", "e", row.delay);
    const auto a = journal_->get_action("a");
    EXPECT_EQ(a->attempt_count, ++attempts);
    EXPECT_DOUBLE_EQ(a->next_attempt_epoch, clock_->now() + row.wait);
    EXPECT_EQ(a->updated_epoch, clock_->now());
    EXPECT_EQ(a->status, ActionStatus::Retry);
    EXPECT_EQ(a->last_error, "e");
  }
}

TEST_F(JournalTest, ErrorTextIsCutToItsFirst1000Characters) {
  journal_->add_action("a", "LEAVE");
  journal_->retry_action("a", std::string(5000, 'x'), 0);
  EXPECT_EQ(journal_->get_action("a")->last_error, std::string(1000, 'x'));
  journal_->fail_action("a", std::string(5000, 'y'));
  EXPECT_EQ(journal_->get_action("a")->last_error, std::string(1000, 'y'));

  // Characters, not bytes: a Thai character is three bytes of UTF-8.
  std::string thai;
  for (int i = 0; i < 1500; ++i) thai += "\u0e01";
  journal_->fail_action("a", thai);
  const std::string stored = *journal_->get_action("a")->last_error;
  EXPECT_EQ(stored.size(), 3000u);
  EXPECT_EQ(stored, thai.substr(0, 3000));
}

TEST_F(JournalTest, CompleteSettlesWhateverTheStatus) {
  journal_->add_action("a", "LEAVE");
  journal_->retry_action("a", "e", 10);
  journal_->fail_action("a", "refused");
  clock_->advance(5);
  journal_->complete_action("a", Json{{"sessionId", "s-1"}, {"text", "\u0e44\u0e17\u0e22"}});
  const auto a = journal_->get_action("a");
  EXPECT_EQ(a->status, ActionStatus::Completed);
  EXPECT_EQ(a->result_json, "{\"sessionId\":\"s-1\",\"text\":\"\u0e44\u0e17\u0e22\"}");
  EXPECT_FALSE(a->last_error);
  EXPECT_EQ(a->next_attempt_epoch, 0);
  EXPECT_EQ(a->updated_epoch, kT0 + 5);
  EXPECT_EQ(a->attempt_count, 1);
}

TEST_F(JournalTest, FailKeepsAttemptsAndNextAttempt) {
  journal_->add_action("a", "LEAVE");
  journal_->retry_action("a", "e", 10);
  const double next = journal_->get_action("a")->next_attempt_epoch;
  clock_->advance(3);
  journal_->fail_action("a", "refused for good");
  const auto a = journal_->get_action("a");
  EXPECT_EQ(a->status, ActionStatus::Failed);
  EXPECT_EQ(a->last_error, "refused for good");
  EXPECT_EQ(a->attempt_count, 1);
  EXPECT_EQ(a->next_attempt_epoch, next);
  EXPECT_EQ(a->updated_epoch, kT0 + 3);
}

TEST_F(JournalTest, UpdateActionSessionSetsTheSession) {
  journal_->add_action("back-1", "BACK");
  clock_->advance(2);
  journal_->update_action_session("back-1", "s-9");
  const auto a = journal_->get_action("back-1");
  EXPECT_EQ(a->session_id, "s-9");
  EXPECT_EQ(a->updated_epoch, kT0 + 2);
}

TEST_F(JournalTest, ActionUpdatesOfAnUnknownIdChangeNothingAndLeaveTheTimerAlone) {
  journal_->add_action("a", "LEAVE");
  journal_->begin_leave_timer("a", "r", "", 600, "en");
  const TimerRecord before = journal_->timer();
  clock_->advance(10);
  EXPECT_NO_THROW(journal_->complete_action("ghost", Json::object()));
  EXPECT_NO_THROW(journal_->fail_action("ghost", "e"));
  EXPECT_NO_THROW(journal_->retry_action("ghost", "e", 1));
  EXPECT_NO_THROW(journal_->update_action_session("ghost", "s"));
  journal_->complete_action("a", Json::object());
  journal_->fail_action("a", "e");
  journal_->retry_action("a", "e", 1);
  journal_->update_action_session("a", "s");
  EXPECT_FALSE(journal_->get_action("ghost"));
  const TimerRecord after = journal_->timer();
  EXPECT_EQ(after.updated_epoch, before.updated_epoch);
  EXPECT_EQ(after.state, TimerState::PendingCloud);
}

// ----------------------------------------------------------- begin_leave_timer

TEST_F(JournalTest, BeginLeaveTimerClampsTheDuration) {
  struct Row {
    const char* name;
    std::int64_t given;
    std::int64_t stored;
  };
  const std::vector<Row> rows = {{"below", 10, 30},       {"lowest", 30, 30},     {"usual", 1800, 1800},
                                 {"highest", 7200, 7200}, {"above", 10000, 7200}, {"negative", -5, 30},
                                 {"zero", 0, 30}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const TimerRecord t = journal_->begin_leave_timer("leave", "r", "2026-03-01T08:00:00Z", row.given, "en");
    EXPECT_EQ(t.duration_seconds, row.stored);
    EXPECT_DOUBLE_EQ(t.started_epoch, kT0 - 1800);
    EXPECT_DOUBLE_EQ(t.deadline_epoch, kT0 - 1800 + static_cast<double>(row.stored));
  }
}

TEST_F(JournalTest, BeginLeaveTimerRunsFromTheCapturedInstant) {
  const TimerRecord t = journal_->begin_leave_timer("leave-1", "r1", "2026-03-01T08:29:00.5+00:00", 600, "zh-TW");
  EXPECT_EQ(t.state, TimerState::PendingCloud);
  EXPECT_EQ(t.leave_action_id, "leave-1");
  EXPECT_EQ(t.back_action_id, "");
  EXPECT_EQ(t.session_id, "");
  EXPECT_EQ(t.reason_id, "r1");
  EXPECT_EQ(t.language, "zh-TW");
  EXPECT_DOUBLE_EQ(t.started_epoch, kT0 - 59.5);
  EXPECT_DOUBLE_EQ(t.deadline_epoch, kT0 - 59.5 + 600);
  EXPECT_EQ(t.generation, 1);
  EXPECT_EQ(t.updated_epoch, kT0);

  auto db = raw();
  SQLite::Statement row(db, "SELECT back_action_id, session_id FROM local_timer");
  ASSERT_TRUE(row.executeStep());
  EXPECT_FALSE(row.getColumn(0).isNull());  // empty text, no longer null
  EXPECT_FALSE(row.getColumn(1).isNull());
}

TEST_F(JournalTest, BeginLeaveTimerWithUnparsableCapturedAtStartsNow) {
  const TimerRecord t = journal_->begin_leave_timer("leave-1", "r", "yesterday", 100, "fr");
  EXPECT_DOUBLE_EQ(t.started_epoch, kT0);
  EXPECT_DOUBLE_EQ(t.deadline_epoch, kT0 + 100);
  EXPECT_EQ(t.language, "en");
}

TEST_F(JournalTest, BeginLeaveTimerOverwritesAnyStateAndCountsGenerations) {
  journal_->begin_leave_timer("leave-1", "r", "", 600, "en");
  journal_->confirm_leave_timer("leave-1", Json{{"sessionId", "s-1"}});
  journal_->set_final_armed(true, kT0 + 600);
  journal_->begin_back("back-1");
  const TimerRecord t = journal_->begin_leave_timer("leave-2", "r2", "", 900, "th");
  EXPECT_EQ(t.state, TimerState::PendingCloud);
  EXPECT_EQ(t.leave_action_id, "leave-2");
  EXPECT_EQ(t.back_action_id, "");
  EXPECT_EQ(t.session_id, "");
  EXPECT_FALSE(t.cloud_confirmed);
  EXPECT_FALSE(t.final_armed);
  EXPECT_EQ(t.final_deadline_epoch, 0);
  EXPECT_EQ(t.last_verified_epoch, 0);
  EXPECT_EQ(t.generation, 2);
  EXPECT_EQ(journal_->begin_leave_timer("leave-3", "r", "", 900, "th").generation, 3);
}

// --------------------------------------------------------- confirm_leave_timer

TEST_F(JournalTest, ConfirmTakesTheCloudsSessionAndTimes) {
  journal_->begin_leave_timer("leave-1", "r", "2026-03-01T08:30:00Z", 600, "en");
  clock_->advance(3);
  const auto t = journal_->confirm_leave_timer("leave-1", Json{{"sessionId", "  s-1 "},
                                                               {"leaveStartedAt", "2026-03-01T08:30:01Z"},
                                                               {"shutdownDueAt", "2026-03-01T08:40:05Z"},
                                                               {"shutdownSeconds", 10}});
  ASSERT_TRUE(t);
  EXPECT_EQ(t->state, TimerState::Active);
  EXPECT_EQ(t->session_id, "s-1");
  EXPECT_TRUE(t->cloud_confirmed);
  EXPECT_DOUBLE_EQ(t->started_epoch, kT0 + 1);
  EXPECT_DOUBLE_EQ(t->deadline_epoch, kT0 + 605);
  EXPECT_EQ(t->duration_seconds, 10);  // the cloud's figure, not clamped
  EXPECT_EQ(t->generation, 1);
  EXPECT_EQ(t->updated_epoch, kT0 + 3);
}

TEST_F(JournalTest, ConfirmWithoutTimesKeepsTheLocalOnesAndEmptiesAMissingSession) {
  const TimerRecord local = journal_->begin_leave_timer("leave-1", "r", "", 600, "en");
  const auto t = journal_->confirm_leave_timer("leave-1", Json{{"shutdownDueAt", "soon"}});
  ASSERT_TRUE(t);
  EXPECT_EQ(t->session_id, "");
  EXPECT_DOUBLE_EQ(t->deadline_epoch, local.deadline_epoch);
  EXPECT_DOUBLE_EQ(t->started_epoch, local.started_epoch);
  EXPECT_EQ(t->duration_seconds, 600);
  EXPECT_EQ(t->state, TimerState::Active);
}

TEST_F(JournalTest, ConfirmReadsTheDurationAsAWholeNumber) {
  struct Row {
    const char* name;
    Json reply;
    std::int64_t stored;
  };
  const std::vector<Row> rows = {
      {"shutdownSeconds", Json{{"shutdownSeconds", 900}}, 900},
      {"fraction cut off", Json{{"shutdownSeconds", 900.9}}, 900},
      {"text", Json{{"shutdownSeconds", " 1200 "}}, 1200},
      {"durationSeconds when shutdownSeconds is zero", Json{{"shutdownSeconds", 0}, {"durationSeconds", 60}}, 60},
      {"durationSeconds when shutdownSeconds is null", Json{{"shutdownSeconds", nullptr}, {"durationSeconds", 61}}, 61},
      {"durationSeconds when shutdownSeconds is empty text", Json{{"shutdownSeconds", ""}, {"durationSeconds", 62}},
       62},
      {"neither keeps the local duration", Json::object(), 600},
      {"negative keeps the local duration", Json{{"shutdownSeconds", -5}}, 600},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    journal_->begin_leave_timer("leave-1", "r", "", 600, "en");
    const auto t = journal_->confirm_leave_timer("leave-1", row.reply);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->duration_seconds, row.stored);
  }
}

TEST_F(JournalTest, ConfirmWithANonNumericDurationFailsBeforeAnyChange) {
  journal_->begin_leave_timer("leave-1", "r", "", 600, "en");
  const TimerRecord before = journal_->timer();
  for (const Json& bad : {Json("ten"), Json("12.5"), Json::array({1}), Json(true), Json{{"n", 1}}}) {
    SCOPED_TRACE(bad.dump());
    EXPECT_THROW(journal_->confirm_leave_timer("leave-1", Json{{"sessionId", "s"}, {"shutdownSeconds", bad}}),
                 JournalValueError);
    EXPECT_THROW(journal_->confirm_leave_timer("leave-1", Json{{"sessionId", "s"}, {"durationSeconds", bad}}),
                 JournalValueError);
  }
  const TimerRecord after = journal_->timer();
  EXPECT_EQ(after.state, TimerState::PendingCloud);
  EXPECT_EQ(after.session_id, "");
  EXPECT_EQ(after.updated_epoch, before.updated_epoch);
}

TEST_F(JournalTest, ConfirmForAnotherLeaveIsAbsentAndChangesNothing) {
  journal_->begin_leave_timer("leave-2", "r", "", 600, "en");
  clock_->advance(1);
  EXPECT_FALSE(journal_->confirm_leave_timer("leave-1", Json{{"sessionId", "s-1"}}));
  const TimerRecord t = journal_->timer();
  EXPECT_EQ(t.state, TimerState::PendingCloud);
  EXPECT_EQ(t.session_id, "");
  EXPECT_EQ(t.updated_epoch, kT0);
}

TEST_F(JournalTest, ConfirmOnTheSeedRowIsAbsentEvenForAnEmptyId) {
  EXPECT_FALSE(journal_->confirm_leave_timer("", Json{{"sessionId", "s-1"}}));
  EXPECT_EQ(journal_->timer().state, TimerState::Idle);
}

TEST_F(JournalTest, ConfirmOnAClosedOrCancelledRowReturnsItUnchanged) {
  for (const TimerState state : {TimerState::Closed, TimerState::Cancelled}) {
    SCOPED_TRACE(state);
    journal_->begin_leave_timer("leave-1", "r", "", 600, "en");
    if (state == TimerState::Closed) {
      journal_->set_timer_closed();
    } else {
      journal_->mark_leave_failed("leave-1");
    }
    const TimerRecord before = journal_->timer();
    clock_->advance(1);
    const auto t = journal_->confirm_leave_timer("leave-1", Json{{"sessionId", "s-1"}, {"shutdownSeconds", 99}});
    ASSERT_TRUE(t);
    EXPECT_EQ(t->state, state);
    EXPECT_EQ(t->session_id, "");
    EXPECT_EQ(t->duration_seconds, 600);
    EXPECT_EQ(t->updated_epoch, before.updated_epoch);
  }
}

TEST_F(JournalTest, ConfirmOnBackPendingKeepsBackPendingAndMarksConfirmed) {
  journal_->begin_leave_timer("leave-1", "r", "", 600, "en");
  journal_->begin_back("back-1");
  const auto t = journal_->confirm_leave_timer("leave-1", Json{{"sessionId", "s-1"}});
  ASSERT_TRUE(t);
  EXPECT_EQ(t->state, TimerState::BackPending);
  EXPECT_TRUE(t->cloud_confirmed);
  EXPECT_EQ(t->session_id, "s-1");
  EXPECT_EQ(t->back_action_id, "back-1");
}

TEST_F(JournalTest, ConfirmLeavesFinalFlagAndGenerationAlone) {
  journal_->begin_leave_timer("leave-1", "r", "", 600, "en");
  journal_->confirm_leave_timer("leave-1", Json{{"sessionId", "s-1"}});
  journal_->set_final_armed(true, kT0 + 600);
  const auto t = journal_->confirm_leave_timer("leave-1", Json{{"sessionId", "s-1"}});
  EXPECT_TRUE(t->final_armed);
  EXPECT_EQ(t->final_deadline_epoch, kT0 + 600);
  EXPECT_EQ(t->generation, 1);
}

// ------------------------------------------------------------ mark_leave_failed

TEST_F(JournalTest, MarkLeaveFailedOnlyCancelsAPendingCloudRowOfThatLeave) {
  journal_->begin_leave_timer("leave-1", "r", "", 600, "en");
  journal_->mark_leave_failed("leave-2");
  EXPECT_EQ(journal_->timer().state, TimerState::PendingCloud);

  journal_->set_final_armed(true, 5);  // cannot happen in use; shows what gets cleared
  clock_->advance(1);
  journal_->mark_leave_failed("leave-1");
  const TimerRecord t = journal_->timer();
  EXPECT_EQ(t.state, TimerState::Cancelled);
  EXPECT_FALSE(t.cloud_confirmed);
  EXPECT_FALSE(t.final_armed);
  EXPECT_EQ(t.final_deadline_epoch, 0);
  EXPECT_EQ(t.updated_epoch, kT0 + 1);
}

TEST_F(JournalTest, MarkLeaveFailedOnActiveOrBackPendingChangesNothing) {
  journal_->begin_leave_timer("leave-1", "r", "", 600, "en");
  journal_->confirm_leave_timer("leave-1", Json{{"sessionId", "s-1"}});
  journal_->mark_leave_failed("leave-1");
  EXPECT_EQ(journal_->timer().state, TimerState::Active);
  journal_->begin_back("back-1");
  journal_->mark_leave_failed("leave-1");
  EXPECT_EQ(journal_->timer().state, TimerState::BackPending);
  EXPECT_TRUE(journal_->timer().cloud_confirmed);
}

// ------------------------------------------------------------------ begin_back

// The states as the file holds them: each value is read back as it was
// written, and a text this version does not know (a file edited from outside)
// decides as IDLE does: nothing is safety-active.
TEST_F(JournalTest, StateTextsReadBackAsTheirValuesAndUnknownTextAsIdle) {
  struct Row {
    std::string name;
    std::string text;
    TimerState state;
  };
  const std::vector<Row> rows = {
      {"idle", "IDLE", TimerState::Idle},
      {"pending cloud", "PENDING_CLOUD", TimerState::PendingCloud},
      {"active", "ACTIVE", TimerState::Active},
      {"back pending", "BACK_PENDING", TimerState::BackPending},
      {"cancelled", "CANCELLED", TimerState::Cancelled},
      {"closed", "CLOSED", TimerState::Closed},
      {"lower case", "active", TimerState::Idle},
      {"unknown", "PAUSED", TimerState::Idle},
      {"empty", "", TimerState::Idle},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    {
      auto db = raw();
      SQLite::Statement st(db, "UPDATE local_timer SET state = ?");
      st.bind(1, row.text);
      st.exec();
    }
    EXPECT_EQ(journal_->timer().state, row.state);
    if (row.state == TimerState::Idle) {
      EXPECT_FALSE(is_safety_state(journal_->timer().state));
    }
  }
  for (const Row& row : rows) {
    if (row.state == TimerState::Idle && row.text != "IDLE") continue;
    SCOPED_TRACE(row.name);
    EXPECT_EQ(to_text(row.state), row.text);
  }

  journal_->add_action("a-1", "LEAVE");
  for (const auto& [text, status] :
       std::vector<std::pair<std::string, ActionStatus>>{{"PENDING", ActionStatus::Pending},
                                                         {"RETRY", ActionStatus::Retry},
                                                         {"COMPLETED", ActionStatus::Completed},
                                                         {"FAILED", ActionStatus::Failed},
                                                         {"DONE", ActionStatus::Pending}}) {
    SCOPED_TRACE(text);
    {
      auto db = raw();
      SQLite::Statement st(db, "UPDATE local_actions SET status = ?");
      st.bind(1, text);
      st.exec();
    }
    EXPECT_EQ(journal_->get_action("a-1")->status, status);
  }
}

TEST_F(JournalTest, BeginBackMovesEveryStateToBackPending) {
  struct Row {
    const char* name;
    void (*prepare)(ActionJournal&);
  };
  const std::vector<Row> rows = {
      {"IDLE", [](ActionJournal&) {}},
      {"PENDING_CLOUD", [](ActionJournal& j) { j.begin_leave_timer("l", "r", "", 600, "en"); }},
      {"ACTIVE",
       [](ActionJournal& j) {
         j.begin_leave_timer("l", "r", "", 600, "en");
         j.confirm_leave_timer("l", Json{{"sessionId", "s"}});
       }},
      {"CLOSED",
       [](ActionJournal& j) {
         j.begin_leave_timer("l", "r", "", 600, "en");
         j.set_timer_closed();
       }},
      {"CANCELLED",
       [](ActionJournal& j) {
         j.begin_leave_timer("l", "r", "", 600, "en");
         j.mark_leave_failed("l");
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    testing::TempDir dir;
    ActionJournal journal(dir.path() / "j.db", clock_);
    row.prepare(journal);
    const TimerRecord before = journal.timer();
    EXPECT_STREQ(to_text(before.state), row.name);
    const auto t = journal.begin_back("back-1");
    ASSERT_TRUE(t);
    EXPECT_EQ(t->state, TimerState::BackPending);
    EXPECT_EQ(t->back_action_id, "back-1");
    EXPECT_EQ(t->leave_action_id, before.leave_action_id);
    EXPECT_EQ(t->session_id, before.session_id);
    EXPECT_EQ(t->cloud_confirmed, before.cloud_confirmed);
    EXPECT_EQ(t->generation, before.generation);
    EXPECT_EQ(t->deadline_epoch, before.deadline_epoch);
  }
}

TEST_F(JournalTest, BeginBackSetsAGivenSessionAndClearsTheFinalFlag) {
  journal_->begin_leave_timer("leave-1", "r", "", 600, "en");
  journal_->confirm_leave_timer("leave-1", Json{{"sessionId", "s-1"}});
  journal_->set_final_armed(true, kT0 + 600);
  clock_->advance(2);
  auto t = journal_->begin_back("back-1");
  EXPECT_EQ(t->session_id, "s-1");
  EXPECT_FALSE(t->final_armed);
  EXPECT_EQ(t->final_deadline_epoch, 0);
  EXPECT_EQ(t->updated_epoch, kT0 + 2);
  t = journal_->begin_back("back-2", "s-other");
  EXPECT_EQ(t->session_id, "s-other");
  EXPECT_EQ(t->back_action_id, "back-2");
}

// ----------------------------------------------------------------- finish_back

TEST_F(JournalTest, FinishBackClosesOnlyForItsOwnOrAnEmptyBackId) {
  // The seed row's back_action_id is null: nothing matches it.
  journal_->finish_back("back-1");
  journal_->finish_back("");
  EXPECT_EQ(journal_->timer().state, TimerState::Idle);

  journal_->begin_leave_timer("leave-1", "r", "", 600, "en");
  journal_->begin_back("back-1");
  journal_->finish_back("back-0");
  EXPECT_EQ(journal_->timer().state, TimerState::BackPending);

  journal_->set_final_armed(true, 1);
  clock_->advance(1);
  journal_->finish_back("back-1");
  TimerRecord t = journal_->timer();
  EXPECT_EQ(t.state, TimerState::Closed);
  EXPECT_TRUE(t.cloud_confirmed);
  EXPECT_FALSE(t.final_armed);
  EXPECT_EQ(t.final_deadline_epoch, 0);
  EXPECT_EQ(t.updated_epoch, kT0 + 1);

  // A Leave begun after that Back empties back_action_id, and the Back's late
  // settlement closes it.
  journal_->begin_leave_timer("leave-2", "r", "", 600, "en");
  journal_->finish_back("back-1");
  EXPECT_EQ(journal_->timer().state, TimerState::Closed);
}

// ------------------------------------------------- final flag and closing

TEST_F(JournalTest, SetFinalArmedLeavesTheStateAlone) {
  journal_->begin_leave_timer("leave-1", "r", "", 600, "en");
  journal_->confirm_leave_timer("leave-1", Json{{"sessionId", "s-1"}});
  clock_->advance(1);
  journal_->set_final_armed(true, kT0 + 590);
  TimerRecord t = journal_->timer();
  EXPECT_TRUE(t.final_armed);
  EXPECT_EQ(t.final_deadline_epoch, kT0 + 590);
  EXPECT_EQ(t.state, TimerState::Active);
  EXPECT_EQ(t.updated_epoch, kT0 + 1);
  journal_->set_final_armed(false);
  t = journal_->timer();
  EXPECT_FALSE(t.final_armed);
  EXPECT_EQ(t.final_deadline_epoch, 0);
}

TEST_F(JournalTest, SetTimerClosedClosesAnyStateAndKeepsCloudConfirmed) {
  journal_->set_timer_closed();
  EXPECT_EQ(journal_->timer().state, TimerState::Closed);
  journal_->begin_leave_timer("leave-1", "r", "", 600, "en");
  journal_->confirm_leave_timer("leave-1", Json{{"sessionId", "s-1"}});
  journal_->set_final_armed(true, 7);
  journal_->set_timer_closed();
  const TimerRecord t = journal_->timer();
  EXPECT_EQ(t.state, TimerState::Closed);
  EXPECT_TRUE(t.cloud_confirmed);
  EXPECT_FALSE(t.final_armed);
  EXPECT_EQ(t.final_deadline_epoch, 0);
  EXPECT_EQ(t.session_id, "s-1");
}

// -------------------------------------------------------- restore_cloud_timer

TEST_F(JournalTest, RestoreIgnoresAnInactiveOrSessionlessState) {
  const std::vector<Json> states = {
      Json{{"active", false}, {"sessionId", "s-1"}},
      Json{{"active", "true"}, {"sessionId", "s-1"}},
      Json{{"sessionId", "s-1"}},
      Json{{"active", true}},
      Json{{"active", true}, {"sessionId", "  "}},
      Json{{"active", true}, {"sessionId", nullptr}},
      Json::array(),
  };
  for (const auto& state : states) {
    SCOPED_TRACE(state.dump());
    journal_->restore_cloud_timer(state);
    EXPECT_EQ(journal_->timer().state, TimerState::Idle);
    EXPECT_EQ(journal_->timer().generation, 0);
  }
}

TEST_F(JournalTest, RestoreTakesTheWholeRowFromTheCloud) {
  journal_->begin_leave_timer("leave-1", "r", "", 600, "en");
  journal_->set_final_armed(true, 3);
  clock_->advance(5);
  journal_->restore_cloud_timer(Json{{"active", true},
                                     {"sessionId", "s-9"},
                                     {"leaveActionId", "leave-9"},
                                     {"reasonId", "doctor"},
                                     {"language", "id"},
                                     {"leaveStartedAt", "2026-03-01T08:00:00Z"},
                                     {"shutdownDueAt", "2026-03-01T08:45:00Z"},
                                     {"shutdownSeconds", "2700"}});
  const TimerRecord t = journal_->timer();
  EXPECT_EQ(t.state, TimerState::Active);
  EXPECT_EQ(t.session_id, "s-9");
  EXPECT_EQ(t.leave_action_id, "leave-9");
  EXPECT_EQ(t.back_action_id, "");
  EXPECT_EQ(t.reason_id, "doctor");
  EXPECT_EQ(t.language, "id");
  EXPECT_DOUBLE_EQ(t.started_epoch, kT0 - 1800);
  EXPECT_DOUBLE_EQ(t.deadline_epoch, kT0 + 900);
  EXPECT_EQ(t.duration_seconds, 2700);
  EXPECT_TRUE(t.cloud_confirmed);
  EXPECT_FALSE(t.final_armed);
  EXPECT_EQ(t.final_deadline_epoch, 0);
  EXPECT_EQ(t.generation, 2);
  EXPECT_EQ(t.last_verified_epoch, 0);
  EXPECT_EQ(t.updated_epoch, kT0 + 5);
}

TEST_F(JournalTest, RestoreDefaultsAndBounds) {
  struct Row {
    const char* name;
    Json state;
    double started;
    double deadline;
    std::int64_t duration;
    const char* leave_action_id;
    const char* language;
  };
  const std::vector<Row> rows = {
      {"no times: now and 1800 s", Json{{"active", true}, {"sessionId", "s"}}, kT0, kT0 + 1800, 1800, "cloud-recovered",
       "en"},
      {"seconds without a deadline", Json{{"active", true}, {"sessionId", "s"}, {"shutdownSeconds", 60.7}}, kT0,
       kT0 + 60, 60, "cloud-recovered", "en"},
      {"deadline before the start gives 30 s",
       Json{{"active", true},
            {"sessionId", "s"},
            {"leaveStartedAt", "2026-03-01T08:30:00Z"},
            {"shutdownDueAt", "2026-03-01T08:00:00Z"}},
       kT0, kT0 - 1800, 30, "cloud-recovered", "en"},
      {"duration from the span, no upper bound",
       Json{{"active", true},
            {"sessionId", "s"},
            {"leaveActionId", ""},
            {"leaveStartedAt", "2026-03-01T08:30:00Z"},
            {"shutdownDueAt", "2026-03-01T12:30:00.9Z"}},
       kT0, kT0 + 14400.9, 14400, "cloud-recovered", "en"},
      {"short cloud seconds are raised to 30",
       Json{{"active", true}, {"sessionId", "s"}, {"shutdownSeconds", 5}, {"language", "ZH-TW"}}, kT0, kT0 + 5, 30,
       "cloud-recovered", "en"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    journal_->set_timer_closed();
    journal_->restore_cloud_timer(row.state);
    const TimerRecord t = journal_->timer();
    EXPECT_EQ(t.state, TimerState::Active);
    EXPECT_DOUBLE_EQ(t.started_epoch, row.started);
    EXPECT_NEAR(t.deadline_epoch, row.deadline, 1e-6);
    EXPECT_EQ(t.duration_seconds, row.duration);
    EXPECT_EQ(t.leave_action_id, row.leave_action_id);
    EXPECT_EQ(t.language, row.language);
    EXPECT_EQ(t.reason_id, "");
  }
}

TEST_F(JournalTest, RestoreLeavesTheSameLiveSessionAlone) {
  for (const TimerState state : {TimerState::Active, TimerState::BackPending}) {
    SCOPED_TRACE(state);
    journal_->begin_leave_timer("leave-1", "r", "", 600, "en");
    journal_->confirm_leave_timer("leave-1", Json{{"sessionId", "s-1"}});
    if (state == TimerState::BackPending) journal_->begin_back("back-1");
    const TimerRecord before = journal_->timer();
    clock_->advance(1);
    journal_->restore_cloud_timer(Json{{"active", true}, {"sessionId", "s-1"}, {"shutdownDueAt", "2030-01-01"}});
    const TimerRecord after = journal_->timer();
    EXPECT_EQ(after.state, state);
    EXPECT_EQ(after.deadline_epoch, before.deadline_epoch);
    EXPECT_EQ(after.generation, before.generation);
    EXPECT_EQ(after.updated_epoch, before.updated_epoch);
  }
}

TEST_F(JournalTest, RestoreOverwritesAClosedRowOfTheSameSessionAndAPendingOne) {
  journal_->begin_leave_timer("leave-1", "r", "", 600, "en");
  journal_->confirm_leave_timer("leave-1", Json{{"sessionId", "s-1"}});
  journal_->set_timer_closed();
  journal_->restore_cloud_timer(Json{{"active", true}, {"sessionId", "s-1"}});
  EXPECT_EQ(journal_->timer().state, TimerState::Active);
  EXPECT_EQ(journal_->timer().generation, 2);

  // A PENDING_CLOUD row has no session yet, so it is not "the same session".
  journal_->begin_leave_timer("leave-2", "r", "", 600, "en");
  journal_->restore_cloud_timer(Json{{"active", true}, {"sessionId", "s-2"}, {"leaveActionId", "leave-2"}});
  const TimerRecord t = journal_->timer();
  EXPECT_EQ(t.state, TimerState::Active);
  EXPECT_EQ(t.session_id, "s-2");
  EXPECT_EQ(t.generation, 4);
}

TEST_F(JournalTest, RestoreWithANonNumericDurationFailsBeforeAnyChange) {
  for (const Json& bad : {Json("half an hour"), Json::array({1}), Json(true)}) {
    SCOPED_TRACE(bad.dump());
    EXPECT_THROW(journal_->restore_cloud_timer(Json{{"active", true}, {"sessionId", "s"}, {"shutdownSeconds", bad}}),
                 JournalValueError);
    EXPECT_EQ(journal_->timer().state, TimerState::Idle);
  }
}

// --------------------------------------------------------------------- cleanup

TEST_F(JournalTest, CleanupRemovesOnlySettledActionsOlderThanSevenDays) {
  journal_->add_action("old-done", "LEAVE");
  journal_->complete_action("old-done", Json::object());
  journal_->add_action("old-failed", "BACK");
  journal_->fail_action("old-failed", "no");
  journal_->add_action("old-pending", "LEAVE");
  journal_->add_action("old-retry", "BACK");
  journal_->retry_action("old-retry", "e", 0);
  clock_->advance(1);
  journal_->add_action("edge-done", "LEAVE");
  journal_->complete_action("edge-done", Json::object());
  clock_->advance(604800);  // old-*: 604801 s ago; edge-done: exactly 604800 s
  journal_->add_action("new-done", "LEAVE");
  journal_->complete_action("new-done", Json::object());

  journal_->cleanup();
  EXPECT_FALSE(journal_->get_action("old-done"));
  EXPECT_FALSE(journal_->get_action("old-failed"));
  EXPECT_TRUE(journal_->get_action("old-pending"));
  EXPECT_TRUE(journal_->get_action("old-retry"));
  EXPECT_TRUE(journal_->get_action("edge-done"));
  EXPECT_TRUE(journal_->get_action("new-done"));

  clock_->advance(1e9);
  journal_->cleanup();
  EXPECT_TRUE(journal_->get_action("old-pending"));
  EXPECT_TRUE(journal_->get_action("old-retry"));
  EXPECT_FALSE(journal_->get_action("edge-done"));
}

// ------------------------------------------------------------------- failures

TEST_F(JournalTest, AFailedWriteIsRolledBackAndTheJournalGoesOn) {
  journal_->add_action("keep", "LEAVE");
  journal_->begin_leave_timer("keep", "r", "", 600, "en");
  {
    auto db = raw();
    db.exec(
        "CREATE TRIGGER refuse_timer BEFORE UPDATE ON local_timer WHEN NEW.state = 'PENDING_CLOUD'"
        " BEGIN SELECT RAISE(ABORT, 'disk says no'); END");
    db.exec(
        "CREATE TRIGGER refuse_action BEFORE INSERT ON local_actions WHEN NEW.action_id = 'doomed'"
        " BEGIN SELECT RAISE(ABORT, 'disk says no'); END");
  }
  try {
    journal_->begin_leave_timer("doomed", "r", "", 600, "en");
    FAIL() << "no error";
  } catch (const SQLite::Exception& e) {
    EXPECT_NE(std::string(e.what()).find("disk says no"), std::string::npos);
  }
  EXPECT_THROW(journal_->add_action("doomed", "LEAVE"), SQLite::Exception);

  // Nothing half-written, no lock left behind: another connection can write
  // at once and the journal works on.
  EXPECT_FALSE(journal_->get_action("doomed"));
  EXPECT_EQ(journal_->timer().leave_action_id, "keep");
  EXPECT_EQ(journal_->timer().generation, 1);
  {
    auto db = raw();
    db.exec("DROP TRIGGER refuse_timer");
    db.exec("DROP TRIGGER refuse_action");
  }
  EXPECT_EQ(journal_->begin_leave_timer("next", "r", "", 600, "en").generation, 2);
  EXPECT_TRUE(journal_->add_action("doomed", "LEAVE"));
}

TEST_F(JournalTest, AMissingTimerRowIsNoErrorForTheReaders) {
  raw().exec("DELETE FROM local_timer");
  const TimerRecord t = journal_->timer();
  EXPECT_EQ(t.state, TimerState::Idle);
  EXPECT_EQ(t.generation, 0);
  EXPECT_FALSE(journal_->confirm_leave_timer("x", Json{{"sessionId", "s"}}));
  EXPECT_FALSE(journal_->begin_back("back-1"));
  EXPECT_NO_THROW(journal_->finish_back("back-1"));
  EXPECT_NO_THROW(journal_->set_final_armed(true, 1));
  EXPECT_NO_THROW(journal_->set_timer_closed());
  EXPECT_NO_THROW(journal_->mark_leave_failed("x"));
  EXPECT_EQ(journal_->timer().state, TimerState::Idle);

  // A new Leave is still recorded rather than lost in an update of no row.
  const TimerRecord leave = journal_->begin_leave_timer("leave-1", "r", "", 600, "en");
  EXPECT_EQ(leave.state, TimerState::PendingCloud);
  EXPECT_EQ(leave.generation, 1);
  EXPECT_EQ(journal_->timer().leave_action_id, "leave-1");
}

TEST_F(JournalTest, WaitsForAnotherConnectionsWriteLock) {
  auto other = raw();
  other.exec("BEGIN IMMEDIATE");
  // The other writer lets go once the journal is on its way in: a lock held
  // by another connection is waited for, not an error, and the write is kept.
  std::promise<void> calling;
  std::thread release([&] {
    calling.get_future().wait();
    other.exec("COMMIT");
  });
  calling.set_value();
  const auto a = journal_->add_action("waited", "BACK");
  release.join();
  ASSERT_TRUE(a);
  EXPECT_TRUE(journal_->get_action("waited").has_value());
}

TEST_F(JournalTest, OpensNoConnectionThatOutlivesAnOperation) {
  journal_->add_action("a", "LEAVE");
  journal_->timer();
  // With every connection closed, the last close removed the write-ahead log
  // and its index; an exclusive lock is free to take.
  EXPECT_FALSE(std::filesystem::exists(file_.string() + "-wal"));
  EXPECT_FALSE(std::filesystem::exists(file_.string() + "-shm"));
  auto db = raw();
  EXPECT_NO_THROW(db.exec("BEGIN EXCLUSIVE; COMMIT;"));
}

}  // namespace
}  // namespace orvo
