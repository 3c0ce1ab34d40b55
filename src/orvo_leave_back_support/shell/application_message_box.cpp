#include "orvo_leave_back_support/shell/application_message_box.h"

#include <QAbstractButton>
#include <QPointer>

#include "orvo_leave_back_support/app_constants.h"

namespace orvo {

std::unique_ptr<QMessageBox> make_application_box(QWidget* owner, QMessageBox::Icon icon, const std::string& text,
                                                  QMessageBox::StandardButtons buttons) {
  return std::make_unique<QMessageBox>(icon, QString::fromUtf8(APP_NAME), QString::fromStdString(text), buttons, owner);
}

QMessageBox::StandardButton run_application_box(QWidget* owner, QMessageBox::Icon icon, const std::string& text,
                                                QMessageBox::StandardButtons buttons) {
  // Not owned here alone: the main window deletes its children should it go
  // while the box is open (a takeover), and the box must not be freed twice.
  QPointer<QMessageBox> box = make_application_box(owner, icon, text, buttons).release();
  box->exec();
  if (!box) return QMessageBox::NoButton;
  const QMessageBox::StandardButton answer = box->standardButton(box->clickedButton());
  delete box;
  return answer;
}

}  // namespace orvo
