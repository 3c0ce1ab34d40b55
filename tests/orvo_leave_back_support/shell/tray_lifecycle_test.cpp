// Close Application, the takeover and the tray menu's conditions, on Qt's
// offscreen platform (no tray there: the X11 tests show the icon itself).
#include "orvo_leave_back_support/shell/tray_test_rig.h"

#include <QElapsedTimer>
#include <QSystemTrayIcon>

#include <chrono>
#include <functional>
#include <thread>

#include "orvo_leave_back_support/app_constants.h"
#include "orvo_leave_back_support/shell/main_window.h"
#include "orvo_leave_back_support/shell/shell_test_app.h"
#include "orvo_leave_back_support/shell/tray_icon.h"
#include "orvo_leave_back_support/shell/tray_state.h"

namespace orvo {
namespace {

using test::CLOSE_QUESTION;
using test::CLOSE_REFUSAL;
using test::TAKEOVER_LINE;
using test::TrayRig;

std::string test_name() {
  return ::testing::UnitTest::GetInstance()->current_test_info()->name();
}

// The safety thread ends once it was told to stop; it is never joined by the product.
bool safety_thread_ends(OrvoApplication& a) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (a.v2_controller->thread_running()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

struct CloseCase {
  const char* name;
  std::function<void(TrayRig&)> before_start;
  std::function<void(TrayRig&)> after_start;
  bool refused;
};

TEST(CloseApplication, RefusedWhileALeaveOrAShutdownIsActiveAndOtherwiseAsked) {
  test::shell_test_app();
  const double far = 1'780'000'000.0 + 900;
  const std::vector<CloseCase> cases = {
      {"leave counting down", {}, [](TrayRig& r) { r.begin_confirmed_leave(); }, true},
      {"leave waiting for the cloud",
       {},
       [](TrayRig& r) { r.journal().begin_leave_timer("leave-1", "r", utc_iso(r.clock->now()), 300, "en"); },
       true},
      {"final shutdown armed",
       {},
       [](TrayRig& r) {
         r.begin_confirmed_leave(40);
         r.journal().set_final_armed(true, r.clock->now() + 40);
         r.application->shutdown_active = true;
       },
       true},
      // The flag alone, after the Leave's record was closed by a Back that still syncs.
      {"final armed flag alone", {}, [](TrayRig& r) { r.journal().set_final_armed(true, r.clock->now() + 40); }, true},
      {"back waiting for the cloud",
       {},
       [](TrayRig& r) {
         r.begin_confirmed_leave();
         r.journal().begin_back("back-1", "session-1");
       },
       true},
      {"manual timer running", [far](TrayRig& r) { r.configure(far, "MANUAL_TIMER"); }, {}, true},
      {"shutdown of another owner scheduled", [far](TrayRig& r) { r.configure(far, "session-9"); }, {}, true},
      {"idle", {}, {}, false},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    TrayRig rig(test_name() + "-" + std::to_string(&row - cases.data()));
    OrvoApplication& a = rig.start_in(row.before_start, row.after_start);
    rig.answer_yes = false;
    a._exit();
    ASSERT_EQ(rig.shown.size(), 1u);
    EXPECT_EQ(rig.shown[0].title, "Orvo Attendance");
    if (row.refused) {
      EXPECT_EQ(rig.shown[0].kind, "warning");
      EXPECT_EQ(rig.shown[0].text, CLOSE_REFUSAL);
    } else {
      EXPECT_EQ(rig.shown[0].kind, "question");
      EXPECT_EQ(rig.shown[0].text, CLOSE_QUESTION);
    }
    // Neither a refusal nor a No changes anything.
    EXPECT_FALSE(a.exit_requested);
    EXPECT_TRUE(a.v2_controller->thread_running());
  }
}

// A journal that cannot be read may hold a Leave: the close is refused as if it did.
TEST(CloseApplication, AJournalThatCannotBeReadRefusesTheClose) {
  test::shell_test_app();
  TrayRig rig(test_name());
  OrvoApplication& a = rig.start();
  a.v2_controller->stop();
  ASSERT_TRUE(safety_thread_ends(a));
  const auto journal = rig.dir / "v2_action_journal.db";
  std::filesystem::rename(journal, rig.dir / "journal-aside.db");
  std::filesystem::create_directory(journal);
  rig.answer_yes = true;
  a._exit();
  ASSERT_EQ(rig.shown.size(), 1u);
  EXPECT_EQ(rig.shown[0].kind, "warning");
  EXPECT_EQ(rig.shown[0].text, CLOSE_REFUSAL);
  EXPECT_FALSE(a.exit_requested);
  const auto lines = rig.log_lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().rfind("Close refused: the safety state could not be read: ", 0), 0u) << lines.back();
}

TEST(CloseApplication, YesStopsTheSafetyThreadAndEndsTheRun) {
  test::shell_test_app();
  TrayRig rig(test_name());
  OrvoApplication& a = rig.start();
  a.window()->show();
  rig.answer_yes = true;
  a._exit();
  ASSERT_EQ(rig.shown.size(), 1u);
  EXPECT_EQ(rig.shown[0].text, CLOSE_QUESTION);
  EXPECT_TRUE(a.exit_requested);
  EXPECT_FALSE(a.window()->isVisible());
  EXPECT_TRUE(safety_thread_ends(a));
  // After the close a takeover finds nothing to do.
  a._takeover_exit();
  EXPECT_EQ(rig.log_count(TAKEOVER_LINE), 0u);
}

TEST(CloseApplication, ATakeoverWhileTheQuestionIsOpenLeavesOneExit) {
  test::shell_test_app();
  TrayRig rig(test_name());
  OrvoApplication& a = rig.start();
  rig.answer_yes = true;
  rig.during_question = [&a] { a._takeover_exit(); };
  a._exit();
  EXPECT_TRUE(a.exit_requested);
  EXPECT_EQ(rig.log_count(TAKEOVER_LINE), 1u);
  EXPECT_TRUE(safety_thread_ends(a));
}

TEST(Takeover, DuringALeaveClosesWithoutAQuestionAndOnlyOnce) {
  test::shell_test_app();
  TrayRig rig(test_name());
  OrvoApplication& a = rig.start();
  rig.begin_confirmed_leave();
  a.window()->show();
  a._takeover_exit();
  a._takeover_exit();
  EXPECT_TRUE(rig.shown.empty()) << rig.shown[0].text;
  EXPECT_TRUE(a.exit_requested);
  EXPECT_FALSE(a.window()->isVisible());
  EXPECT_EQ(rig.log_count(TAKEOVER_LINE), 1u);
  EXPECT_TRUE(safety_thread_ends(a));
  // The Leave stays in the journal for the next instance.
  EXPECT_EQ(a.v2_controller->store.timer().state, TimerState::Active);
}

// --- the menu

struct Entry {
  std::string text;
  bool shown = true;
  bool enabled = true;
  bool operator==(const Entry&) const = default;
};

std::vector<Entry> entries(OrvoApplication& a) {
  std::vector<Entry> out;
  for (const auto& item : a._tray_menu()) {
    out.push_back({item.text, !item.shown || item.shown(), !item.enabled || item.enabled()});
  }
  return out;
}

void PrintTo(const Entry& e, std::ostream* os) {
  *os << e.text << (e.shown ? "" : " (hidden)") << (e.enabled ? "" : " (greyed)");
}

TEST(TrayMenu, ItemsAndConditionsInEveryState) {
  test::shell_test_app();
  const double far = 1'780'000'000.0 + 900;
  struct Case {
    const char* name;
    std::function<void(TrayRig&)> before_start, after_start;
    std::string timer_text;
    bool update = false;
    bool timer_enabled = true;
  };
  const std::vector<Case> cases = {
      {"idle", {}, {}, "Start Manual Auto Shutdown"},
      {"update required",
       {},
       [](TrayRig& r) { r.application->update_required = true; },
       "Start Manual Auto Shutdown",
       true},
      {"leave", {}, [](TrayRig& r) { r.begin_confirmed_leave(); }, "Web Leave popup is active", false, false},
      {"manual timer", [far](TrayRig& r) { r.configure(far, "MANUAL_TIMER"); }, {}, "Cancel Manual Auto Shutdown"},
      {"shutdown of another owner",
       [far](TrayRig& r) { r.configure(far, "session-9"); },
       {},
       "Start Manual Auto Shutdown"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    TrayRig rig(test_name() + "-" + std::to_string(&row - cases.data()));
    OrvoApplication& a = rig.start_in(row.before_start, row.after_start);
    const std::vector<Entry> expected = {
        {"Show Application"},
        {"Open Portal"},
        {"Download Update", row.update, true},
        {"Reconnect", true, !row.update},
        {"Reauthorize Device", true, !row.update},
        {row.timer_text, true, row.timer_enabled},
        {"Close Application"},
    };
    EXPECT_EQ(entries(a), expected);
    const auto menu = a._tray_menu();
    EXPECT_TRUE(menu[0].is_default);
    EXPECT_TRUE(menu[6].separator_before);
  }
}

TEST(TrayMenu, ConditionsAreReadWhenAsked) {
  test::shell_test_app();
  TrayRig rig(test_name());
  OrvoApplication& a = rig.start();
  const auto menu = a._tray_menu();
  EXPECT_FALSE(menu[2].shown());
  a.update_required = true;
  EXPECT_TRUE(menu[2].shown()) << "a menu built earlier follows the flag";
  EXPECT_FALSE(menu[3].enabled());
  EXPECT_TRUE(menu[5].enabled());
  rig.begin_confirmed_leave();
  EXPECT_FALSE(menu[5].enabled());
}

TEST(TrayMenu, HandlersOnlyPostTheirAction) {
  test::shell_test_app();
  TrayRig rig(test_name());
  OrvoApplication& a = rig.start();
  const auto menu = a._tray_menu();
  menu[1].action();  // Open Portal
  menu[6].action();  // Close Application
  EXPECT_TRUE(rig.browser->opened.empty());
  EXPECT_TRUE(rig.shown.empty());
  TrayRig::process_posts();
  EXPECT_EQ(rig.browser->opened, std::vector<std::string>{PORTAL_URL});
  ASSERT_EQ(rig.shown.size(), 1u);
  EXPECT_EQ(rig.shown[0].text, CLOSE_QUESTION);
}

// --- without a tray

TEST(NoTray, TheIconIsNotStartedAndClosingMinimisesWithOneLineWhy) {
  test::shell_test_app();
  ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable()) << "the offscreen platform has no tray";
  TrayRig rig(test_name());
  OrvoApplication& a = rig.start();
  a._create_tray_icon();
  EXPECT_EQ(a.tray_icon, nullptr);
  EXPECT_EQ(rig.log_count("Tray icon could not start: no system tray is available"), 1u);
  a.window()->show();
  a._minimize_on_close();
  a.window()->showNormal();
  a._minimize_on_close();
  EXPECT_TRUE(a.window()->isVisible()) << "a hidden window could not be brought back";
  EXPECT_TRUE(a.window()->isMinimized());
  EXPECT_EQ(rig.log_count("No system tray is available on this desktop, so closing the window minimises it instead "
                          "of hiding it. Cloud connection remains active."),
            1u);
  EXPECT_EQ(rig.log_count("Window hidden in the system tray. Cloud connection remains active."), 0u);
}

TEST(TrayImage, AMissingPictureIsAnErrorNamingTheFile) {
  try {
    load_tray_image("/nonexistent/orvo_attendance.png");
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "image not found: /nonexistent/orvo_attendance.png");
  }
}

TEST(TrayImage, IsFittedInto256AndEveryStateHasItsPictures) {
  test::shell_test_app();
  const QImage image = load_tray_image(MainWindow::_asset_path("orvo_attendance.png"));
  EXPECT_EQ(image.width(), 256);
  EXPECT_EQ(image.height(), 256);
  for (TrayState state : ALL_TRAY_STATES) {
    SCOPED_TRACE(tray_icon_stem(state));
    const QIcon icon = load_state_icon(state);
    ASSERT_FALSE(icon.isNull());
    EXPECT_EQ(icon.availableSizes().size(), 4);
    EXPECT_EQ(icon.pixmap(16, 16).width(), 16);
  }
}

// --- which picture

TEST(TrayState, MostPressingFirst) {
  struct Case {
    const char* name;
    TrayStateInputs in;
    TrayState expected;
  };
  const std::vector<Case> cases = {
      {"before any state", {}, TrayState::offline},
      {"online", {false, false, TimerState::Idle, false, "online"}, TrayState::online},
      {"fallback counts as online", {false, false, TimerState::Closed, false, "fallback"}, TrayState::online},
      {"connecting", {false, false, TimerState::Idle, false, "connecting"}, TrayState::offline},
      {"offline", {false, false, TimerState::Idle, false, "offline"}, TrayState::offline},
      {"leave waiting for the cloud",
       {false, false, TimerState::PendingCloud, false, "online"},
       TrayState::leave_counting},
      {"leave offline", {false, false, TimerState::Active, false, "offline"}, TrayState::leave_counting},
      {"back waiting for the cloud", {false, false, TimerState::BackPending, false, "online"}, TrayState::online},
      {"final armed", {false, false, TimerState::Active, true, "online"}, TrayState::shutdown_armed},
      {"manual timer", {false, true, TimerState::Idle, false, "online"}, TrayState::shutdown_armed},
      {"update over everything", {true, true, TimerState::Active, true, "online"}, TrayState::update_required},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(tray_state_for(row.in), row.expected);
  }
  for (TrayState state : ALL_TRAY_STATES) {
    EXPECT_EQ(tray_tooltip(state).rfind("Orvo Attendance\n", 0), 0u);
  }
}

}  // namespace
}  // namespace orvo
