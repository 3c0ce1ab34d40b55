// Faulty input and a failing journal at the safety controller: times that
// cannot be written back, rows that cannot be posted, and a Leave whose
// journal writes fail halfway.

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "orvo_v2_local/iso_time.h"
#include "orvo_v2_local/v2_local_controller.h"
#include "support/controller_rig.h"
#include "support/posix_only.h"

namespace orvo {
namespace {

using test::ControllerRig;
using test::kActionPath;

// Each test builds its own controller rig, feeds it a Leave or Back, and then checks the journal,
// the timer record and the calls the fake cloud received. Faults that normal input cannot produce
// are planted through a second connection to the same journal file: a deadline overwritten in
// place, or a trigger that refuses one chosen write. Some tests enter through
// accept_cloud_command, while others call the accepting, posting or looping step directly, so that
// one pass can be watched at a time. The fixed 1800-second countdown of cloud_leave decides where
// the date limits fall.
SQLite::Database raw(const ControllerRig& rig) {
  return SQLite::Database(rig.journal_file(), SQLite::OPEN_READWRITE, 10000);
}

Json cloud_leave(const std::string& id, const std::string& captured_at) {
  return Json{{"requestId", id}, {"reasonId", "reason-1"}, {"capturedAt", captured_at}, {"shutdownSeconds", 1800}};
}

// Lists the action ids in the order the cloud received them. The body is dereferenced unchecked,
// so this only suits calls that carry one.
std::vector<std::string> posted_ids(const ControllerRig& rig) {
  std::vector<std::string> ids;
  for (const auto& call : rig.cloud.calls_to(kActionPath)) ids.push_back((*call.body)["actionId"]);
  return ids;
}

// --- acceptance ------------------------------------------------------------------

struct LeaveTimeRow {
  std::string name;
  std::string captured_at;
  bool accepted;
};

// Uses a fresh rig per row, so an accepted Leave cannot influence the next time. A refused one
// must leave no action, no timer change and no overlay event behind.
void expect_leave_time_answer(const LeaveTimeRow& row) {
  SCOPED_TRACE(row.name);
  ControllerRig rig;
  const OutcomeTriple outcome = rig.c().accept_cloud_command("LEAVE", cloud_leave("leave-1", row.captured_at));
  EXPECT_EQ(outcome.ok, row.accepted) << outcome.message;
  EXPECT_EQ(rig.c().store.get_action("leave-1").has_value(), row.accepted);
  EXPECT_EQ(rig.timer().state, row.accepted ? TimerState::PendingCloud : TimerState::Idle);
  if (!row.accepted) {
    EXPECT_EQ(outcome.code, "V2_LEAVE_REJECTED");
    EXPECT_EQ(outcome.message, "The time of this Leave lies outside the dates Orvo Attendance can record.");
    EXPECT_TRUE(rig.overlay->events().empty());
  }
}

TEST(ControllerFaults, LeaveTimesTheJournalCannotWriteBackAreRefusedBeforeAnythingIsJournaled) {
  // Start and deadline must both fit into the years 1 to 9999. 23:59:59Z plus 1800 s runs into the
  // year 10000, while 23:29:59Z plus 1800 s ends exactly on 23:59:59. Midnight at +01:00 is 23:00Z
  // of the day before the year 1, and 01:00 at +01:00 is its first second.
  const std::vector<LeaveTimeRow> rows = {
      {"deadline after the year 9999", "9999-12-31T23:59:59Z", false},
      {"start before the year 1", "0001-01-01T00:00:00+01:00", false},
      {"deadline just inside the year 9999", "9999-12-31T23:29:59Z", true},
      {"start on the first second of the year 1", "0001-01-01T01:00:00+01:00", true},
  };
  for (const LeaveTimeRow& row : rows) expect_leave_time_answer(row);
}

// The text has no offset, so it takes the path through the local time zone instead of the one the
// rows above use.
TEST(ControllerFaults, ALocalTimeAtTheEndOfTheYear9999IsRefused) {
  ORVO_POSIX_ONLY("the Windows C runtime's mktime ends in the year 3000: the local time is unreadable there");
  expect_leave_time_answer({"local time at the end of the year 9999", "9999-12-31T23:59:59", false});
}

TEST(ControllerFaults, FuzzedLeaveTimesAreAnsweredAndEveryAcceptedOneCanBePosted) {
  ControllerRig rig;
  rig.cloud.reply(kActionPath, Json{{"ok", true}, {"status", "PENDING"}});
  // The fixed seed brings a failing case back on the next run of the same build.
  std::mt19937 random(18);  // replayable
  const auto pick = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
  const int years[] = {1, 2, 1970, 2026, 9998, 9999};
  for (int i = 0; i < 300; ++i) {
    char text[64];
    const int offset = pick(-23, 23);
    // Years, months and days are drawn from the edges of the calendar, and days 1 and 31 exist in
    // both January and December. The sign is printed apart from the hours so that they keep two
    // digits: -5 with 30 minutes becomes "-05:30".
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d%s%02d:%02d", years[pick(0, 5)], pick(0, 1) ? 1 : 12,
                  pick(0, 1) ? 1 : 31, pick(0, 23), pick(0, 59), pick(0, 59), offset < 0 ? "-" : "+",
                  offset < 0 ? -offset : offset, pick(0, 1) * 30);
    SCOPED_TRACE(text);
    const std::string id = "leave-" + std::to_string(i);
    LocalResponse response;
    {
      Json payload = cloud_leave(id, text);
      payload["shutdownSeconds"] = pick(0, 9000);
      // A time that cannot be recorded has to come back as a 400 answer; an exception would fail
      // the test even if nothing had been journaled.
      ASSERT_NO_THROW(response = rig.internals()._accept_leave(payload, false, "WEB_POPUP"));
    }
    if (response.status != 200) {
      EXPECT_EQ(response.status, 400);
      EXPECT_EQ(response.body["code"], "INVALID_CAPTURED_AT");
      EXPECT_FALSE(rig.c().store.get_action(id));
      continue;
    }
    // The answer's times are ISO text again, and the action can be posted.
    for (const char* field : {"leaveStartedAt", "shutdownDueAt"}) {
      const std::string written = response.body[field];
      // Parsing the text and writing it again must give the same characters, which shows that both
      // times stayed within what the journal can write back.
      EXPECT_EQ(utc_iso(parse_iso(written, -1.0)), written) << field;
    }
    // The cloud answers PENDING, so a request that was built and sent ends in Retry with that
    // message. Any other error text would mean that the posting itself failed.
    ASSERT_NO_THROW(rig.internals()._sync_action(*rig.c().store.get_action(id)));
    EXPECT_EQ(rig.c().store.get_action(id)->status, ActionStatus::Retry);
    EXPECT_EQ(rig.c().store.get_action(id)->last_error, "Cloud action is still processing.");
    // The rig is shared by all 300 rounds, so the countdown is closed before the next Leave
    // arrives.
    rig.journal().set_timer_closed();
  }
}

// --- synchronisation -----------------------------------------------------------

TEST(ControllerFaults, ALeaveWhoseCountdownCannotBeWrittenFailsForGoodAndItsBackIsPosted) {
  ControllerRig rig;
  rig.cloud.reply(kActionPath, Json{{"ok", true}, {"sessionId", "s-1"}});
  ASSERT_TRUE(rig.c().accept_cloud_command("LEAVE", cloud_leave("leave-poison", utc_iso(rig.clock->now()))).ok);
  // A row journaled before such times were refused: its deadline lies beyond
  // anything ISO text can hold.
  raw(rig).exec("UPDATE local_timer SET deadline_epoch = 1e15");
  rig.clock->advance(1);
  ASSERT_TRUE(rig.c().accept_cloud_command("BACK", Json{{"requestId", "back-1"}}).ok);

  // The Leave is first in the queue and has to be given up before the Back can go out. The test
  // does not fix which of the four passes does which.
  for (int pass = 0; pass < 4; ++pass) {
    rig.clock->advance(1);
    rig.internals()._loop_once();
  }
  const auto leave = rig.c().store.get_action("leave-poison");
  ASSERT_TRUE(leave && leave->last_error);
  EXPECT_EQ(leave->status, ActionStatus::Failed);
  EXPECT_NE(leave->last_error->find("can never be posted"), std::string::npos);
  // Log lines carry only the first eight characters of an action id.
  EXPECT_TRUE(rig.logged("v2 LEAVE leave-po cannot be posted: "));
  EXPECT_EQ(posted_ids(rig), std::vector<std::string>{"back-1"});
  EXPECT_EQ(rig.c().store.get_action("back-1")->status, ActionStatus::Completed);
  EXPECT_EQ(rig.timer().state, TimerState::Closed);
  // The error has to be dealt with at the action itself and must not escape into the loop's own
  // error log.
  EXPECT_FALSE(rig.logged("v2 safety loop: "));
}

// Unlike the test above, no Back follows. Failing the Leave must therefore also end its countdown
// and hide the overlay, or it would go on for a Leave the cloud never gets.
TEST(ControllerFaults, APendingLeaveWhoseCountdownCannotBeWrittenIsCancelled) {
  ControllerRig rig;
  rig.cloud.reply(kActionPath, Json{{"ok", true}, {"sessionId", "s-1"}});
  ASSERT_TRUE(rig.c().accept_cloud_command("LEAVE", cloud_leave("leave-poison", utc_iso(rig.clock->now()))).ok);
  raw(rig).exec("UPDATE local_timer SET deadline_epoch = -1e15");
  rig.overlay->clear();
  rig.internals()._loop_once();
  EXPECT_EQ(rig.c().store.get_action("leave-poison")->status, ActionStatus::Failed);
  EXPECT_EQ(rig.timer().state, TimerState::Cancelled);
  EXPECT_TRUE(posted_ids(rig).empty());
  ASSERT_FALSE(rig.overlay->events().empty());
  EXPECT_EQ(rig.overlay->events().back().kind, "hide");
}

TEST(ControllerFaults, AnActionWhoseRequestCannotBeBuiltIsRetriedAndTheQueueGoesOn) {
  ControllerRig rig;
  rig.cloud.reply(kActionPath, Json{{"ok", true}});
  ActionJournal& store = rig.journal();
  store.add_action("leave-1", "LEAVE", "", "", "reason-1");
  store.complete_action("leave-1", Json{{"ok", true}, {"sessionId", "s-1"}});
  // The Back takes the Leave's session while its request is built; the
  // journal refuses that one write.
  store.add_action("back-poison", "BACK", "", "leave-1");
  // The later clock time places back-2 behind back-poison in the queue.
  rig.clock->advance(1);
  store.add_action("back-2", "BACK", "s-2", "");
  // The trigger fires only when session_id of this one row is written. The update that records the
  // retry and its error still goes through.
  raw(rig).exec(
      "CREATE TRIGGER refuse_session BEFORE UPDATE OF session_id ON local_actions"
      " WHEN NEW.action_id = 'back-poison' BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END");

  rig.internals()._loop_once();
  const auto poisoned = store.get_action("back-poison");
  ASSERT_TRUE(poisoned && poisoned->last_error);
  EXPECT_EQ(poisoned->status, ActionStatus::Retry);
  EXPECT_EQ(poisoned->attempt_count, 1);
  EXPECT_NE(poisoned->last_error->find("disk I/O error"), std::string::npos);
  EXPECT_TRUE(rig.logged("v2 BACK back-poi will retry automatically: "));

  // The clock has not moved since the first pass, yet back-2 is now posted: a failed action
  // waiting for its retry does not block those behind it.
  rig.internals()._loop_once();
  EXPECT_EQ(posted_ids(rig), std::vector<std::string>{"back-2"});
  EXPECT_EQ(store.get_action("back-2")->status, ActionStatus::Completed);
}

// --- a journal failing halfway ---------------------------------------------------

TEST(ControllerFaults, LeaveWhoseSecondJournalWriteFailsLeavesNothingToPost) {
  ControllerRig rig;
  // SQLite can only put a trigger on a table that exists, so the controller is brought up before
  // the journal is touched.
  rig.c();
  // ABORT undoes the refused statement and reaches the caller as an error. The action is written
  // before the timer, so this hits the second of the two writes.
  raw(rig).exec(
      "CREATE TRIGGER full_disk BEFORE UPDATE ON local_timer WHEN NEW.state = 'PENDING_CLOUD'"
      " BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
  EXPECT_THROW(rig.c().accept_cloud_command("LEAVE", cloud_leave("leave-1", utc_iso(rig.clock->now()))),
               std::exception);
  // Both writes stand or fall together. An action left behind here would be posted later although
  // no countdown had ever started.
  EXPECT_FALSE(rig.c().store.get_action("leave-1"));
  EXPECT_FALSE(rig.c().store.next_pending_action());
  EXPECT_EQ(rig.timer().state, TimerState::Idle);

  // Once the disk has room again the same request is a new Leave.
  raw(rig).exec("DROP TRIGGER full_disk");
  // The id is the same as before, so anything left over from the failed attempt would show up
  // here.
  EXPECT_TRUE(rig.c().accept_cloud_command("LEAVE", cloud_leave("leave-1", utc_iso(rig.clock->now()))).ok);
  EXPECT_EQ(rig.timer().state, TimerState::PendingCloud);
}

}  // namespace
}  // namespace orvo
