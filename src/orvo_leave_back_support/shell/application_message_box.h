#pragma once

// The application's own message boxes (questions, warnings, results), owned
// by its main window. One maker, so that what the program shows and what the
// look tests render are the same box.

#include <QMessageBox>
#include <memory>
#include <string>

class QWidget;

namespace orvo {

std::unique_ptr<QMessageBox> make_application_box(QWidget* owner, QMessageBox::Icon icon, const std::string& text,
                                                  QMessageBox::StandardButtons buttons = QMessageBox::Ok);

// Shows the box modally and returns the button pressed; NoButton when it was
// closed without one or its owner went away while it was open.
QMessageBox::StandardButton run_application_box(QWidget* owner, QMessageBox::Icon icon, const std::string& text,
                                                QMessageBox::StandardButtons buttons = QMessageBox::Ok);

}  // namespace orvo
