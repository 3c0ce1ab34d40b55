// The tray icon as a person sees it: under Xvfb with openbox, a real tray
// host (trayer, XEmbed) and a real notification daemon (dunst) on a private
// session bus, all started by the test. Clicks come from xdotool; the answers
// from xwininfo, xprop, dunst's own history and the screen's pixels.
#include <gtest/gtest.h>

#include <sys/prctl.h>

#include <signal.h>

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QImage>
#include <QMenu>
#include <QMessageBox>
#include <QProcess>
#include <QRegularExpression>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QThread>
#include <QTimer>
#include <QToolTip>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "orvo_leave_back_support/shell/main_window.h"
#include "orvo_leave_back_support/shell/tray_icon.h"
#include "orvo_leave_back_support/shell/tray_test_rig.h"
#include "orvo_v2_local/overlay/overlay_test_support.h"
#include "orvo_v2_local/overlay/x_session.h"

namespace orvo {
namespace {

using test::TrayRig;

// Long enough for a loaded machine; the assertions are about what happens,
// the waits only about when we stop looking.
constexpr int kWaitMs = 15000;

std::string environment_error;

bool spin_until(const std::function<bool()>& done, int limit_ms = kWaitMs) {
  return testing::spin_until(done, limit_ms);
}

// A helper program that dies with the test process.
std::unique_ptr<QProcess> start_child(const QString& program, const QStringList& arguments) {
  auto process = std::make_unique<QProcess>();
  process->setChildProcessModifier([] { prctl(PR_SET_PDEATHSIG, SIGKILL); });
  process->setProcessChannelMode(QProcess::MergedChannels);
  process->start(program, arguments);
  if (!process->waitForStarted(kWaitMs)) throw std::runtime_error(program.toStdString() + " did not start");
  return process;
}

// Runs a helper program to its end while this process goes on answering X
// (a tray host or xwininfo may wait on a client that does not read its events).
QString run(const QString& program, const QStringList& arguments) {
  QProcess process;
  process.start(program, arguments);
  if (!spin_until([&process] { return process.state() == QProcess::NotRunning; })) {
    process.kill();
    process.waitForFinished();
    return {};
  }
  return QString::fromUtf8(process.readAllStandardOutput());
}

void stop(std::unique_ptr<QProcess>& process) {
  if (!process) return;
  process->kill();
  process->waitForFinished(kWaitMs);
  process.reset();
}

class TrayEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    try {
      session_ = std::make_unique<testing::XSession>();
      // The session bus of this test alone: the daemon prints its address.
      bus_ = start_child("dbus-daemon", {"--session", "--nofork", "--print-address"});
      if (!bus_->waitForReadyRead(kWaitMs)) throw std::runtime_error("dbus-daemon printed no address");
      const QByteArray address = bus_->readLine().trimmed();
      qputenv("DBUS_SESSION_BUS_ADDRESS", address);
      qputenv("QT_QPA_PLATFORM", "xcb");
      static int argc = 1;
      static char name[] = "orvo-tray-x11-test";
      static char* argv[] = {name, nullptr};
      app_ = std::make_unique<QApplication>(argc, argv);
      dunst_ = start_child("dunst", {});
      trayer_ = start_child("trayer", {"--edge", "top", "--align", "right", "--widthtype", "request", "--height", "22",
                                       "--SetDockType", "true", "--transparent", "false", "--tint", "0x1f2937"});
      if (!spin_until([] { return QSystemTrayIcon::isSystemTrayAvailable(); })) {
        throw std::runtime_error("trayer did not take the tray: " + trayer_->readAll().toStdString());
      }
      if (!spin_until([] { return run("dunstctl", {"is-paused"}).trimmed() == "false"; })) {
        throw std::runtime_error("dunst did not answer: " + dunst_->readAll().toStdString());
      }
    } catch (const std::exception& e) {
      environment_error = e.what();
    }
  }
  void TearDown() override {
    for (auto* child : {&trayer_, &dunst_}) stop(*child);
    app_.reset();
    stop(bus_);
    session_.reset();
  }

 private:
  std::unique_ptr<testing::XSession> session_;
  std::unique_ptr<QProcess> bus_, dunst_, trayer_;
  std::unique_ptr<QApplication> app_;
};

::testing::Environment* const tray_environment = ::testing::AddGlobalTestEnvironment(new TrayEnvironment);

// --- what X says about windows

QString parent_of(const QString& window) {
  const QString tree = run("xwininfo", {"-id", window, "-tree"});
  const auto match = QRegularExpression("Parent window id: (0x[0-9a-f]+)").match(tree);
  return match.hasMatch() ? match.captured(1) : QString();
}

QRect geometry_of(const QString& window) {
  const QString info = run("xwininfo", {"-id", window});
  auto number = [&info](const char* label) {
    return QRegularExpression(QString(label) + R"(:\s+(-?\d+))").match(info).captured(1).toInt();
  };
  return {number("Absolute upper-left X"), number("Absolute upper-left Y"), number("Width"), number("Height")};
}

// The X window Qt paints the tray icon into.
// An earlier test's icon window may linger, hidden, until its deletion runs:
// the shown one is the current icon's.
QString tray_window() {
  QString found;
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    if (!QString(widget->metaObject()->className()).contains("SystemTray")) continue;
    found = "0x" + QString::number(widget->winId(), 16);
    if (widget->isVisible()) return found;
  }
  return found;
}

// Whether the window sits inside trayer's panel (XEmbed reparents it there).
bool embedded_in_trayer(const QString& window) {
  QString ancestor = parent_of(window);
  for (int level = 0; level < 5 && !ancestor.isEmpty(); ++level) {
    if (run("xprop", {"-id", ancestor, "WM_CLASS"}).contains("\"trayer\"")) return true;
    ancestor = parent_of(ancestor);
  }
  return false;
}

QImage screen_part(const QRect& area) {
  return QGuiApplication::primaryScreen()->grabWindow(0, area.x(), area.y(), area.width(), area.height()).toImage();
}

// Pixels of the image within a small distance of the colour.
int pixels_like(const QImage& image, const QColor& colour) {
  int n = 0;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      const QColor c = image.pixelColor(x, y);
      const double d = std::hypot(c.red() - colour.red(), c.green() - colour.green(), c.blue() - colour.blue());
      n += d < 28;
    }
  }
  return n;
}

const QColor GOLD("#f5c451"), GREY("#8b96a8"), GREEN("#22c55e"), ORANGE("#f97316"), RED("#ef4444"), BLUE("#3b82f6");

QString screenshot_dir() {
  const QString dir = QStringLiteral(ORVO_SCREENSHOT_ROOT "/tray");
  QDir().mkpath(dir);
  return dir;
}

class TrayX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(environment_error.empty()) << environment_error;
    rig_ = std::make_unique<TrayRig>(::testing::UnitTest::GetInstance()->current_test_info()->name());
  }
  void TearDown() override { rig_.reset(); }

  // The application with its tray icon up, as 450 ms after a start.
  OrvoApplication& start() {
    OrvoApplication& a = rig_->start();
    a.v2_controller->stop();  // the tests set the journal's states themselves
    a.window()->show();
    EXPECT_TRUE(spin_until([&a] { return a.tray_icon != nullptr; }));
    EXPECT_TRUE(spin_until([] { return !tray_window().isEmpty() && embedded_in_trayer(tray_window()); }));
    icon_ = geometry_of(tray_window());
    return a;
  }

  QImage icon_pixels() {
    QImage image;
    // The host repaints after the icon changes; the picture settles within a few turns.
    testing::spin_for(150);
    image = screen_part(icon_);
    return image;
  }

  void click_icon(int button) {
    run("xdotool", {"mousemove", QString::number(icon_.center().x()), QString::number(icon_.center().y()), "click",
                    QString::number(button)});
  }

  // Saves the panel with the icon, and the open menu beside it when there is one.
  void save_screenshot(const QString& name, QMenu* menu = nullptr) {
    QRect area = icon_.adjusted(-60, -2, 2, 2);
    if (menu && menu->isVisible()) area = area.united(menu->geometry().adjusted(-4, -4, 4, 4));
    area = area.intersected(QGuiApplication::primaryScreen()->geometry());
    const QImage shot = screen_part(area);
    shot.save(screenshot_dir() + "/" + name + ".png");
    // The icon alone, magnified, to judge what 22 pixels show.
    screen_part(icon_)
        .scaled(icon_.size() * 8, Qt::IgnoreAspectRatio, Qt::FastTransformation)
        .save(screenshot_dir() + "/" + name + "-icon-x8.png");
  }

  std::unique_ptr<TrayRig> rig_;
  QRect icon_;
};

TEST_F(TrayX11, TheIconIsEmbeddedAndItsPictureAndTooltipFollowTheState) {
  OrvoApplication& a = start();
  ASSERT_GE(icon_.width(), 16);
  ASSERT_LE(icon_.width(), 32);
  struct Step {
    const char* name;
    std::function<void()> apply;
    QColor badge;
    TrayState state;
  };
  const std::vector<Step> steps = {
      {"offline", [] {}, QColor(), TrayState::offline},
      {"online", [&a] { a.set_state("Online \u00b7 WebSocket", "online"); }, GREEN, TrayState::online},
      {"reconnecting", [&a] { a.set_state("Reconnecting", "connecting"); }, QColor(), TrayState::offline},
      {"leave",
       [&] {
         a.set_state("Online \u00b7 WebSocket", "online");
         rig_->begin_confirmed_leave();
         a._refresh_tray_menu();
       },
       ORANGE, TrayState::leave_counting},
      {"shutdown",
       [&] {
         rig_->journal().set_final_armed(true, rig_->clock->now() + 50);
         a.set_shutdown_state(true, 50);
       },
       RED, TrayState::shutdown_armed},
      {"update",
       [&] {
         a.update_required = true;
         a._refresh_tray_menu();
       },
       BLUE, TrayState::update_required},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.apply();
    ASSERT_TRUE(spin_until([&] { return a.tray_icon->state() == step.state; }));
    EXPECT_EQ(a.tray_icon->system_tray_icon()->toolTip().toStdString(), tray_tooltip(step.state));
    const QImage seen = icon_pixels();
    save_screenshot(QString("tray-state-") + step.name);
    if (step.state == TrayState::offline) {
      EXPECT_GT(pixels_like(seen, GREY), 10);
      EXPECT_EQ(pixels_like(seen, GOLD), 0) << "offline shows the face without its colour";
    } else {
      EXPECT_GT(pixels_like(seen, GOLD), 10);
    }
    for (const QColor& badge : {GREEN, ORANGE, RED, BLUE}) {
      if (badge == step.badge) {
        EXPECT_GT(pixels_like(seen, badge), 4) << badge.name().toStdString();
      } else {
        EXPECT_EQ(pixels_like(seen, badge), 0) << badge.name().toStdString();
      }
    }
  }

  // The tooltip as a person sees it: the pointer rests on the icon.
  run("xdotool", {"mousemove", "400", "400"});
  run("xdotool", {"mousemove", QString::number(icon_.center().x()), QString::number(icon_.center().y())});
  EXPECT_TRUE(spin_until([] { return QToolTip::isVisible(); })) << "no tooltip on the icon";
  EXPECT_EQ(QToolTip::text().toStdString(), tray_tooltip(TrayState::update_required));
}

struct MenuEntry {
  std::string text;
  bool enabled = true;
  bool bold = false;
  bool operator==(const MenuEntry&) const = default;
};

void PrintTo(const MenuEntry& e, std::ostream* os) {
  *os << e.text << (e.enabled ? "" : " (greyed)") << (e.bold ? " (default)" : "");
}

// The entries a person sees in the open menu, separators as "-".
std::vector<MenuEntry> visible_entries(QMenu* menu) {
  std::vector<MenuEntry> out;
  for (QAction* action : menu->actions()) {
    if (!action->isVisible()) continue;
    if (action->isSeparator()) {
      out.push_back({"-", true, false});
    } else {
      out.push_back({action->text().toStdString(), action->isEnabled(), action->font().bold()});
    }
  }
  return out;
}

TEST_F(TrayX11, RightClickOpensTheMenuWithTheRightItemsInEachState) {
  OrvoApplication& a = start();
  QMenu* menu = a.tray_icon->menu();
  struct Step {
    const char* name;
    std::function<void()> apply;
    std::vector<MenuEntry> expected;
  };
  const std::vector<Step> steps = {
      {"idle",
       [] {},
       {{"Show Application", true, true},
        {"Open Portal"},
        {"Reconnect"},
        {"Reauthorize Device"},
        {"Start Manual Auto Shutdown"},
        {"-"},
        {"Close Application"}}},
      {"manual-timer",
       [&] {
         {
           std::lock_guard lock(a.config->mutex);
           a.config->shutdown_session_id = "MANUAL_TIMER";
         }
         a.set_shutdown_state(true, 1800);
       },
       {{"Show Application", true, true},
        {"Open Portal"},
        {"Reconnect"},
        {"Reauthorize Device"},
        {"Cancel Manual Auto Shutdown"},
        {"-"},
        {"Close Application"}}},
      {"leave",
       [&] {
         a.set_shutdown_state(false);
         rig_->begin_confirmed_leave();
         a._refresh_tray_menu();
       },
       {{"Show Application", true, true},
        {"Open Portal"},
        {"Reconnect"},
        {"Reauthorize Device"},
        {"Web Leave popup is active", false},
        {"-"},
        {"Close Application"}}},
      // The block comes from a connection thread: the menu follows through the UI-thread post.
      {"update",
       [&] {
         std::thread([&a] {
           a.update_required = true;
           a._refresh_tray_menu();
         }).join();
       },
       {{"Show Application", true, true},
        {"Open Portal"},
        {"Download Update"},
        {"Reconnect", false},
        {"Reauthorize Device", false},
        {"Web Leave popup is active", false},
        {"-"},
        {"Close Application"}}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.apply();
    TrayRig::process_posts();
    click_icon(3);
    ASSERT_TRUE(spin_until([menu] { return menu->isVisible(); })) << "the menu did not open";
    testing::spin_for(150);  // let it paint before the picture
    EXPECT_EQ(visible_entries(menu), step.expected);
    save_screenshot(QString("tray-menu-") + step.name, menu);
    run("xdotool", {"key", "Escape"});
    ASSERT_TRUE(spin_until([menu] { return !menu->isVisible(); }));
    // The menu gives the pointer back when it has gone from the screen.
    testing::spin_for(300);
  }

  // Close Application chosen with the mouse, during the Leave: the refusal.
  click_icon(3);
  ASSERT_TRUE(spin_until([menu] { return menu->isVisible(); }));
  QAction* close = menu->actions().back();
  const QPoint at = menu->geometry().topLeft() + menu->actionGeometry(close).center();
  run("xdotool", {"mousemove", QString::number(at.x()), QString::number(at.y()), "click", "1"});
  ASSERT_TRUE(spin_until([this] { return !rig_->shown.empty(); }));
  EXPECT_EQ(rig_->shown[0].text, test::CLOSE_REFUSAL);
  EXPECT_FALSE(a.exit_requested);
}

// dunst's history, which holds every notification it was given once it has
// been closed.
QString notification_history() {
  run("dunstctl", {"close-all"});
  // Asked on the bus directly: `dunstctl history` needs systemd's busctl,
  // which a machine without systemd lacks.
  return run("dbus-send", {"--session", "--print-reply", "--dest=org.freedesktop.Notifications",
                           "/org/freedesktop/Notifications", "org.dunstproject.cmd0.NotificationListHistory"});
}

TEST_F(TrayX11, CloseHidesTheWindowWithANotificationAndAClickOnTheIconBringsItBack) {
  OrvoApplication& a = start();
  ASSERT_TRUE(spin_until([&a] { return a.window()->isVisible(); }));
  a.window()->close();  // the title bar's close button
  EXPECT_FALSE(a.window()->isVisible());
  EXPECT_FALSE(a.window()->isMinimized()) << "hidden, not minimised";
  EXPECT_EQ(rig_->log_count("Window hidden in the system tray. Cloud connection remains active."), 1u);
  QString history;
  EXPECT_TRUE(spin_until([&history] {
    history = notification_history();
    return history.contains("Orvo Attendance is still running. Use the tray menu to fully close it.");
  })) << history.toStdString();
  EXPECT_TRUE(history.contains("\"Orvo Attendance\"")) << "the title";

  click_icon(1);
  EXPECT_TRUE(spin_until([&a] { return a.window()->isVisible(); })) << "the default item shows the window";
}

// With the window hidden in the tray, a box that closes is the last window
// to go: that must not end the run (the user said neither Close nor Yes).
TEST_F(TrayX11, ABoxClosedWhileTheWindowIsHiddenDoesNotEndTheRun) {
  OrvoApplication& a = start();
  a.window()->close();
  ASSERT_FALSE(a.window()->isVisible());
  bool ran_after_the_box = false;
  // No parent, as a box of any part may come: the window it would have is hidden.
  auto* box = new QMessageBox(QMessageBox::Information, "Orvo Attendance", "A message");
  box->setAttribute(Qt::WA_DeleteOnClose);
  QTimer::singleShot(0, box, [box] { box->show(); });
  QObject::connect(box, &QDialog::finished, [&ran_after_the_box] {
    // Queued behind whatever the close itself set going.
    QTimer::singleShot(50, [&ran_after_the_box] {
      ran_after_the_box = true;
      QCoreApplication::quit();
    });
  });
  QTimer::singleShot(0, box, [box] {
    testing::spin_until([box] { return box->isVisible(); }, kWaitMs);
    box->close();
  });
  // Ends the loop should nothing else: a failure, not a hang.
  QTimer guard;
  guard.setSingleShot(true);
  QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::quit(); });
  guard.start(kWaitMs);
  QApplication::exec();
  EXPECT_TRUE(ran_after_the_box) << "the run ended when the box closed";
}

TEST_F(TrayX11, ATakeoverRemovesTheIconFromTheHost) {
  OrvoApplication& a = start();
  rig_->begin_confirmed_leave();
  a._takeover_exit();
  EXPECT_TRUE(rig_->shown.empty());
  EXPECT_TRUE(spin_until([] { return tray_window().isEmpty() || !embedded_in_trayer(tray_window()); }))
      << "the icon is still in the notification area";
}

}  // namespace
}  // namespace orvo
