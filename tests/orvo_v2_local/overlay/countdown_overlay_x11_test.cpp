// The overlay under a real X server and window manager (Xvfb + openbox, started
// by the test itself): what only a window manager can show. Input comes from
// xdotool and wmctrl, as a person's would; the answers from xprop, xwininfo
// and the screen's own pixels.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QPixmap>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QStringList>
#include <cstdio>
#include <memory>
#include <optional>

#include "orvo_v2_local/overlay/countdown_overlay.h"
#include "orvo_v2_local/overlay/overlay_test_support.h"
#include "orvo_v2_local/overlay/x_session.h"

namespace orvo {
namespace {

using testing::leave_record;
using testing::spin_for;
using testing::spin_until;

// Long enough for a loaded machine; the assertions are about what happens,
// the waits only about when we stop looking.
constexpr int kWindowManagerWaitMs = 10000;

// Why the X session could not start; every test fails with it. (A failure in
// the environment itself would make the tests count as skipped.)
std::string x_session_error;

class XEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    try {
      session_ = std::make_unique<testing::XSession>();
    } catch (const std::exception& error) {
      x_session_error = error.what();
      return;
    }
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    static int argc = 1;
    static char name[] = "orvo-overlay-x11-test";
    static char* argv[] = {name, nullptr};
    app_ = std::make_unique<QApplication>(argc, argv);
  }

  void TearDown() override {
    app_.reset();
    session_.reset();
  }

 private:
  std::unique_ptr<testing::XSession> session_;
  std::unique_ptr<QApplication> app_;
};

::testing::Environment* const x_environment = ::testing::AddGlobalTestEnvironment(new XEnvironment);

struct Ran {
  int exit_code = -1;
  QString out;
};

// Runs a helper program while the Qt event loop goes on, so that the overlay
// answers the window manager during the run.
Ran run(const QString& program, const QStringList& arguments, int timeout_ms = 15000) {
  QProcess process;
  process.start(program, arguments);
  Ran result;
  if (!process.waitForStarted(5000)) return result;
  spin_until([&] { return process.state() == QProcess::NotRunning; }, timeout_ms);
  if (process.state() != QProcess::NotRunning) {
    process.kill();
    process.waitForFinished(1000);
    return result;
  }
  result.exit_code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
  result.out = QString::fromUtf8(process.readAllStandardOutput());
  return result;
}

QString id_of(WId window) {
  return QString::number(window);
}

QString property(WId window, const char* name) {
  return run("xprop", {"-id", id_of(window), name}).out.trimmed();
}

// "IsViewable", "IsUnMapped" or "IsUnviewable".
QString map_state(WId window) {
  const QString info = run("xwininfo", {"-id", id_of(window)}).out;
  const auto match = QRegularExpression("Map State: (\\w+)").match(info);
  return match.hasMatch() ? match.captured(1) : QString();
}

// The window's place and size on the screen, as the X server has it.
std::optional<QRect> screen_geometry(WId window) {
  const QString info = run("xwininfo", {"-id", id_of(window)}).out;
  const auto x = QRegularExpression("Absolute upper-left X:\\s+(-?\\d+)").match(info);
  const auto y = QRegularExpression("Absolute upper-left Y:\\s+(-?\\d+)").match(info);
  const auto w = QRegularExpression("Width:\\s+(\\d+)").match(info);
  const auto h = QRegularExpression("Height:\\s+(\\d+)").match(info);
  if (!x.hasMatch() || !y.hasMatch() || !w.hasMatch() || !h.hasMatch()) return std::nullopt;
  return QRect(x.captured(1).toInt(), y.captured(1).toInt(), w.captured(1).toInt(), h.captured(1).toInt());
}

std::string describe(WId window) {
  return (property(window, "WM_STATE") + " / " + map_state(window) + " / " + property(window, "_NET_WM_STATE") + " / " +
          run("xprop", {"-root", "_NET_SUPPORTING_WM_CHECK", "_NET_CLIENT_LIST"}).out)
      .toStdString();
}

bool managed_and_viewable(WId window) {
  return property(window, "WM_STATE").contains("Normal") && map_state(window) == "IsViewable";
}

// Bottom to top, as the window manager stacks its clients.
QList<WId> stacking_order() {
  QList<WId> order;
  const QString list = run("xprop", {"-root", "_NET_CLIENT_LIST_STACKING"}).out;
  auto matches = QRegularExpression("0x[0-9a-fA-F]+").globalMatch(list);
  while (matches.hasNext()) order.append(matches.next().captured(0).toULongLong(nullptr, 16));
  return order;
}

QColor screen_pixel(QPoint at) {
  return QGuiApplication::primaryScreen()->grabWindow(0, at.x(), at.y(), 1, 1).toImage().pixelColor(0, 0);
}

void save_screen(const QString& name) {
  const QString dir = QStringLiteral(ORVO_SCREENSHOT_ROOT "/overlay");
  QDir().mkpath(dir);
  QGuiApplication::primaryScreen()->grabWindow(0).save(dir + "/" + name);
}

// Watches the overlay window from in front of the overlay's own filter (the
// filter installed last runs first), so it sees what the overlay swallows.
class Probe : public QObject {
 public:
  explicit Probe(QWidget* window) : window_(window) {
    clock.start();
    window->installEventFilter(this);
    for (QWidget* child : window->findChildren<QWidget*>()) child->installEventFilter(this);
  }

  int closes = 0;
  int alt_f4 = 0;
  qint64 unmapped_at = -1;  // ms on `clock`
  qint64 back_at = -1;
  QElapsedTimer clock;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    const bool on_window = watched == window_;
    switch (event->type()) {
      case QEvent::Close:
        closes += on_window;
        break;
      case QEvent::KeyPress: {
        auto* key = static_cast<QKeyEvent*>(event);
        alt_f4 += key->key() == Qt::Key_F4 && (key->modifiers() & Qt::AltModifier);
        break;
      }
      case QEvent::Hide:
        if (on_window) went_away();
        break;
      case QEvent::WindowStateChange:
        if (on_window) window_->isMinimized() ? went_away() : came_back();
        break;
      case QEvent::Show:
        if (on_window) came_back();
        break;
      default:
        break;
    }
    return false;
  }

 private:
  void went_away() {
    if (unmapped_at < 0) unmapped_at = clock.elapsed();
  }
  void came_back() {
    if (unmapped_at >= 0 && back_at < 0) back_at = clock.elapsed();
  }

  QWidget* window_;
};

class OverlayX11Test : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(x_session_error, "");
    ASSERT_NE(qApp, nullptr);
    overlay = std::make_unique<CountdownOverlay>(nullptr);
    overlay->set_emergency_callback([this] { ++emergencies; });
    overlay->show(leave_record("en", false), 1800, "normal");
    window = overlay->window()->winId();
    ASSERT_TRUE(spin_until([&] { return managed_and_viewable(window); }, kWindowManagerWaitMs))
        << "the window manager did not map the overlay: " << describe(window);
    ASSERT_TRUE(spin_until([&] { return screen_geometry(window) == QRect(80, 80, 560, 300); }, kWindowManagerWaitMs))
        << "the overlay is not at 80,80 in 560x300";
    probe = std::make_unique<Probe>(overlay->window());
  }

  void TearDown() override {
    probe.reset();
    overlay.reset();
    if (normal_window) {
      normal_window->kill();
      normal_window->waitForFinished(2000);
    }
  }

  // A plain application window from another client, magenta, over most of the screen.
  WId open_normal_window() {
    normal_window = std::make_unique<QProcess>();
    normal_window->start("xmessage", {"-geometry", "1200x760+0+0", "-bg", "#ff00ff", "-fg", "#ff00ff", "-title",
                                      "orvo-normal-window", "normal window"});
    WId found = 0;
    spin_until(
        [&] {
          const QString ids = run("xdotool", {"search", "--onlyvisible", "--name", "^orvo-normal-window$"}).out;
          found = ids.split('\n', Qt::SkipEmptyParts).value(0).toULongLong();
          return found != 0 && managed_and_viewable(found);
        },
        kWindowManagerWaitMs);
    return found;
  }

  void raise_and_activate(WId other) {
    run("xdotool", {"windowactivate", "--sync", id_of(other)});
    run("xdotool", {"windowraise", id_of(other)});
    spin_for(300);
  }

  QPoint centre_on_screen(QWidget* widget) { return widget->mapToGlobal(widget->rect().center()); }

  // Presses the primary button at `from`, moves by `delta` in steps, lets go.
  void drag_on_screen(QPoint from, QPoint delta) {
    QStringList steps = {"mousemove", QString::number(from.x()), QString::number(from.y()), "mousedown", "1"};
    for (int step = 1; step <= 4; ++step) {
      const QPoint at = from + delta * step / 4;
      steps << "sleep"
            << "0.1"
            << "mousemove" << QString::number(at.x()) << QString::number(at.y());
    }
    steps << "sleep"
          << "0.2"
          << "mouseup"
          << "1";
    ASSERT_EQ(run("xdotool", steps).exit_code, 0);
  }

  std::unique_ptr<CountdownOverlay> overlay;
  std::unique_ptr<Probe> probe;
  std::unique_ptr<QProcess> normal_window;
  WId window = 0;
  int emergencies = 0;
};

TEST_F(OverlayX11Test, HasNoFrameAndIsAToolWindowAboveOthers) {
  EXPECT_EQ(property(window, "_NET_FRAME_EXTENTS"), "_NET_FRAME_EXTENTS(CARDINAL) = 0, 0, 0, 0");
  EXPECT_TRUE(property(window, "_NET_WM_STATE").contains("_NET_WM_STATE_ABOVE"));
  EXPECT_TRUE(property(window, "_NET_WM_WINDOW_TYPE").contains("_NET_WM_WINDOW_TYPE_UTILITY"));
  // The screen shows the 3-pixel border right at 80,80: no title bar, no frame.
  EXPECT_EQ(screen_pixel({80, 80}), QColor("#f5c451"));
  EXPECT_EQ(screen_pixel({80 + 559, 80 + 299}), QColor("#f5c451"));
  EXPECT_EQ(screen_pixel({80 + 10, 80 + 25}), QColor("#f5c451"));   // header bar
  EXPECT_EQ(screen_pixel({80 + 10, 80 + 200}), QColor("#071322"));  // body
}

TEST_F(OverlayX11Test, StaysAboveANormalWindowThatIsRaisedAndActivated) {
  const WId other = open_normal_window();
  ASSERT_NE(other, 0u) << "the normal window did not appear";
  raise_and_activate(other);
  ASSERT_EQ(screen_pixel({1100, 700}), QColor("#ff00ff")) << "the normal window is not on screen";

  const QList<WId> order = stacking_order();
  ASSERT_TRUE(order.contains(window));
  ASSERT_TRUE(order.contains(other));
  EXPECT_GT(order.indexOf(window), order.indexOf(other)) << "the normal window is stacked above the overlay";
  EXPECT_EQ(screen_pixel({80 + 1, 80 + 150}), QColor("#f5c451"));
  EXPECT_EQ(screen_pixel({80 + 10, 80 + 200}), QColor("#071322"));
  save_screen("x11-above-normal-window.png");

  // The countdown keeps showing; the overlay stays on top throughout.
  for (int pass = 0; pass < 4; ++pass) {
    overlay->show(leave_record("en", false), 1799 - pass, "normal");
    raise_and_activate(other);
    EXPECT_EQ(screen_pixel({80 + 10, 80 + 200}), QColor("#071322")) << "pass " << pass;
  }
}

TEST_F(OverlayX11Test, ComesBackAbout100MsAfterAMinimiseRequest) {
  QElapsedTimer clock;
  clock.start();
  ASSERT_EQ(run("xdotool", {"windowminimize", id_of(window)}).exit_code, 0);
  ASSERT_TRUE(spin_until([&] { return probe->back_at >= 0; }, kWindowManagerWaitMs))
      << (probe->unmapped_at < 0 ? "the window manager never minimised the overlay" : "the overlay did not come back");
  const qint64 delay = probe->back_at - probe->unmapped_at;
  std::printf("minimised -> shown again after %lld ms\n", static_cast<long long>(delay));
  EXPECT_GE(delay, 90);
  EXPECT_LE(delay, 1000);
  ASSERT_TRUE(spin_until([&] { return managed_and_viewable(window); }, kWindowManagerWaitMs));
  std::printf("minimise request -> viewable again after %lld ms\n", static_cast<long long>(clock.elapsed()));
  EXPECT_TRUE(property(window, "_NET_WM_STATE").contains("_NET_WM_STATE_ABOVE"));
  EXPECT_FALSE(property(window, "_NET_WM_STATE").contains("_NET_WM_STATE_HIDDEN"));

  // A second time, to show the restore is not a one-off.
  probe->unmapped_at = probe->back_at = -1;
  ASSERT_EQ(run("xdotool", {"windowminimize", id_of(window)}).exit_code, 0);
  ASSERT_TRUE(spin_until([&] { return probe->back_at >= 0; }, kWindowManagerWaitMs));
  ASSERT_TRUE(spin_until([&] { return managed_and_viewable(window); }, kWindowManagerWaitMs));
}

TEST_F(OverlayX11Test, StaysHiddenAfterHide) {
  overlay->hide();
  ASSERT_TRUE(spin_until([&] { return map_state(window) == "IsUnMapped"; }, kWindowManagerWaitMs));
  QCoreApplication::processEvents();  // the unmap's events
  EXPECT_FALSE(overlay->restore_pending()) << "our own hide is never undone";
  EXPECT_EQ(map_state(window), "IsUnMapped");
  EXPECT_FALSE(property(window, "WM_STATE").contains("Normal"));
  overlay->show(leave_record("en", false), 1700, "normal");
  EXPECT_TRUE(spin_until([&] { return managed_and_viewable(window); }, kWindowManagerWaitMs));
}

TEST_F(OverlayX11Test, StaysOpenAfterACloseRequestAndAltF4) {
  ASSERT_EQ(run("wmctrl", {"-i", "-c", id_of(window)}).exit_code, 0);
  ASSERT_TRUE(spin_until([&] { return probe->closes >= 1; }, kWindowManagerWaitMs))
      << "the close request never reached the overlay";
  QCoreApplication::processEvents();  // a close would take effect while the request is handled
  EXPECT_TRUE(managed_and_viewable(window));
  EXPECT_TRUE(overlay->window()->isVisible());

  run("xdotool", {"windowactivate", "--sync", id_of(window)});
  ASSERT_EQ(run("xdotool", {"key", "--clearmodifiers", "alt+F4"}).exit_code, 0);
  // openbox turns Alt+F4 into a close request; without that binding the key
  // itself reaches the overlay. Either must leave it open.
  ASSERT_TRUE(spin_until([&] { return probe->closes >= 2 || probe->alt_f4 >= 1; }, kWindowManagerWaitMs))
      << "Alt+F4 reached neither the window manager nor the overlay";
  QCoreApplication::processEvents();
  EXPECT_TRUE(managed_and_viewable(window));
  EXPECT_TRUE(overlay->window()->isVisible());
}

TEST_F(OverlayX11Test, MovesWhenDraggedByALabelOrTheButton) {
  struct Row {
    const char* name;
    QWidget* target;
  };
  const std::vector<Row> rows = {
      {"message label", overlay->message_label()},
      {"title label", overlay->title_label()},
      {"timer label", overlay->timer_label()},
      {"button", overlay->back_button()},
  };
  // Bold labels are only as wide as their text; start on the text itself.
  overlay->show(leave_record("en", false), 1800, "normal");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::optional<QRect> before = screen_geometry(window);
    ASSERT_TRUE(before.has_value());
    drag_on_screen(centre_on_screen(row.target), QPoint(60, 40));
    const QRect expected = before->translated(60, 40);
    EXPECT_TRUE(spin_until([&] { return screen_geometry(window) == expected; }, kWindowManagerWaitMs))
        << "now at " << screen_geometry(window).value_or(QRect()).x() << ","
        << screen_geometry(window).value_or(QRect()).y();
  }
  EXPECT_EQ(emergencies, 0) << "a drag by the button is not a press of it";
  save_screen("x11-after-drag.png");
}

TEST_F(OverlayX11Test, ButtonClickCallsTheEmergencyCallback) {
  const QPoint at = centre_on_screen(overlay->back_button());
  ASSERT_EQ(run("xdotool", {"mousemove", QString::number(at.x()), QString::number(at.y()), "click", "1"}).exit_code, 0);
  EXPECT_TRUE(spin_until([&] { return emergencies == 1; }, kWindowManagerWaitMs));
  QCoreApplication::processEvents();  // the rest of the click's events
  EXPECT_EQ(emergencies, 1);
}

}  // namespace
}  // namespace orvo
