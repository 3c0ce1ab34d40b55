// The timer button's toggle on Qt's offscreen platform: which box or question
// each state brings, that a refusal or a No starts no worker, and the box each
// worker result ends in. The manager is a real one, never started, with a
// recording shutdown runner and a cloud that is not there.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "orvo_leave_back_support/cloud/connection_manager.h"
#include "orvo_leave_back_support/config/app_config.h"
#include "orvo_leave_back_support/shell/portal_test_support.h"
#include "orvo_leave_back_support/shell/shell_test_app.h"
#include "orvo_leave_back_support/shell/tray_test_rig.h"
#include "platform/thread_name.h"
#include "support/fake_shutdown.h"

namespace orvo {
namespace {

using test::TrayRig;

constexpr const char* LEAVE_ACTIVE =
    "A web Leave popup countdown is active. Use Emergency Back + Cancel Shutdown in that popup to cancel the Leave "
    "safely.";
// Expected when a.connection is empty. The Leave check comes before this one: with both a Leave
// and no manager, the rows expect LEAVE_ACTIVE.
constexpr const char* STILL_STARTING =
    "Orvo Attendance is still starting. Wait for the connection service, then try the manual timer again.";
constexpr const char* CANCEL_QUESTION = "Cancel the manual Windows auto-shutdown timer?";
// Begins with its own blank line because it is appended straight to the cancelled message. Only
// the row whose shutdown belongs to a Leave expects it; a manual timer's cancellation has no
// attendance to warn about.
constexpr const char* ATTENDANCE_WARNING =
    "\n\nThis emergency action only changes the Windows timer. It does NOT record Back in attendance. Return to the "
    "portal and press Back until it says \u201cBack confirmed by D1\u201d.";
// The deadline of an already scheduled shutdown. The session id stored beside it decides the
// question: with MANUAL_TIMER_SESSION the toggle offers to cancel, with "session-9" and the same
// deadline it offers to start.
constexpr double FAR = 1'780'000'000.0 + 900;

// Takes the duration already formatted: 600 seconds is expected as "00:10:00", and rows that leave
// the duration alone expect "00:30:00".
std::string start_question(const std::string& duration) {
  return "Start a manual Windows auto-shutdown timer for " + duration +
         "?\n\nRecord the manual Leave in the spreadsheet first. The duration is controlled by the Admin portal and "
         "this timer does not change D1 attendance.";
}

// Call it only from inside a running test; elsewhere current_test_info() is null.
std::string test_name() {
  return ::testing::UnitTest::GetInstance()->current_test_info()->name();
}

using Boxes = std::vector<std::pair<std::string, std::string>>;  // kind, text

// Reduces the rig's boxes to kind and text, in the order shown. The title is checked on the way,
// so each comparison made through this helper covers it too.
Boxes boxes(const TrayRig& rig) {
  Boxes out;
  for (const auto& box : rig.shown) {
    EXPECT_EQ(box.title, "Orvo Attendance");
    out.emplace_back(box.kind, box.text);
  }
  return out;
}

// Where the runs of the shutdown command happened.
struct Runs {
  // Guards the list, which a worker thread appends to and the test thread reads.
  std::mutex mutex;
  std::vector<std::string> threads;
};

// A manager as the application would have it, but never started: the
// shutdown command is the recording runner, every request fails offline.
std::shared_ptr<ConnectionManager> stub_manager(OrvoApplication& a, test::FakeShutdown& shutdown,
                                                const std::shared_ptr<Runs>& runs) {
  ConnectionManager::Seams seams;
  RunShutdown recording = shutdown.runner();
  // Runs on whichever thread issues the shutdown command, so the name noted is that thread's. It
  // is noted before the fake answers, so it is already there once a result box appears. The lambda
  // shares ownership of `runs` and therefore keeps it alive as long as the manager holds the seam.
  seams.run_shutdown = [recording, runs](const std::vector<std::string>& args) {
    {
      std::lock_guard lock(runs->mutex);
      runs->threads.push_back(platform::current_thread_name());
    }
    return recording(args);
  };
  seams.json_request = [](const std::string&, const std::string&, const std::optional<Json>&, const HttpHeaders&,
                          double) -> Json { throw std::runtime_error("offline"); };
  // A plain pointer that owns nothing: the application must outlive the manager's use of this
  // callback.
  OrvoApplication* app = &a;
  return std::make_shared<ConnectionManager>(
      a.config, [](const std::string&) {}, [](const std::string&, const std::string&) {},
      [app](bool active, long long seconds) { app->set_shutdown_state(active, seconds); }, nullptr, nullptr, nullptr,
      nullptr, nullptr, std::move(seams));
}

TEST(ManualTimerToggle, RefusalsAndNoStartNothing) {
  test::shell_test_app();
  // One state of the toggle. The first two hooks prepare the rig around the application's start,
  // during_question acts while the question is open, and an empty hook means no such step.
  // `expected` lists each box in order, so an extra one fails the row.
  struct Case {
    const char* name;
    std::function<void(TrayRig&)> before_start, after_start;
    bool with_manager;
    std::function<void(TrayRig&)> during_question;
    Boxes expected;
  };
  const std::vector<Case> cases = {
      {"leave counting down",
       {},
       [](TrayRig& r) { r.begin_confirmed_leave(); },
       true,
       {},
       {{"information", LEAVE_ACTIVE}}},
      {"back waiting for the cloud",
       {},
       [](TrayRig& r) {
         // A Back that has begun but is not confirmed still counts as an active Leave.
         r.begin_confirmed_leave();
         r.journal().begin_back("back-1", "session-1");
       },
       true,
       {},
       {{"information", LEAVE_ACTIVE}}},
      {"final armed flag alone",
       {},
       [](TrayRig& r) { r.journal().set_final_armed(true, r.clock->now() + 40); },
       true,
       {},
       {{"information", LEAVE_ACTIVE}}},
      {"leave and no manager",
       {},
       [](TrayRig& r) { r.begin_confirmed_leave(); },
       false,
       {},
       {{"information", LEAVE_ACTIVE}}},
      {"no manager", {}, {}, false, {}, {{"warning", STILL_STARTING}}},
      {"no manager while the manual timer runs",
       [](TrayRig& r) { r.configure(FAR, MANUAL_TIMER_SESSION); },
       {},
       false,
       {},
       {{"warning", STILL_STARTING}}},
      {"no to the start question",
       {},
       [](TrayRig& r) { r.application->shutdown_seconds = 600; },
       true,
       {},
       {{"question", start_question("00:10:00")}}},
      {"no to the cancel question",
       [](TrayRig& r) { r.configure(FAR, MANUAL_TIMER_SESSION); },
       {},
       true,
       {},
       {{"question", CANCEL_QUESTION}}},
      // The Windows timer of a Leave whose record has closed is not the manual one.
      {"another owner's shutdown is scheduled",
       [](TrayRig& r) { r.configure(FAR, "session-9"); },
       {},
       true,
       {},
       {{"question", start_question("00:30:00")}}},
      {"a Leave arrives while the start question is open",
       {},
       {},
       true,
       [](TrayRig& r) {
         // The row starts with No as the answer. It must turn to Yes here, or the toggle would end
         // at the question and the second look at the Leave state would never be reached.
         r.answer_yes = true;
         r.begin_confirmed_leave();
       },
       {{"question", start_question("00:30:00")}, {"information", LEAVE_ACTIVE}}},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    // The row's index makes the rig's name unique, e.g. "RefusalsAndNoStartNothing-0" for the
    // first. The subtraction needs `row` to be a reference into `cases`, not a copy.
    TrayRig rig(test_name() + "-" + std::to_string(&row - cases.data()));
    OrvoApplication& a = rig.start_in(row.before_start, row.after_start);
    test::FakeShutdown shutdown;
    auto runs = std::make_shared<Runs>();
    std::shared_ptr<ConnectionManager> manager;
    if (row.with_manager) a.connection = manager = stub_manager(a, shutdown, runs);
    rig.answer_yes = false;
    // An empty hook stays empty instead of being wrapped, since calling a wrapper around an empty
    // std::function would throw.
    rig.during_question = row.during_question ? [&rig, &row] { row.during_question(rig); } : std::function<void()>();

    a._manual_shutdown_toggle_async();
    // Compared without pumping the event loop: refusals and questions are shown before the toggle
    // returns.
    EXPECT_EQ(boxes(rig), row.expected);
    // A worker holds the manager until it has run the command: neither means none was started.
    EXPECT_TRUE(shutdown.runs().empty());
    if (manager) {
      // The two owners are `manager` and a.connection.
      EXPECT_EQ(manager.use_count(), 2);
    }
    // Leaves `manager` as the last owner, so the manager is destroyed before `runs` and
    // `shutdown`, which were declared earlier.
    a.connection.reset();
  }
}

// A journal that cannot be read may hold a Leave: the timer is refused, and
// the log says why.
TEST(ManualTimerToggle, AJournalThatCannotBeReadRefusesTheTimer) {
  test::shell_test_app();
  TrayRig rig(test_name());
  OrvoApplication& a = rig.start();
  // The controller is stopped and its threads joined before the journal is moved from under them.
  // Clearing the list keeps a joined thread from being joined again, which would throw.
  a.v2_controller->stop();
  for (auto& thread : rig.safety_threads) thread.join();
  rig.safety_threads.clear();
  const auto journal = rig.dir / "v2_action_journal.db";
  std::filesystem::rename(journal, rig.dir / "journal-aside.db");
  // A directory in the journal's place cannot be opened as a file, whereas a merely missing file
  // could be created anew.
  std::filesystem::create_directory(journal);
  test::FakeShutdown shutdown;
  auto manager = stub_manager(a, shutdown, std::make_shared<Runs>());
  a.connection = manager;
  // With Yes as the answer, a missing worker can only come from the refusal.
  rig.answer_yes = true;
  a._manual_shutdown_toggle_async();
  EXPECT_TRUE(rig.shown.empty());
  EXPECT_EQ(manager.use_count(), 2);
  const auto lines = rig.log_lines();
  ASSERT_FALSE(lines.empty());
  // A prefix test: the reason after the colon is left open.
  EXPECT_EQ(lines.back().rfind("Manual timer refused: the safety state could not be read: ", 0), 0u) << lines.back();
  a.connection.reset();
}

TEST(ManualTimerToggle, EachWorkerResultEndsInItsBox) {
  test::shell_test_app();
  struct Case {
    const char* name;
    std::function<void(TrayRig&)> before_start;
    // What the fake runner returns to the worker. The default stands for success; 1116 on a cancel
    // ends in an information box, while 5 ends in an error box carrying the answer's text.
    ShutdownRunResult answer;
    std::function<void(TrayRig&)> during_question;
    std::vector<std::string> runs;
    std::pair<std::string, std::string> result;
  };
  const std::string nothing = "No active Windows shutdown timer was found; Back can continue.";
  const std::vector<Case> cases = {
      {"start", {}, {}, {}, {"/s 600"}, {"information", "Windows shutdown timer started for 600 seconds."}},
      {"start refused by Windows",
       {},
       {5, "", "Access is denied.(5)"},
       {},
       {"/s 600"},
       {"error", "Access is denied.(5)"}},
      {"cancel with nothing scheduled",
       [](TrayRig& r) { r.configure(FAR, MANUAL_TIMER_SESSION); },
       {1116, "", ""},
       {},
       {"/a"},
       {"information", nothing}},
      {"cancel refused by Windows",
       [](TrayRig& r) { r.configure(FAR, MANUAL_TIMER_SESSION); },
       {5, "", "Access is denied.(5)"},
       {},
       {"/a"},
       {"error", "Access is denied.(5)"}},
      // A Leave's final arming replaced the manual timer while the question was open.
      {"cancel after a Leave took over the shutdown",
       [](TrayRig& r) { r.configure(FAR, MANUAL_TIMER_SESSION); },
       {},
       [](TrayRig& r) {
         // Changes the owner after the toggle has chosen to cancel. The command is still "/a", but
         // the closing text follows the owner found afterwards and gains the attendance warning.
         std::lock_guard lock(r.application->config->mutex);
         r.application->config->shutdown_session_id = "session-1";
       },
       {"/a"},
       {"information", std::string("Windows shutdown timer cancelled.") + ATTENDANCE_WARNING}},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    TrayRig rig(test_name() + "-" + std::to_string(&row - cases.data()));
    OrvoApplication& a = rig.start_in(row.before_start, {});
    a.shutdown_seconds = 600;
    test::FakeShutdown shutdown;
    shutdown.script = [answer = row.answer](const test::FakeShutdown::Args&) { return answer; };
    auto runs = std::make_shared<Runs>();
    a.connection = stub_manager(a, shutdown, runs);
    rig.answer_yes = true;
    if (row.during_question) rig.during_question = [&rig, &row] { row.during_question(rig); };

    a._manual_shutdown_toggle_async();
    // The question comes first and the worker's result second, delivered through the event loop,
    // hence the pumping. It must be an ASSERT because the next line reads index 1.
    ASSERT_TRUE(test::pump_until([&] { return rig.shown.size() == 2; }));
    EXPECT_EQ(boxes(rig)[1], row.result);
    EXPECT_EQ(shutdown.summary(), row.runs);
    std::lock_guard lock(runs->mutex);
    // Linux keeps the first 15 bytes of a thread's name.
    const std::string expected_thread = row.runs[0] == "/a" ? "Orvo-ManualShutdownCancel" : "Orvo-ManualShutdownStart";
    // Both names shorten to "Orvo-ManualShut", so this proves one run on a named worker and not on
    // the test's thread; start and cancel are told apart by the "/s" or "/a" checked above.
    EXPECT_EQ(runs->threads, std::vector<std::string>{expected_thread.substr(0, 15)});
  }
}

}  // namespace
}  // namespace orvo
