// The reference the desktop program is measured against: an empty Qt 6
// window with the program's title, shown at once. scripts/bench-startup.sh
// times it to the window shown and measures its idle CPU, wake-ups and
// resident memory beside the program's.

#include <QApplication>
#include <QWidget>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QWidget window;
  window.setWindowTitle(argc > 1 ? QString::fromUtf8(argv[1]) : QStringLiteral("Empty reference window"));
  window.resize(480, 360);
  window.show();
  return app.exec();
}
