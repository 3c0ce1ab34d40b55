#include "orvo_leave_back_support/shell/orvo_application.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <QApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "orvo_leave_back_support/app_constants.h"
#include "orvo_leave_back_support/config/app_config.h"
#include "orvo_leave_back_support/shell/main_window.h"
#include "orvo_leave_back_support/shell/shell_test_app.h"
#include "orvo_leave_back_support/shell/ui_dispatcher.h"
#include "orvo_v2_local/action_journal.h"
#include "orvo_v2_local/iso_time.h"
#include "orvo_v2_local/v2_local_controller.h"
#include "support/controller_internals.h"
#include "support/fake_clock.h"

namespace orvo {
namespace {

namespace fs = std::filesystem;

QApplication& app() {
  return test::shell_test_app();
}

class NoBrowser : public platform::Browser {
 public:
  platform::BrowserOpen open(const std::string& url) override {
    opened.push_back(url);
    return {true, {}};
  }
  std::vector<std::string> opened;
};

// The texts the timer card shows.
struct Card {
  std::string countdown, note, button;
  bool button_enabled = true;
};

std::string test_read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void test_write(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

class OrvoApplicationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app();
    dir_ = fs::temp_directory_path() / ("orvo-app-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    application_.reset();
    // The safety thread still writes the journal's side files until it ends.
    for (auto& thread : safety_threads_) thread.join();
    fs::remove_all(dir_);
  }

  // Writes a configuration file before the application starts.
  void configure(std::int64_t shutdown_seconds, double deadline, const std::string& session) {
    AppConfig config(dir_ / "config.json");
    config.shutdown_seconds = shutdown_seconds;
    config.shutdown_deadline_epoch = deadline;
    config.shutdown_session_id = session;
    config.save();
  }

  OrvoApplication& start() {
    OrvoApplication::Options options;
    options.data_dir = dir_;
    options.clock = clock_;
    options.browser = browser_;
    options.timings.portal_open_ms = 50;
    // A cloud that is never there: the safety thread keeps everything local.
    options.json_request = [](const std::string&, const std::string&, const std::optional<Json>&, const HttpHeaders&,
                              double) -> Json { throw std::runtime_error("offline"); };
    options.run_shutdown = [](const std::vector<std::string>&) { return ShutdownRunResult{}; };
    options.start_thread = [this](std::function<void()> body) { safety_threads_.emplace_back(std::move(body)); };
    application_ = std::make_unique<OrvoApplication>(nullptr, options);
    // The tests drive the card, not the safety loop: the loop ends here, so
    // no pass of it can log or read the journal while a test changes it.
    application_->v2_controller->stop();
    for (auto& thread : safety_threads_) thread.join();
    safety_threads_.clear();
    return *application_;
  }

  Card card() {
    Card c;
    auto* w = application_->window();
    c.countdown = application_->shutdown_countdown_var;
    c.note = application_->shutdown_note_var;
    c.button = w->shutdown_button->text().toStdString();
    c.button_enabled = w->shutdown_button->isEnabled();
    return c;
  }

  // The lines of application.log, as written so far.
  std::vector<std::string> log_lines() const {
    std::ifstream in(dir_ / "application.log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  void process_posts() {
    for (int i = 0; i < 3; ++i) QCoreApplication::sendPostedEvents();
  }

  fs::path dir_;
  std::shared_ptr<test::ManualClock> clock_ = std::make_shared<test::ManualClock>(1'780'000'000.0);
  std::shared_ptr<NoBrowser> browser_ = std::make_shared<NoBrowser>();
  std::unique_ptr<OrvoApplication> application_;
  std::vector<std::thread> safety_threads_;
};

TEST_F(OrvoApplicationTest, StoredDeadlineAheadIsShownThenFollowedByTheTick) {
  configure(1800, clock_->now() + 90.5, "MANUAL_TIMER");
  auto& a = start();
  EXPECT_TRUE(a.shutdown_active);
  EXPECT_EQ(card().countdown, "00:01:30");
  EXPECT_EQ(card().note, "Windows shutdown is scheduled \u00b7 press Back in the portal to cancel it safely");

  a._tick_shutdown_countdown();
  EXPECT_EQ(card().countdown, "00:01:31");  // the countdown rule rounds the half second up
  EXPECT_EQ(card().note, "Final Windows shutdown is scheduled");
  EXPECT_EQ(card().button, "Cancel Auto Shutdown") << "the stored owner is the manual timer";
}

TEST_F(OrvoApplicationTest, ManualTimerNoteUntilTheNextTickAndItsCancelButton) {
  auto& a = start();
  EXPECT_EQ(card().button, "Start Auto Shutdown");
  {
    std::lock_guard lock(a.config->mutex);
    a.config->shutdown_session_id = "MANUAL_TIMER";
    a.config->shutdown_deadline_epoch = clock_->now() + 600;
  }
  a.set_shutdown_state(true, 600);
  process_posts();
  EXPECT_EQ(card().countdown, "00:10:00");
  EXPECT_EQ(card().note, "Manual Windows shutdown is scheduled \u00b7 use Cancel Auto Shutdown to stop it");
  EXPECT_EQ(card().button, "Cancel Auto Shutdown");
  EXPECT_TRUE(card().button_enabled);

  a._tick_shutdown_countdown();
  EXPECT_EQ(card().note, "Final Windows shutdown is scheduled");
  EXPECT_EQ(card().button, "Cancel Auto Shutdown");

  // A Leave outranks the manual timer on the button.
  test::ControllerInternals(*a.v2_controller)
      .journal()
      .begin_leave_timer("leave-1", "r", utc_iso(clock_->now()), 120, "en");
  a._tick_shutdown_countdown();
  EXPECT_EQ(card().button, "Web Leave popup is active");
  EXPECT_FALSE(card().button_enabled);
}

// A deadline that no timer of this program can have left is no deadline: a
// window announcing it would show a shutdown that nothing armed.
TEST_F(OrvoApplicationTest, StoredDeadlineNoTimerCouldHaveLeftIsClearedAsAPassedOne) {
  struct Row {
    const char* name;
    std::string deadline;  // as the file holds it
    bool kept;
  };
  const double now = clock_->now();
  const auto ahead = [now](double seconds) { return std::to_string(now + seconds); };
  const std::vector<Row> rows = {
      {"the longest timer, armed just now", ahead(7200), true},
      {"1e308", "1e308", false},
      {"too large for a double", "1e400", false},
      {"three years ahead", ahead(3 * 365 * 86400.0), false},
      {"beyond the longest timer and its margin", ahead(7200 + 601), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    application_.reset();
    configure(1800, 1.0, "MANUAL_TIMER");
    std::string text = test_read(dir_ / "config.json");
    const std::string placeholder = "\"shutdown_deadline_epoch\": 1.0";
    ASSERT_NE(text.find(placeholder), std::string::npos);
    text.replace(text.find(placeholder), placeholder.size(), "\"shutdown_deadline_epoch\": " + row.deadline);
    test_write(dir_ / "config.json", text);

    auto& a = start();
    EXPECT_EQ(a.shutdown_active.load(), row.kept);
    a._tick_shutdown_countdown();
    const auto saved = AppConfig::load(dir_ / "config.json");
    if (row.kept) {
      EXPECT_EQ(card().note, "Final Windows shutdown is scheduled");
      EXPECT_EQ(saved->shutdown_session_id, "MANUAL_TIMER");
    } else {
      EXPECT_EQ(card().countdown, "00:00:00");
      EXPECT_EQ(card().note, "Configured timer: 00:30:00");
      EXPECT_EQ(saved->shutdown_session_id, "");
      EXPECT_EQ(saved->shutdown_deadline_epoch, 0.0);
    }
  }
}

TEST_F(OrvoApplicationTest, StoredDeadlineThatPassedIsClearedAndSaved) {
  configure(10, clock_->now() - 5, "MANUAL_TIMER");
  auto& a = start();
  EXPECT_FALSE(a.shutdown_active);
  EXPECT_EQ(card().note, "Configured timer: 00:00:10") << "before the first tick the stored value shows unclamped";
  const auto saved = AppConfig::load(dir_ / "config.json");
  EXPECT_EQ(saved->shutdown_session_id, "");
  EXPECT_EQ(saved->shutdown_deadline_epoch, 0.0);

  a._tick_shutdown_countdown();
  EXPECT_EQ(card().countdown, "00:00:00");
  EXPECT_EQ(card().note, "Configured timer: 00:00:30");
}

TEST_F(OrvoApplicationTest, ConfiguredDurationIsClamped) {
  struct Row {
    std::string name;
    std::int64_t configured;
    std::string shown;
  };
  for (const Row& row : std::vector<Row>{{"zero means the default", 0, "00:30:00"},
                                         {"below the floor", 10, "00:00:30"},
                                         {"inside the range", 600, "00:10:00"},
                                         {"above the ceiling", 99999, "02:00:00"}}) {
    SCOPED_TRACE(row.name);
    configure(row.configured, 0, "");
    auto& a = start();
    a._tick_shutdown_countdown();
    EXPECT_EQ(card().note, "Configured timer: " + row.shown);
    application_.reset();
  }
}

TEST_F(OrvoApplicationTest, NoteFollowsTheLeave) {
  auto& a = start();
  ActionJournal& journal = test::ControllerInternals(*a.v2_controller).journal();
  const double now = clock_->now();
  journal.begin_leave_timer("leave-1", "r", utc_iso(now), 120, "en");

  a._tick_shutdown_countdown();
  EXPECT_EQ(card().note, "Leave saved locally \u00b7 waiting for safe cloud confirmation");
  EXPECT_EQ(card().countdown, "00:02:00");
  EXPECT_EQ(card().button, "Web Leave popup is active");
  EXPECT_FALSE(card().button_enabled);

  Json reply = {{"sessionId", "session-1"}, {"shutdownDueAt", utc_iso(now + 120)}, {"durationSeconds", 120}};
  ASSERT_TRUE(journal.confirm_leave_timer("leave-1", reply).has_value());
  a._tick_shutdown_countdown();
  EXPECT_EQ(card().note, "Protected v2 countdown \u00b7 press Back to cancel immediately");

  clock_->advance(130);
  a._tick_shutdown_countdown();
  EXPECT_EQ(card().countdown, "00:00:00");
  EXPECT_EQ(card().note, "Countdown finished \u00b7 verifying exact active Leave before shutdown");

  journal.set_final_armed(true, now + 120);
  a._tick_shutdown_countdown();
  EXPECT_EQ(card().note, "Final Windows shutdown is armed \u00b7 Emergency Back remains available");

  journal.begin_back("back-1", "session-1");
  a._tick_shutdown_countdown();
  EXPECT_EQ(card().note, "Back saved locally \u00b7 shutdown cancelled \u00b7 syncing automatically");
  EXPECT_FALSE(card().button_enabled);

  journal.finish_back("back-1");
  a._tick_shutdown_countdown();
  EXPECT_EQ(card().note, "Configured timer: 00:30:00");
  EXPECT_EQ(card().button, "Start Auto Shutdown");
  EXPECT_TRUE(card().button_enabled);
}

TEST_F(OrvoApplicationTest, ShutdownStateShowsItsOwnDurationUntilTheNextTick) {
  auto& a = start();
  a.set_shutdown_state(true, 10);
  process_posts();
  EXPECT_EQ(card().countdown, "00:00:30");
  EXPECT_EQ(card().note, "Web Leave popup controls this protected Windows shutdown");

  a.set_shutdown_state(true, 0);
  process_posts();
  EXPECT_EQ(card().countdown, "00:30:00");

  a._tick_shutdown_countdown();
  EXPECT_EQ(card().note, "Final Windows shutdown is scheduled");

  a.set_shutdown_state(false);
  process_posts();
  EXPECT_EQ(card().countdown, "00:00:00");
  EXPECT_EQ(card().note, "Configured timer: 00:30:00");
}

TEST_F(OrvoApplicationTest, JournalThatFailsInAPostedStepIsLoggedAndTheApplicationStaysUp) {
  auto& a = start();
  test::ControllerInternals(*a.v2_controller)
      .journal()
      .begin_leave_timer("leave-1", "r", utc_iso(clock_->now()), 120, "en");
  a._tick_shutdown_countdown();
  ASSERT_EQ(card().button, "Web Leave popup is active");
  const std::size_t lines_before = log_lines().size();

  // A folder where the journal file was: every read fails.
  const fs::path journal = dir_ / "v2_action_journal.db";
  fs::rename(journal, dir_ / "journal-aside.db");
  fs::create_directory(journal);
  a.set_shutdown_state(false);
  EXPECT_NO_THROW(process_posts());
  const auto lines = log_lines();
  ASSERT_EQ(lines.size(), lines_before + 1);
  EXPECT_NE(lines.back().find("  Timer card could not read the safety state: "), std::string::npos) << lines.back();
  EXPECT_EQ(card().button, "Web Leave popup is active") << "the button keeps what it showed";

  // The UI goes on: once the journal reads again, the next update shows it.
  fs::remove(journal);
  fs::rename(dir_ / "journal-aside.db", journal);
  test::ControllerInternals(*a.v2_controller).journal().set_timer_closed();
  a.set_shutdown_state(false);
  process_posts();
  EXPECT_EQ(card().button, "Start Auto Shutdown");
}

TEST_F(OrvoApplicationTest, ThrowingPostsAndTimersEndOnlyTheirOwnRun) {
  auto& a = start();
  const std::size_t lines_before = log_lines().size();
  a.dispatcher()->post([] { throw std::runtime_error("posted step broke"); });
  a.dispatcher()->post_after(5, [] { throw 42; });
  bool later_step_ran = false;
  a.dispatcher()->post_after(20, [&] {
    later_step_ran = true;
    QCoreApplication::quit();
  });
  QTimer guard;
  guard.setSingleShot(true);
  QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::quit(); });
  guard.start(5000);
  EXPECT_NO_THROW(QApplication::exec());
  EXPECT_TRUE(later_step_ran);
  auto lines = log_lines();
  lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(lines_before));
  std::vector<std::string> failures;
  for (const auto& line : lines) {
    if (line.find("A scheduled UI step failed: ") != std::string::npos)
      failures.push_back(line.substr(line.find("  ") + 2));
  }
  EXPECT_EQ(failures, (std::vector<std::string>{"A scheduled UI step failed: posted step broke",
                                                "A scheduled UI step failed: unknown error"}));
}

TEST_F(OrvoApplicationTest, StatusColoursAndNothingAfterExit) {
  auto& a = start();
  a.set_state("Online", "online");
  process_posts();
  EXPECT_EQ(a.window()->status_label->text(), "Online");
  EXPECT_NE(a.window()->status_label->styleSheet().indexOf("#22c55e"), -1);

  a.exit_requested = true;
  a.set_state("Offline", "offline");
  process_posts();
  EXPECT_EQ(a.window()->status_label->text(), "Online");
}

TEST_F(OrvoApplicationTest, DrainShowsQueuedLinesAndTheStartScheduleOpensThePortal) {
  auto& a = start();
  a.log("first line");
  a._drain_logs();
  EXPECT_NE(a.window()->log_text->toPlainText().toStdString().find("  first line"), std::string::npos);

  // The portal opens once, on its own schedule after start.
  QTimer done;
  done.setSingleShot(true);
  QObject::connect(&done, &QTimer::timeout, [] { QCoreApplication::quit(); });
  done.start(300);
  QApplication::exec();
  EXPECT_EQ(browser_->opened, std::vector<std::string>{PORTAL_URL});
}

TEST_F(OrvoApplicationTest, ASetAsideConfigurationIsLoggedAfterTheEarlierLines) {
  test_write(dir_ / "config.json", "{not json");
  test_write(dir_ / "application.log", "earlier\n");
  auto& a = start();
  a._drain_logs();
  const std::string shown = a.window()->log_text->toPlainText().toStdString();
  const auto earlier = shown.find("earlier\n");
  const auto set_aside = shown.find("  Configuration file " + (dir_ / "config.json").string() +
                                    " is not usable (not valid JSON in UTF-8); it was set aside as config.broken-");
  ASSERT_NE(earlier, std::string::npos) << shown;
  ASSERT_NE(set_aside, std::string::npos) << shown;
  EXPECT_LT(earlier, set_aside);
  EXPECT_NE(test_read(dir_ / "application.log").find("is not usable"), std::string::npos);
}

TEST(FormatSeconds, TruncatesAndPads) {
  EXPECT_EQ(OrvoApplication::_format_seconds(1800), "00:30:00");
  EXPECT_EQ(OrvoApplication::_format_seconds(7200), "02:00:00");
  EXPECT_EQ(OrvoApplication::_format_seconds(59.9), "00:00:59");
  EXPECT_EQ(OrvoApplication::_format_seconds(-4), "00:00:00");
  EXPECT_EQ(OrvoApplication::_format_seconds(360000), "100:00:00");
}

}  // namespace
}  // namespace orvo
