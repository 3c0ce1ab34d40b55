#pragma once

#include <QApplication>
#include <QStyleFactory>

namespace orvo::test {

// The one QApplication of a shell test program, made at first use with the
// style the product selects.
inline QApplication& shell_test_app() {
  static int argc = 1;
  static char name[] = "shell_tests";
  static char* argv[] = {name, nullptr};
  static QApplication* instance = [] {
    auto* app = new QApplication(argc, argv);
    QApplication::setStyle(QStyleFactory::create("Fusion"));
    return app;
  }();
  return *instance;
}

}  // namespace orvo::test
