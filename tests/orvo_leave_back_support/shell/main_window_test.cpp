#include "orvo_leave_back_support/shell/main_window.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStyleFactory>

#include <cstdlib>
#include "orvo_leave_back_support/shell/shell_test_app.h"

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
  const char* dir = std::getenv("ORVO_SCREENSHOT_DIR");
  const QString folder = dir ? QString::fromLocal8Bit(dir) : QStringLiteral(ORVO_SCREENSHOT_ROOT);
  QDir().mkpath(folder);
  EXPECT_EQ(window.size(), QSize(790, 720));
  EXPECT_TRUE(window.grab().save(folder + "/main_window.png"));
}

}  // namespace
}  // namespace orvo
