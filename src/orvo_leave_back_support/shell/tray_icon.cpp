#include "orvo_leave_back_support/shell/tray_icon.h"

#include <QAction>
#include <QFileInfo>
#include <QMenu>
#include <QPixmap>
#include <QSystemTrayIcon>

#include <stdexcept>

#include "orvo_leave_back_support/shell/desktop_notification.h"
#include "orvo_leave_back_support/shell/logo_image.h"
#include "orvo_leave_back_support/shell/main_window.h"
#include "orvo_leave_back_support/shell/rgba_qimage.h"

namespace orvo {

namespace {

constexpr int MAX_TRAY_IMAGE = 256;
// What the artwork tool draws of each state: the sizes of Windows' tray at
// 100 %, 150 % and 200 %, and a large one for desktops that scale up.
constexpr int STATE_ICON_SIZES[] = {16, 24, 32, 48};

bool condition(const std::function<bool()>& test) {
  if (!test) return true;
  try {
    return test();
  } catch (...) {
    // A condition that cannot be read (a journal read that failed) leaves
    // the entry as it was asked for at its most cautious: hidden or greyed.
    return false;
  }
}

}  // namespace

QImage load_tray_image(const QString& path) {
  const QImage source = read_png_image(path);
  if (source.isNull()) {
    throw std::runtime_error(QFileInfo::exists(path) ? "cannot read the image " + path.toStdString()
                                                     : "image not found: " + path.toStdString());
  }
  return qimage_from_rgba(fit_within(rgba_from_qimage(source), MAX_TRAY_IMAGE, MAX_TRAY_IMAGE));
}

QIcon load_state_icon(TrayState state) {
  QIcon icon;
  for (int size : STATE_ICON_SIZES) {
    const QString file = QStringLiteral("tray/%1_%2.png").arg(QString::fromUtf8(tray_icon_stem(state))).arg(size);
    const QImage picture = read_png_image(MainWindow::_asset_path(file));
    if (!picture.isNull()) icon.addPixmap(QPixmap::fromImage(picture));
  }
  return icon;
}

TrayIcon::TrayIcon(const std::string& name, const QImage& image, const std::string& title, TrayMenu menu,
                   QObject* parent)
    : QObject(parent), title_(title), fallback_(QPixmap::fromImage(image)) {
  setObjectName(QString::fromStdString(name));
  for (TrayState state : ALL_TRAY_STATES) {
    QIcon icon = load_state_icon(state);
    icons_[state] = icon.isNull() ? fallback_ : icon;
  }
  menu_ = std::make_unique<QMenu>();
  menu_->setObjectName(QString::fromStdString(name) + "Menu");
  // The conditions are read when the user opens the menu, not only when it was last given.
  connect(menu_.get(), &QMenu::aboutToShow, this, [this] { apply_conditions(); });
  icon_ = std::make_unique<QSystemTrayIcon>(icons_[state_]);
  icon_->setObjectName(QString::fromStdString(name));
  icon_->setToolTip(QString::fromStdString(tray_tooltip(state_)));
  icon_->setContextMenu(menu_.get());
  connect(icon_.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) activate_default();
  });
  update_menu(std::move(menu));
  icon_->show();
}

TrayIcon::~TrayIcon() {
  stop();
}

void TrayIcon::update_menu(TrayMenu menu) {
  if (stopped_) return;
  bool same_shape = menu.size() == items_.size();
  for (std::size_t i = 0; same_shape && i < menu.size(); ++i) {
    same_shape = menu[i].separator_before == items_[i].separator_before;
  }
  items_ = std::move(menu);
  if (!same_shape) {
    menu_->clear();
    actions_.clear();
    separators_.clear();
    for (std::size_t i = 0; i < items_.size(); ++i) {
      if (items_[i].separator_before) separators_.push_back(menu_->addSeparator());
      QAction* action = menu_->addAction(QString());
      // The entry is looked up when chosen: a menu given meanwhile has its own action.
      connect(action, &QAction::triggered, this, [this, i] {
        if (i < items_.size() && items_[i].action) items_[i].action();
      });
      actions_.push_back(action);
    }
  }
  for (std::size_t i = 0; i < items_.size(); ++i) {
    actions_[i]->setText(QString::fromStdString(items_[i].text));
    QFont font = actions_[i]->font();
    font.setBold(items_[i].is_default);
    actions_[i]->setFont(font);
  }
  apply_conditions();
}

void TrayIcon::apply_conditions() {
  for (std::size_t i = 0; i < items_.size() && i < actions_.size(); ++i) {
    actions_[i]->setVisible(condition(items_[i].shown));
    actions_[i]->setEnabled(condition(items_[i].enabled));
  }
}

void TrayIcon::activate_default() {
  for (std::size_t i = 0; i < items_.size(); ++i) {
    if (!items_[i].is_default) continue;
    if (items_[i].action && condition(items_[i].shown) && condition(items_[i].enabled)) items_[i].action();
    return;
  }
}

void TrayIcon::set_state(TrayState state) {
  if (stopped_ || state == state_) return;
  state_ = state;
  icon_->setIcon(icons_[state]);
  icon_->setToolTip(QString::fromStdString(tray_tooltip(state)));
}

void TrayIcon::notify(const std::string& title, const std::string& text) {
  if (stopped_) return;
  if (send_desktop_notification(title_, title, text)) return;
  icon_->showMessage(QString::fromStdString(title), QString::fromStdString(text), icons_[state_]);
}

void TrayIcon::stop() {
  if (stopped_) return;
  stopped_ = true;
  if (icon_) {
    icon_->hide();
    icon_->setContextMenu(nullptr);
  }
  if (menu_) menu_->hide();
}

}  // namespace orvo
