#include "orvo_leave_back_support/shell/main_window.h"
#include "orvo_leave_back_support/shell/application_message_box.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QDir>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStyleFactory>
#include <QTextDocument>

#include <QFontMetrics>
#include <QImage>
#include <QScreen>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "orvo_leave_back_support/shell/logo_image.h"
#include "orvo_leave_back_support/shell/rgba_qimage.h"
#include "orvo_leave_back_support/shell/shell_test_app.h"
#include "orvo_v2_local/journal_records.h"
#include "orvo_v2_local/overlay/countdown_overlay.h"

namespace orvo {
namespace {

QApplication& app() {
  return test::shell_test_app();
}

MainWindow::FirstState first_state() {
  MainWindow::FirstState s;
  s.portal_origin = "https://portal.orvo-attendance.example";
  s.portal_host = "portal.orvo-attendance.example";
  s.version = "2.1.5";
  s.status_text = "Starting";
  s.account_text = "Waiting for authorization";
  s.device_text = "3f1c2a4e-9b7d-4c1e-8a55-0d9e6b7f1a22";
  s.countdown_text = "00:00:00";
  s.note_text = "Configured timer: 00:30:00";
  s.shutdown_button_text = "Start Auto Shutdown";
  return s;
}

QStringList label_texts(const QWidget& w) {
  QStringList out;
  for (auto* l : w.findChildren<QLabel*>()) out << l->text();
  return out;
}

TEST(MainWindow, BuildsEveryCardWithItsFixedTexts) {
  app();
  MainWindow window;
  window.setStyleSheet(MainWindow::_build_style());
  window._build_ui(first_state(), {});
  const auto texts = label_texts(window);
  for (const char* expected : {"CLOUD CONNECTION", "Account", "Device ID", "Portal", "AUTOMATIC AUTHORIZATION",
                               "MANUAL AUTO SHUTDOWN", "RECENT CONNECTION ACTIVITY", "Orvo", " Attendance",
                               "Secure connection to portal.orvo-attendance.example \u00b7 Version 2.1.5",
                               "Clicking X minimizes to tray. Use Close Application in the tray menu to fully exit."}) {
    EXPECT_TRUE(texts.contains(QString::fromUtf8(expected))) << expected;
  }
  EXPECT_EQ(window.connection_button->text(), "Authorize");
  EXPECT_EQ(window.reauthorize_button->text(), "Reauthorize Device");
  EXPECT_EQ(window.status_label->text(), "Starting");
  EXPECT_TRUE(window.log_text->isReadOnly());

  window.append_log_lines({"10:00:00  one", "10:00:01  two"});
  EXPECT_EQ(window.log_text->toPlainText(), "10:00:00  one\n10:00:01  two");
  EXPECT_TRUE(window.log_text->isReadOnly());
}

// Without a mouse every button is a Tab stop, and a screen reader says what
// each does, not only its label.
TEST(MainWindow, EveryButtonIsATabStopWithAnAccessibleDescription) {
  app();
  MainWindow window;
  window._build_ui(first_state(), {});
  const auto buttons = window.findChildren<QPushButton*>();
  ASSERT_GE(buttons.size(), 4);
  for (QPushButton* button : buttons) {
    SCOPED_TRACE(button->text().toStdString());
    EXPECT_TRUE(button->focusPolicy() & Qt::TabFocus);
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(button);
    ASSERT_NE(accessible, nullptr);
    EXPECT_EQ(accessible->text(QAccessible::Name), button->text());
    EXPECT_FALSE(accessible->text(QAccessible::Description).isEmpty());
  }
  EXPECT_FALSE(QAccessible::queryAccessibleInterface(window.log_text)->text(QAccessible::Name).isEmpty());
}

// A cloud can send an account name of megabytes at pairing; laying it out
// would hold the UI thread (and every countdown and Back) for minutes.
TEST(MainWindow, LongTextsAreElidedInTheLabels) {
  app();
  const std::string huge(200000, 'x');
  const std::string letters = std::string(119, 'a') + "\u00e9\u00e9\u00e9";  // the cut falls between two letters
  const QString cut = QString(120, QChar('x')) + QChar(0x2026);
  auto state = first_state();
  state.account_text = huge;
  state.device_text = huge;
  MainWindow window;
  window._build_ui(state, {});
  const auto texts = label_texts(window);
  EXPECT_EQ(texts.count(cut), 2);

  window.set_account(letters);
  window.set_device(std::string(120, 'd'));
  window.set_status(huge, "#22c55e");
  window.set_note(huge);
  window.set_countdown(huge);
  EXPECT_EQ(window.status_label->text(), cut);
  const auto after = label_texts(window);
  EXPECT_TRUE(after.contains(QString(119, QChar('a')) + QString::fromUtf8("\u00e9\u2026")));
  EXPECT_TRUE(after.contains(QString(120, QChar('d')))) << "a text of the limit is shown whole";
  EXPECT_EQ(after.count(cut), 3);
  for (const auto& text : after) EXPECT_LE(text.size(), 121);
}

TEST(MainWindow, ShippedHeaderLogoIsTheSymbolsOwnScaling) {
  app();
  // A symbol redrawn without its header logo made again would show an old
  // picture: orvo-artwork --header assets makes it again.
  const QImage shipped(MainWindow::_asset_path("orvo_attendance_header.png"));
  const QImage symbol(MainWindow::_asset_path("orvo_attendance.png"));
  ASSERT_FALSE(shipped.isNull()) << MainWindow::_asset_path("orvo_attendance_header.png").toStdString();
  ASSERT_FALSE(symbol.isNull());
  const RgbaImage expected = header_logo(rgba_from_qimage(symbol));
  const RgbaImage got = rgba_from_qimage(shipped);
  EXPECT_EQ(got.width, expected.width);
  EXPECT_EQ(got.height, expected.height);
  EXPECT_TRUE(got.pixels == expected.pixels);

  // And the window shows the very pixels it would have scaled itself.
  const auto scaled = MainWindow::_load_header_logo();
  const auto own = MainWindow::_load_symbol_photo();
  ASSERT_TRUE(scaled.has_value());
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(scaled->toImage(), own->toImage());
}

TEST(MainWindow, HeaderLogoFallsBackToScalingTheSymbol) {
  app();
  const auto own = MainWindow::_load_symbol_photo();
  ASSERT_TRUE(own.has_value());
  const QString too_large = QDir::temp().filePath("orvo-header-too-large.png");
  ASSERT_TRUE(QImage(200, 100, QImage::Format_RGBA8888).save(too_large, "PNG"));
  struct Case {
    const char* name;
    QString scaled_path;
  };
  for (const Case& c : {Case{"missing", QStringLiteral("/nonexistent/orvo_attendance_header.png")},
                        Case{"larger than the header", too_large}}) {
    SCOPED_TRACE(c.name);
    const auto logo = MainWindow::_load_header_logo(c.scaled_path);
    ASSERT_TRUE(logo.has_value());
    EXPECT_EQ(logo->toImage(), own->toImage());
  }
  QFile::remove(too_large);
  EXPECT_FALSE(MainWindow::_load_header_logo("/nonexistent/a.png", "/nonexistent/b.png").has_value());
}

TEST(MainWindow, LogoFromTheAssetsOrTheGoldWordInstead) {
  app();
  const auto logo = MainWindow::_load_symbol_photo();
  ASSERT_TRUE(logo.has_value()) << MainWindow::_asset_path("orvo_attendance.png").toStdString();
  EXPECT_TRUE(logo->width() == 96 || logo->height() == 82);
  EXPECT_LE(logo->width(), 96);
  EXPECT_LE(logo->height(), 82);

  EXPECT_FALSE(MainWindow::_load_symbol_photo(96, 82, "/nonexistent/orvo_attendance.png").has_value());
  const QString not_an_image = QDir::temp().filePath("orvo-not-a-png.png");
  {
    QFile f(not_an_image);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("not a picture");
  }
  EXPECT_FALSE(MainWindow::_load_symbol_photo(96, 82, not_an_image).has_value());
  QFile::remove(not_an_image);
}

TEST(MainWindow, CloseButtonAsksTheApplicationInsteadOfClosing) {
  app();
  MainWindow window;
  int asked = 0;
  MainWindow::Callbacks callbacks;
  callbacks.close_requested = [&] { ++asked; };
  window._build_ui(first_state(), callbacks);
  window.show();
  EXPECT_FALSE(window.close());
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(window.isVisible());
}

// Without a mouse the focused button is pressed with Space or with Enter (a
// push button outside a dialog takes Space alone), and only that button.
TEST(MainWindow, SpaceAndEnterPressTheFocusedButton) {
  app();
  struct Row {
    const char* name;
    const char* button;  // its text
    int key;
    Qt::KeyboardModifiers modifiers;
    const char* pressed;  // the callback that must run, "" for none
  };
  const std::vector<Row> rows = {
      {"Enter on Open Portal", "Open Portal", Qt::Key_Return, Qt::NoModifier, "open_portal"},
      {"keypad Enter on Authorize", "Authorize", Qt::Key_Enter, Qt::KeypadModifier, "connection_button"},
      {"Space on Reauthorize", "Reauthorize Device", Qt::Key_Space, Qt::NoModifier, "reauthorize"},
      {"Enter on the timer button", "Start Auto Shutdown", Qt::Key_Return, Qt::NoModifier, "shutdown_button"},
      {"Space on the timer button", "Start Auto Shutdown", Qt::Key_Space, Qt::NoModifier, "shutdown_button"},
      {"Ctrl+Enter is not a press", "Authorize", Qt::Key_Return, Qt::ControlModifier, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    MainWindow window;
    std::vector<std::string> pressed;
    MainWindow::Callbacks callbacks;
    callbacks.open_portal = [&] { pressed.push_back("open_portal"); };
    callbacks.connection_button = [&] { pressed.push_back("connection_button"); };
    callbacks.reauthorize = [&] { pressed.push_back("reauthorize"); };
    callbacks.shutdown_button = [&] { pressed.push_back("shutdown_button"); };
    window._build_ui(first_state(), callbacks);
    window.show();
    window.activateWindow();
    QPushButton* target = nullptr;
    for (QPushButton* button : window.findChildren<QPushButton*>()) {
      if (button->text() == row.button) target = button;
    }
    ASSERT_NE(target, nullptr);
    target->setFocus(Qt::TabFocusReason);
    ASSERT_EQ(window.focusWidget(), target);
    // Delivered to the focused widget as the keyboard's events are; what it
    // leaves unhandled goes on to its parents.
    QKeyEvent press(QEvent::KeyPress, row.key, row.modifiers);
    QKeyEvent release(QEvent::KeyRelease, row.key, row.modifiers);
    QApplication::sendEvent(target, &press);
    QApplication::sendEvent(target, &release);
    const std::vector<std::string> expected =
        *row.pressed ? std::vector<std::string>{row.pressed} : std::vector<std::string>{};
    EXPECT_EQ(pressed, expected);
  }
}

QString screenshot_folder() {
  const char* dir = std::getenv("ORVO_SCREENSHOT_DIR");
  const QString folder = dir ? QString::fromLocal8Bit(dir) : QStringLiteral(ORVO_SCREENSHOT_ROOT);
  QDir().mkpath(folder);
  return folder;
}

// Writes the window at its first size for a person to look at.
TEST(MainWindow, Screenshot) {
  app();
  MainWindow window;
  window.setStyleSheet(MainWindow::_build_style());
  window._build_ui(first_state(), {});
  window.set_status("Online", "#22c55e");
  window.append_log_lines(
      {"14:03:27  Orvo Attendance v2.1.5 started. Portal is fixed to "
       "https://portal.orvo-attendance.example.",
       "14:03:28  WebSocket connected."});
  window.show();
  QApplication::processEvents();
  EXPECT_EQ(window.width(), 790);
  EXPECT_GE(window.height(), 720);
  // The log shows its 12 lines at first, unless the screen has no room for
  // them; the window then fills the room there is.
  const int margin = static_cast<int>(window.log_text->document()->documentMargin());
  const int shown =
      (window.log_text->viewport()->height() - 2 * margin) / QFontMetrics(window.log_text->font()).lineSpacing();
  const int room = window.screen()->availableGeometry().height() - 40;
  if (shown < MainWindow::kLogFirstLines) {
    EXPECT_EQ(window.height(), room) << shown << " lines shown";
  } else {
    EXPECT_EQ(shown, MainWindow::kLogFirstLines);
  }
  EXPECT_TRUE(window.grab().save(screenshot_folder() + "/main_window.png"));
}

// How many pixels of the picture have one of the window's own dark colours.
int dark_window_pixels(const QImage& picture) {
  const std::vector<QRgb> dark = {qRgb(0x07, 0x13, 0x22), qRgb(0x0d, 0x1b, 0x2e), qRgb(0x08, 0x14, 0x26)};
  int count = 0;
  for (int y = 0; y < picture.height(); ++y) {
    for (int x = 0; x < picture.width(); ++x) {
      const QRgb pixel = picture.pixel(x, y) | 0xff000000u;
      count += std::count(dark.begin(), dark.end(), pixel) > 0 ? 1 : 0;
    }
  }
  return count;
}

// Every message box of the program, owned as the program owns it (the Back
// confirmation by the countdown window, the "Back saved" box by the main
// window): the window's dark style stays out of them.
TEST(MainWindow, MessageBoxesItOwnsKeepTheSystemsLook) {
  app();
  MainWindow window;
  window.setStyleSheet(MainWindow::_build_style());
  window._build_ui(first_state(), {});
  window.show();
  CountdownOverlay overlay(&window);
  TimerRecord leave;
  leave.state = TimerState::Active;
  leave.session_id = "session-1";
  leave.language = "en";
  leave.cloud_confirmed = true;
  overlay.show(leave, 1800, "normal");
  std::vector<OverlayMessageBox> asked;
  overlay.set_message_box_answerer([&](const OverlayMessageBox& request) {
    asked.push_back(request);
    return false;
  });
  overlay.confirm_emergency("en");
  overlay.notify_back_saved("en");
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].owner, overlay.window());
  EXPECT_EQ(asked[1].owner, &window);

  const std::vector<QString> names = {"message_box-back_confirm.png", "message_box-back_saved.png"};
  for (std::size_t i = 0; i < asked.size(); ++i) {
    SCOPED_TRACE(names[i].toStdString());
    auto box = CountdownOverlay::make_message_box(asked[i]);
    box->show();
    QApplication::processEvents();
    const QImage picture = box->grab().toImage();
    EXPECT_TRUE(picture.save(screenshot_folder() + "/" + names[i]));
    EXPECT_EQ(dark_window_pixels(picture), 0);
    box->hide();
  }

  // The application's own boxes, owned by the window as the program owns them.
  struct Row {
    const char* file;
    QMessageBox::Icon icon;
    std::string text;
    QMessageBox::StandardButtons buttons;
  };
  const QMessageBox::StandardButtons yes_no = QMessageBox::Yes | QMessageBox::No;
  const std::vector<Row> rows = {
      {"message_box-close_refused.png", QMessageBox::Warning,
       "Orvo Attendance cannot close while Leave or automatic shutdown is active. Use Emergency Back + Cancel "
       "Shutdown first.",
       QMessageBox::Ok},
      {"message_box-close_question.png", QMessageBox::Question,
       "Fully close Orvo Attendance? Leave / Back safety will be unavailable until it is opened again.", yes_no},
      {"message_box-manual_timer_cancel.png", QMessageBox::Question, "Cancel the manual Windows auto-shutdown timer?",
       yes_no},
      {"message_box-reauthorize.png", QMessageBox::Question,
       "Reauthorize this Windows device?\n\nAttendance records and any active shutdown timer will be preserved. The "
       "employee portal will open to approve a fresh device token.",
       yes_no},
      {"message_box-update_required.png", QMessageBox::Warning,
       "Orvo Attendance v2.1.5 is outdated.\n\nInstall v9.0.0 before using attendance. The download page will open "
       "now.",
       QMessageBox::Ok},
      {"message_box-manual_timer_started.png", QMessageBox::Information,
       "Windows shutdown timer started for 1800 seconds.\n\nThis emergency action only changes the Windows timer. It "
       "does NOT record Back in attendance. Return to the portal and press Back until it says \u201cBack confirmed by "
       "D1\u201d.",
       QMessageBox::Ok},
      {"message_box-manual_timer_failed.png", QMessageBox::Critical,
       "Windows already had a shutdown scheduled and it could not be safely replaced. Access is denied.",
       QMessageBox::Ok},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.file);
    auto box = make_application_box(&window, row.icon, row.text, row.buttons);
    EXPECT_EQ(box->parentWidget(), &window);
    EXPECT_EQ(box->windowTitle(), "Orvo Attendance");
    box->show();
    QApplication::processEvents();
    const QImage picture = box->grab().toImage();
    EXPECT_TRUE(picture.save(screenshot_folder() + "/" + row.file));
    EXPECT_EQ(dark_window_pixels(picture), 0);
    box->hide();
  }
}

}  // namespace
}  // namespace orvo
