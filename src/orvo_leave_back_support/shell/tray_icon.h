#pragma once

#include <QIcon>
#include <QImage>
#include <QObject>
#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "orvo_leave_back_support/shell/tray_state.h"

class QAction;
class QMenu;
class QSystemTrayIcon;

namespace orvo {

// One entry of the tray menu. The conditions are asked again each time the
// menu is shown or given anew, never only when the entry is made.
struct TrayMenuItem {
  std::string text;
  std::function<void()> action;
  std::function<bool()> shown;    // empty: always shown
  std::function<bool()> enabled;  // empty: always enabled
  bool is_default = false;        // what a click on the icon itself does
  bool separator_before = false;
};
using TrayMenu = std::vector<TrayMenuItem>;

// The tray image: the PNG whole, fitted into 256 x 256 (Lanczos, aspect kept,
// an image that fits left as it is). Throws std::runtime_error naming the
// file when it cannot be read.
QImage load_tray_image(const QString& path);

// The pictures of one state, every size the artwork tool drew
// ("tray/{stem}_{size}.png" in the asset folder); empty when none is there.
QIcon load_state_icon(TrayState state);

// The application's icon in the notification area, with its menu and its
// notifications. Lives on the UI thread, as every Qt widget does.
class TrayIcon : public QObject {
  Q_OBJECT

 public:
  // Shows the icon at once. `image` stands in for any state whose pictures
  // are missing.
  TrayIcon(const std::string& name, const QImage& image, const std::string& title, TrayMenu menu,
           QObject* parent = nullptr);
  ~TrayIcon() override;

  // Takes a new menu. An open menu stays open: its entries change in place.
  void update_menu(TrayMenu menu);
  void set_state(TrayState state);
  TrayState state() const { return state_; }
  // The desktop's notification service where there is one, else the tray's own balloon.
  void notify(const std::string& title, const std::string& text);
  // Removes the icon from the notification area; it cannot come back.
  void stop();

  // Runs the default entry, as a click on the icon does.
  void activate_default();

  QSystemTrayIcon* system_tray_icon() const { return icon_.get(); }
  QMenu* menu() const { return menu_.get(); }

 private:
  void apply_conditions();

  std::string title_;
  std::unique_ptr<QMenu> menu_;
  std::unique_ptr<QSystemTrayIcon> icon_;
  std::vector<QAction*> actions_;
  std::vector<QAction*> separators_;
  TrayMenu items_;
  QIcon fallback_;
  std::map<TrayState, QIcon> icons_;
  TrayState state_ = TrayState::offline;
  bool stopped_ = false;
};

}  // namespace orvo
