#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QString>
#include <memory>

#include "support/qt_platform.h"

namespace orvo::testing {

// Creates the QApplication before the first test and destroys it after the
// last, for test programs that use gmock_main. Including this header
// registers it, once per program however many files include it.
class QtApplicationEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    static int argc = 1;
    static char name[] = "orvo-overlay-test";
    static char* argv[] = {name, nullptr};
    test::use_offscreen_platform_without_display();
    app_ = std::make_unique<QApplication>(argc, argv);
    standard_handler() = qInstallMessageHandler(&QtApplicationEnvironment::filter_messages);
  }

  void TearDown() override {
    qInstallMessageHandler(standard_handler());
    app_.reset();
  }

 private:
  static QtMessageHandler& standard_handler() {
    static QtMessageHandler handler = nullptr;
    return handler;
  }

  // The offscreen platform cannot raise a window and says so at every show.
  static void filter_messages(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (message == QLatin1String("This plugin does not support raise()")) return;
    if (standard_handler()) standard_handler()(type, context, message);
  }

  std::unique_ptr<QApplication> app_;
};

inline ::testing::Environment* const qt_application_environment =
    ::testing::AddGlobalTestEnvironment(new QtApplicationEnvironment);

}  // namespace orvo::testing
