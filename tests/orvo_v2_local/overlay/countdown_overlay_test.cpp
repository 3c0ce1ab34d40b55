#include "orvo_v2_local/overlay/countdown_overlay.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QCloseEvent>
#include <QFontDatabase>
#include <QFontInfo>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QWindow>
#include <memory>
#include <vector>

#include "orvo_v2_local/overlay/overlay_proxy.h"
#include "orvo_v2_local/overlay/overlay_test_support.h"
#include "orvo_v2_local/overlay/qt_test_application.h"
#include "orvo_v2_local/overlay_text.h"

namespace orvo {
namespace {

using testing::count_colour;
using testing::leave_record;
using testing::rect_in_window;
using testing::spin_for;
using testing::spin_until;

QString qs(const std::string& text) {
  return QString::fromStdString(text);
}

class CountdownOverlayTest : public ::testing::Test {
 protected:
  CountdownOverlayTest() : overlay(std::make_unique<CountdownOverlay>(root.get())) {
    overlay->set_emergency_callback([this] { ++emergencies; });
    overlay->set_message_box_answerer([this](const OverlayMessageBox& box) {
      boxes.push_back(box);
      return answer;
    });
  }

  QWidget* window() const { return overlay->window(); }

  // Sends one mouse event with an explicit screen position, the way the window
  // system delivers it: to the element under the pointer, then up its parents
  // while ignored.
  void mouse(QWidget* target, QEvent::Type type, QPoint screen, Qt::MouseButton button, Qt::MouseButtons held) {
    QMouseEvent event(type, QPointF(target->mapFromGlobal(screen)), QPointF(screen), button, held, Qt::NoModifier);
    QApplication::sendEvent(target, &event);
    QCoreApplication::processEvents();
  }

  // Presses on `target` at `local`, moves the pointer by `delta` in steps and lets go.
  void drag(QWidget* target, QPoint local, QPoint delta) {
    const QPoint start = target->mapToGlobal(local);
    mouse(target, QEvent::MouseButtonPress, start, Qt::LeftButton, Qt::LeftButton);
    for (int step = 1; step <= 4; ++step) {
      mouse(target, QEvent::MouseMove, start + delta * step / 4, Qt::NoButton, Qt::LeftButton);
    }
    mouse(target, QEvent::MouseButtonRelease, start + delta, Qt::LeftButton, Qt::NoButton);
  }

  QImage picture() const { return window()->grab().toImage(); }

  std::unique_ptr<QWidget> root = std::make_unique<QWidget>();
  std::unique_ptr<CountdownOverlay> overlay;
  int emergencies = 0;
  std::vector<OverlayMessageBox> boxes;
  bool answer = true;
};

TEST_F(CountdownOverlayTest, NothingIsDrawnBeforeTheFirstShow) {
  EXPECT_EQ(window(), nullptr);
  EXPECT_FALSE(overlay->meant_visible());
  overlay->hide();  // harmless without a window
  EXPECT_EQ(window(), nullptr);
}

// The safety thread's handle outlives the widget: once the widget is gone,
// what the controller still posts or asks reaches nothing.
TEST_F(CountdownOverlayTest, ProxyForwardsWhileTheWidgetLivesAndDoesNothingAfter) {
  const auto proxy = std::make_shared<OverlayProxy>(overlay.get());
  proxy->show(leave_record("en", false), 1800, "normal");
  EXPECT_TRUE(overlay->meant_visible());
  EXPECT_TRUE(proxy->confirm_emergency("en"));
  EXPECT_EQ(boxes.size(), 1u);
  proxy->hide();
  EXPECT_FALSE(overlay->meant_visible());

  overlay.reset();
  proxy->set_emergency_callback([] {});
  proxy->show(leave_record("en", true), 42, "final");
  proxy->hide();
  proxy->notify_back_saved("en");
  EXPECT_FALSE(proxy->confirm_emergency("en"));
  EXPECT_EQ(boxes.size(), 1u);
}

TEST_F(CountdownOverlayTest, FirstShowBuildsABorderlessTopmostToolWindowAt80x80) {
  overlay->show(leave_record("en", false), 1800, "normal");
  ASSERT_NE(window(), nullptr);
  EXPECT_TRUE(window()->isWindow());
  EXPECT_EQ(window()->parentWidget(), nullptr);
  const Qt::WindowFlags flags = window()->windowFlags();
  EXPECT_EQ(flags & Qt::WindowType_Mask, Qt::Tool);
  EXPECT_TRUE(flags & Qt::FramelessWindowHint);
  EXPECT_TRUE(flags & Qt::WindowStaysOnTopHint);
  EXPECT_TRUE(window()->isVisible());
  EXPECT_TRUE(overlay->meant_visible());
  EXPECT_EQ(window()->geometry(), QRect(80, 80, 560, 300));
  EXPECT_EQ(window()->minimumSize(), QSize(560, 300));
  EXPECT_EQ(window()->maximumSize(), QSize(560, 300));
}

TEST_F(CountdownOverlayTest, ElementsStandTopToBottomAndCentred) {
  overlay->show(leave_record("en", false), 1800, "normal");
  spin_for(20);
  const std::vector<QWidget*> order = {overlay->title_label(), overlay->timer_label(), overlay->message_label(),
                                       overlay->sync_label(), overlay->back_button()};
  for (size_t i = 0; i < order.size(); ++i) {
    SCOPED_TRACE(order[i]->objectName().toStdString());
    const QRect area = rect_in_window(order[i]);
    EXPECT_NEAR(area.center().x(), 280, 1);
    if (i > 0) {
      EXPECT_GE(area.top(), rect_in_window(order[i - 1]).bottom());
    }
    EXPECT_GE(area.top(), 0);
    EXPECT_LE(area.bottom(), 300 - 3 - 18);
  }
  // The header bar is 46 pixels high inside the 3-pixel border; the body starts below it.
  EXPECT_NEAR(rect_in_window(overlay->title_label()).center().y(), 3 + 23, 1);
  EXPECT_GE(rect_in_window(overlay->timer_label()).top(), 3 + 46 + 18);
  // Lines wrap at 500 pixels.
  EXPECT_EQ(overlay->message_label()->contentsRect().width(), 500);
  EXPECT_EQ(overlay->sync_label()->contentsRect().width(), 500);
  EXPECT_TRUE(overlay->message_label()->wordWrap());
  EXPECT_EQ(overlay->back_button()->cursor().shape(), Qt::PointingHandCursor);
}

TEST_F(CountdownOverlayTest, FontsAreSegoeAndConsolasOrTheirClosestInstalledKin) {
  const QStringList installed = QFontDatabase::families();
  const QString sans = CountdownOverlay::sans_family();
  const QString mono = CountdownOverlay::mono_family();
  EXPECT_TRUE(installed.contains(sans, Qt::CaseInsensitive)) << sans.toStdString();
  EXPECT_TRUE(installed.contains(mono, Qt::CaseInsensitive)) << mono.toStdString();
  if (installed.contains("Segoe UI")) {
    EXPECT_EQ(sans, "Segoe UI");
  }
  if (installed.contains("Consolas")) {
    EXPECT_EQ(mono, "Consolas");
  }

  overlay->show(leave_record("en", false), 1800, "normal");
  struct Row {
    const char* name;
    QWidget* widget;
    QString family;
    int points;
    bool bold;
  };
  const std::vector<Row> rows = {
      {"title", overlay->title_label(), sans, 15, true},     {"timer", overlay->timer_label(), mono, 48, true},
      {"message", overlay->message_label(), sans, 11, true}, {"sync", overlay->sync_label(), sans, 9, false},
      {"button", overlay->back_button(), sans, 10, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const QFontInfo info(row.widget->font());
    EXPECT_EQ(info.family(), row.family);
    EXPECT_EQ(row.widget->font().pointSize(), row.points);
    EXPECT_EQ(info.bold(), row.bold);
  }
  EXPECT_TRUE(QFontInfo(overlay->timer_label()->font()).fixedPitch());
}

TEST_F(CountdownOverlayTest, ThreeHundredAndOneSecondsIsTheNormalLook) {
  overlay->show(leave_record("en", false), 301, "normal");
  EXPECT_EQ(overlay->title_label()->text(), "ON LEAVE");
  EXPECT_EQ(overlay->timer_label()->text(), "00:05:01");
  EXPECT_EQ(overlay->message_label()->text(), qs(overlay_text("en", "normal")));
  EXPECT_EQ(overlay->sync_label()->text(), qs(overlay_text("en", "pending")));
  EXPECT_EQ(overlay->back_button()->text(), "Emergency Back + Cancel Shutdown");
  EXPECT_EQ(overlay->accent(), "#f5c451");

  const QImage image = picture();
  EXPECT_EQ(image.pixelColor(1, 1), QColor("#f5c451"));  // border
  EXPECT_EQ(image.pixelColor(1, 150), QColor("#f5c451"));
  EXPECT_EQ(image.pixelColor(10, 25), QColor("#f5c451"));   // header bar
  EXPECT_EQ(image.pixelColor(10, 200), QColor("#071322"));  // body
  const QRect timer = rect_in_window(overlay->timer_label());
  EXPECT_GT(count_colour(image, timer, QColor("#ffffff")), 200);
  EXPECT_EQ(count_colour(image, timer, QColor("#ffb2b6")), 0);
  EXPECT_GT(count_colour(image, rect_in_window(overlay->back_button()), QColor("#b4232d")), 1000);
}

TEST_F(CountdownOverlayTest, ThreeHundredSecondsIsTheWarningLook) {
  overlay->show(leave_record("en", false), 300, "normal");
  EXPECT_EQ(overlay->title_label()->text(), "ON LEAVE");
  EXPECT_EQ(overlay->timer_label()->text(), "00:05:00");
  EXPECT_EQ(overlay->message_label()->text(), qs(overlay_text("en", "warning")));
  EXPECT_EQ(overlay->sync_label()->text(), qs(overlay_text("en", "pending")));
  EXPECT_EQ(overlay->accent(), "#ff8f96");

  const QImage image = picture();
  EXPECT_EQ(image.pixelColor(1, 1), QColor("#ff8f96"));    // border takes the accent
  EXPECT_EQ(image.pixelColor(10, 25), QColor("#f5c451"));  // the bar itself stays yellow
  const QRect title = rect_in_window(overlay->title_label());
  EXPECT_EQ(image.pixelColor(title.left() + 1, title.top() + 1), QColor("#ff8f96"));  // the title's patch
  const QRect timer = rect_in_window(overlay->timer_label());
  EXPECT_GT(count_colour(image, timer, QColor("#ffb2b6")), 200);
  EXPECT_EQ(count_colour(image, timer, QColor("#ffffff")), 0);
}

TEST_F(CountdownOverlayTest, CloudConfirmedLeaveShowsNoSyncLine) {
  overlay->show(leave_record("en", true), 1800, "normal");
  EXPECT_EQ(overlay->sync_label()->text(), "");
  overlay->show(leave_record("en", true), 120, "normal");
  EXPECT_EQ(overlay->sync_label()->text(), "");
  EXPECT_EQ(overlay->message_label()->text(), qs(overlay_text("en", "warning")));
}

TEST_F(CountdownOverlayTest, VerifyPhaseAlwaysShowsThePendingLine) {
  for (bool confirmed : {false, true}) {
    SCOPED_TRACE(confirmed ? "confirmed" : "pending");
    overlay->show(leave_record("en", confirmed), 0, "verify");
    EXPECT_EQ(overlay->title_label()->text(), "ON LEAVE");
    EXPECT_EQ(overlay->timer_label()->text(), "00:00:00");
    EXPECT_EQ(overlay->message_label()->text(), qs(overlay_text("en", "verify")));
    EXPECT_EQ(overlay->sync_label()->text(), qs(overlay_text("en", "pending")));
    EXPECT_EQ(overlay->accent(), "#ff8f96");
  }
}

TEST_F(CountdownOverlayTest, FinalPhaseShowsTheFinalTitleAndNeverASyncLine) {
  for (bool confirmed : {true, false}) {
    SCOPED_TRACE(confirmed ? "confirmed" : "pending");
    overlay->show(leave_record("en", confirmed), 42, "final");
    EXPECT_EQ(overlay->title_label()->text(), "FINAL SHUTDOWN WARNING");
    EXPECT_EQ(overlay->timer_label()->text(), "00:00:42");
    EXPECT_EQ(overlay->message_label()->text(), qs(overlay_text("en", "warning")));
    EXPECT_EQ(overlay->sync_label()->text(), "");
    EXPECT_EQ(overlay->accent(), "#ff5964");
    const QImage image = picture();
    EXPECT_EQ(image.pixelColor(1, 1), QColor("#ff5964"));
    EXPECT_EQ(image.pixelColor(10, 25), QColor("#f5c451"));
  }
}

TEST_F(CountdownOverlayTest, UnknownOrEmptyLanguageShowsEnglish) {
  for (const std::string& language : {std::string(), std::string("fr"), std::string("zh-CN")}) {
    SCOPED_TRACE("language '" + language + "'");
    overlay->show(leave_record(language, false), 1800, "normal");
    EXPECT_EQ(overlay->title_label()->text(), "ON LEAVE");
    EXPECT_EQ(overlay->message_label()->text(), qs(overlay_text("en", "normal")));
    EXPECT_EQ(overlay->sync_label()->text(), qs(overlay_text("en", "pending")));
    EXPECT_EQ(overlay->back_button()->text(), "Emergency Back + Cancel Shutdown");
  }
}

TEST_F(CountdownOverlayTest, ShowFollowsTheLanguageOfEachRecord) {
  overlay->show(leave_record("vi", false), 1800, "normal");
  EXPECT_EQ(overlay->title_label()->text(), qs(overlay_text("vi", "title")));
  EXPECT_EQ(overlay->back_button()->text(), qs(overlay_text("vi", "back")));
  overlay->show(leave_record("th", true), 30, "final");
  EXPECT_EQ(overlay->title_label()->text(), qs(overlay_text("th", "final")));
  EXPECT_EQ(overlay->message_label()->text(), qs(overlay_text("th", "warning")));
}

TEST_F(CountdownOverlayTest, HideWithdrawsAndShowBringsTheSameWindowBack) {
  overlay->show(leave_record("en", false), 1800, "normal");
  QWidget* first = window();
  overlay->hide();
  EXPECT_FALSE(overlay->meant_visible());
  EXPECT_FALSE(first->isVisible());
  QCoreApplication::processEvents();
  EXPECT_FALSE(overlay->restore_pending()) << "no restore after our own hide";
  EXPECT_FALSE(first->isVisible());
  overlay->show(leave_record("en", false), 1799, "normal");
  EXPECT_EQ(window(), first);
  EXPECT_TRUE(first->isVisible());
  EXPECT_EQ(overlay->timer_label()->text(), "00:29:59");
}

TEST_F(CountdownOverlayTest, CloseRequestsAreIgnored) {
  overlay->show(leave_record("en", false), 1800, "normal");
  EXPECT_FALSE(window()->close());
  EXPECT_TRUE(window()->isVisible());
  // The window manager's close request arrives at the native window.
  QCloseEvent request;
  QApplication::sendEvent(window()->windowHandle(), &request);
  EXPECT_FALSE(request.isAccepted());
  QCoreApplication::processEvents();  // whatever the request left queued
  EXPECT_TRUE(window()->isVisible());
  EXPECT_NE(window(), nullptr);
}

TEST_F(CountdownOverlayTest, AltF4IsSwallowedOnEveryElement) {
  overlay->show(leave_record("en", false), 1800, "normal");
  for (QWidget* target :
       {window(), static_cast<QWidget*>(overlay->back_button()), static_cast<QWidget*>(overlay->timer_label())}) {
    SCOPED_TRACE(target->objectName().toStdString());
    QKeyEvent override_event(QEvent::ShortcutOverride, Qt::Key_F4, Qt::AltModifier);
    QApplication::sendEvent(target, &override_event);
    EXPECT_TRUE(override_event.isAccepted());
    QKeyEvent press(QEvent::KeyPress, Qt::Key_F4, Qt::AltModifier);
    EXPECT_TRUE(QApplication::sendEvent(target, &press));
    EXPECT_TRUE(window()->isVisible());
  }
}

TEST_F(CountdownOverlayTest, MinimisedWhileVisibleComesBackAfter100Ms) {
  overlay->show(leave_record("en", false), 1800, "normal");
  window()->setWindowState(Qt::WindowMinimized);
  ASSERT_TRUE(window()->isMinimized());
  // Not at once: the restore waits for its timer (kRestoreDelayMs).
  EXPECT_TRUE(overlay->restore_pending());
  ASSERT_TRUE(spin_until([&] { return !window()->isMinimized(); }, 30000));
  EXPECT_FALSE(overlay->restore_pending());
  EXPECT_TRUE(window()->isVisible());
}

TEST_F(CountdownOverlayTest, HiddenBySomeoneElseWhileVisibleComesBack) {
  overlay->show(leave_record("en", false), 1800, "normal");
  window()->hide();
  EXPECT_FALSE(window()->isVisible());
  ASSERT_TRUE(spin_until([&] { return window()->isVisible(); }, 30000));
}

TEST_F(CountdownOverlayTest, MinimisedAfterHideStaysAway) {
  overlay->show(leave_record("en", false), 1800, "normal");
  overlay->hide();
  window()->setWindowState(Qt::WindowMinimized);
  QCoreApplication::processEvents();
  EXPECT_FALSE(overlay->restore_pending());
  EXPECT_FALSE(window()->isVisible());
}

TEST_F(CountdownOverlayTest, HideBeforeThePendingRestoreCancelsIt) {
  overlay->show(leave_record("en", false), 1800, "normal");
  window()->setWindowState(Qt::WindowMinimized);
  ASSERT_TRUE(overlay->restore_pending());
  overlay->hide();
  EXPECT_FALSE(overlay->restore_pending());
  QCoreApplication::processEvents();
  EXPECT_FALSE(window()->isVisible());
}

TEST_F(CountdownOverlayTest, DragsFromEveryElement) {
  overlay->show(leave_record("en", false), 1800, "normal");
  spin_for(20);
  struct Row {
    const char* name;
    QWidget* target;
  };
  const std::vector<Row> rows = {
      {"window border", window()},           {"title", overlay->title_label()}, {"timer", overlay->timer_label()},
      {"message", overlay->message_label()}, {"sync", overlay->sync_label()},   {"button", overlay->back_button()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const QPoint before = window()->pos();
    const QPoint local = row.target == window() ? QPoint(1, 150) : row.target->rect().center();
    drag(row.target, local, QPoint(40, 24));
    EXPECT_EQ(window()->pos(), before + QPoint(40, 24));
    EXPECT_EQ(window()->size(), QSize(560, 300));
  }
  EXPECT_EQ(emergencies, 0) << "dragging by the button is not a press of it";
}

TEST_F(CountdownOverlayTest, ButtonCallsTheEmergencyCallback) {
  overlay->show(leave_record("en", false), 1800, "normal");
  QPushButton* button = overlay->back_button();
  const QPoint centre = button->mapToGlobal(button->rect().center());
  mouse(button, QEvent::MouseButtonPress, centre, Qt::LeftButton, Qt::LeftButton);
  mouse(button, QEvent::MouseButtonRelease, centre, Qt::LeftButton, Qt::NoButton);
  EXPECT_EQ(emergencies, 1);
  button->click();
  EXPECT_EQ(emergencies, 2);
}

TEST_F(CountdownOverlayTest, ButtonWithoutCallbackDoesNothing) {
  overlay->set_emergency_callback({});
  overlay->show(leave_record("en", false), 1800, "normal");
  overlay->back_button()->click();
  EXPECT_EQ(emergencies, 0);
}

TEST_F(CountdownOverlayTest, ConfirmEmergencyAsksInTheLeavesLanguage) {
  answer = true;
  EXPECT_TRUE(overlay->confirm_emergency("id"));
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].kind, OverlayMessageBox::Kind::Question);
  EXPECT_EQ(boxes[0].title, "Orvo Attendance");
  EXPECT_EQ(boxes[0].text, qs(overlay_text("id", "back_confirm")));
  EXPECT_EQ(boxes[0].owner, root.get()) << "before the first show the root owns the box";

  overlay->show(leave_record("zh-TW", false), 1800, "normal");
  answer = false;
  EXPECT_FALSE(overlay->confirm_emergency("zh-TW"));
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[1].text, qs(overlay_text("zh-TW", "back_confirm")));
  EXPECT_EQ(boxes[1].owner, window());

  EXPECT_FALSE(overlay->confirm_emergency("xx"));
  EXPECT_EQ(boxes[2].text, "Return from Leave and cancel automatic shutdown now?");
  EXPECT_FALSE(overlay->confirm_emergency());
  EXPECT_EQ(boxes[3].text, "Return from Leave and cancel automatic shutdown now?");
}

TEST_F(CountdownOverlayTest, NotifyBackSavedTellsInTheLeavesLanguage) {
  overlay->show(leave_record("th", false), 1800, "normal");
  overlay->notify_back_saved("th");
  overlay->notify_back_saved("");
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[0].kind, OverlayMessageBox::Kind::Information);
  EXPECT_EQ(boxes[0].title, "Orvo Attendance");
  EXPECT_EQ(boxes[0].text, qs(overlay_text("th", "back_saved")));
  EXPECT_EQ(boxes[0].owner, root.get()) << "the root owns it, even with the overlay on screen";
  EXPECT_EQ(boxes[1].text,
            "Back saved locally. Shutdown is cancelled and cloud synchronization continues automatically.");
}

TEST_F(CountdownOverlayTest, RealMessageBoxesCarryTheTitleTextAndButtons) {
  const auto question = CountdownOverlay::make_message_box(
      {OverlayMessageBox::Kind::Question, root.get(), "Orvo Attendance", qs(overlay_text("vi", "back_confirm"))});
  EXPECT_EQ(question->windowTitle(), "Orvo Attendance");
  EXPECT_EQ(question->text(), qs(overlay_text("vi", "back_confirm")));
  EXPECT_EQ(question->icon(), QMessageBox::Question);
  EXPECT_EQ(question->standardButtons(), QMessageBox::Yes | QMessageBox::No);
  EXPECT_EQ(question->parentWidget(), root.get());
  const auto info = CountdownOverlay::make_message_box(
      {OverlayMessageBox::Kind::Information, nullptr, "Orvo Attendance", qs(overlay_text("en", "back_saved"))});
  EXPECT_EQ(info->icon(), QMessageBox::Information);
  EXPECT_EQ(info->standardButtons(), QMessageBox::Ok);
}

// What a screen reader gets is Qt's accessibility tree, the one the AT-SPI
// bridge passes on: names and descriptions in the Leave's language.
TEST_F(CountdownOverlayTest, ScreenReaderNamesFollowTheLeavesLanguage) {
  for (const char* language : {"en", "id", "zh-TW", "th", "vi"}) {
    SCOPED_TRACE(language);
    overlay->show(leave_record(language, false), 754, "normal");
    QAccessibleInterface* button = QAccessible::queryAccessibleInterface(overlay->back_button());
    QAccessibleInterface* timer = QAccessible::queryAccessibleInterface(overlay->timer_label());
    ASSERT_NE(button, nullptr);
    ASSERT_NE(timer, nullptr);
    EXPECT_EQ(button->role(), QAccessible::Button);
    EXPECT_EQ(button->text(QAccessible::Name), qs(overlay_text(language, "back")));
    EXPECT_EQ(button->text(QAccessible::Description), qs(overlay_text(language, "back_description")));
    EXPECT_EQ(timer->text(QAccessible::Name), qs(overlay_text(language, "timer_name") + " 00:12:34"));
    EXPECT_EQ(timer->text(QAccessible::Description), qs(overlay_text(language, "timer_description")));
    EXPECT_EQ(QAccessible::queryAccessibleInterface(window())->text(QAccessible::Name),
              qs(overlay_text(language, "title")));
  }
  overlay->show(leave_record("en", false), 753, "normal");
  EXPECT_EQ(QAccessible::queryAccessibleInterface(overlay->timer_label())->text(QAccessible::Name),
            "Time left until shutdown 00:12:33")
      << "the name follows the countdown";
}

TEST_F(CountdownOverlayTest, AccessiblePressActionIsAnEmergencyBack) {
  overlay->show(leave_record("th", false), 1800, "normal");
  QAccessibleActionInterface* actions =
      QAccessible::queryAccessibleInterface(overlay->back_button())->actionInterface();
  ASSERT_NE(actions, nullptr);
  ASSERT_TRUE(actions->actionNames().contains(QAccessibleActionInterface::pressAction()));
  // Qt presses a button through its accessible action with an animated
  // click, which lands from the event loop.
  actions->doAction(QAccessibleActionInterface::pressAction());
  EXPECT_TRUE(spin_until([this] { return emergencies == 1; }, 5000));
}

TEST_F(CountdownOverlayTest, TabReachesEmergencyBackAndSpaceOrEnterPressesIt) {
  struct Case {
    const char* name;
    Qt::Key key;
  };
  for (const Case& c : {Case{"space", Qt::Key_Space}, Case{"return", Qt::Key_Return}, Case{"enter", Qt::Key_Enter}}) {
    SCOPED_TRACE(c.name);
    overlay->show(leave_record("en", false), 1800, "normal");
    window()->activateWindow();
    ASSERT_TRUE(spin_until([this] { return window()->isActiveWindow(); }, 2000));
    overlay->back_button()->clearFocus();
    QKeyEvent tab(QEvent::KeyPress, Qt::Key_Tab, Qt::NoModifier);
    QApplication::sendEvent(window(), &tab);
    ASSERT_EQ(QApplication::focusWidget(), overlay->back_button());
    const int before = emergencies;
    QKeyEvent press(QEvent::KeyPress, c.key, Qt::NoModifier);
    QKeyEvent release(QEvent::KeyRelease, c.key, Qt::NoModifier);
    QApplication::sendEvent(overlay->back_button(), &press);
    QApplication::sendEvent(overlay->back_button(), &release);
    QCoreApplication::processEvents();
    EXPECT_EQ(emergencies, before + 1);
  }
}

TEST_F(CountdownOverlayTest, QuestionBoxIsAnsweredWithTheKeyboard) {
  struct Case {
    const char* name;
    Qt::Key key;
    QMessageBox::StandardButton answer;
  };
  for (const Case& c : {Case{"enter takes the default, yes", Qt::Key_Return, QMessageBox::Yes},
                        Case{"escape says no", Qt::Key_Escape, QMessageBox::No}}) {
    SCOPED_TRACE(c.name);
    const auto box = CountdownOverlay::make_message_box(
        {OverlayMessageBox::Kind::Question, root.get(), "Orvo Attendance", qs(overlay_text("en", "back_confirm"))});
    box->show();
    QCoreApplication::processEvents();
    QKeyEvent press(QEvent::KeyPress, c.key, Qt::NoModifier);
    QApplication::sendEvent(box.get(), &press);
    QCoreApplication::processEvents();
    EXPECT_EQ(box->standardButton(box->clickedButton()), c.answer);
    EXPECT_FALSE(box->isVisible());
  }
}

TEST_F(CountdownOverlayTest, WindowGoesWithTheRootAndIsBuiltAgainOnTheNextShow) {
  overlay->show(leave_record("en", false), 1800, "normal");
  QPointer<QWidget> first = window();
  root.reset();
  EXPECT_TRUE(first.isNull());
  EXPECT_EQ(window(), nullptr);
  EXPECT_FALSE(overlay->meant_visible());
  overlay->show(leave_record("en", false), 1800, "normal");
  ASSERT_NE(window(), nullptr);
  EXPECT_TRUE(window()->isVisible());
}

TEST_F(CountdownOverlayTest, WorksWithoutARoot) {
  CountdownOverlay rootless(nullptr);
  rootless.set_message_box_answerer([](const OverlayMessageBox& box) { return box.owner == nullptr; });
  EXPECT_TRUE(rootless.confirm_emergency("en"));
  rootless.show(leave_record("en", false), 10, "normal");
  EXPECT_TRUE(rootless.window()->isVisible());
  EXPECT_FALSE(rootless.confirm_emergency("en")) << "the overlay window owns the question once it exists";
}

}  // namespace
}  // namespace orvo
