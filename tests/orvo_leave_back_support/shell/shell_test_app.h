#pragma once

#include <QApplication>
#include <QStyleFactory>

#include "support/qt_platform.h"

namespace orvo::test {

// The one QApplication of a shell test program, made at first use with the
// style the product selects.
inline QApplication& shell_test_app() {
  static int argc = 1;
  static char name[] = "shell_tests";
  static char* argv[] = {name, nullptr};
  static QApplication* instance = [] {
    use_offscreen_platform_without_display();
    auto* app = new QApplication(argc, argv);
    QApplication::setStyle(QStyleFactory::create("Fusion"));
    return app;
  }();
  return *instance;
}

}  // namespace orvo::test
