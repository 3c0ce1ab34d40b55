#pragma once

#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>

#include "orvo_v2_local/overlay_interface.h"

class QLabel;
class QMessageBox;
class QPushButton;

namespace orvo {

// A modal box the overlay wants answered.
struct OverlayMessageBox {
  enum class Kind { Question, Information };
  Kind kind = Kind::Information;
  QWidget* owner = nullptr;  // may be null
  QString title;
  QString text;
};

// Answers a modal box: true for "yes" (an information box's answer is not used).
using OverlayMessageBoxAnswerer = std::function<bool(const OverlayMessageBox&)>;

// The protected countdown window of a Leave: borderless, always on top, a tool
// window, 560x300 at 80,80. It ignores close requests and Alt+F4, comes back
// 100 ms after something else unmapped it, and is dragged from any point.
// Every operation runs on the UI thread.
class CountdownOverlay : public QObject, public OverlayInterface {
  Q_OBJECT

 public:
  static constexpr int kWidth = 560;
  static constexpr int kHeight = 300;
  static constexpr int kX = 80;
  static constexpr int kY = 80;
  static constexpr int kRestoreDelayMs = 100;

  // root: the application's root window (may be null); it owns the modal
  // boxes. The overlay window is a top-level of its own, so that minimising
  // or hiding the root never takes the overlay with it; it goes with the root.
  explicit CountdownOverlay(QWidget* root);
  ~CountdownOverlay() override;

  void set_emergency_callback(std::function<void()> callback) override;
  void show(const TimerRecord& timer, long long remaining_seconds, const std::string& phase) override;
  void hide() override;
  bool confirm_emergency(const std::string& language = "en") override;
  void notify_back_saved(const std::string& language = "en") override;

  // Replaces the person who answers the modal boxes (tests); an empty
  // function brings back the real boxes.
  void set_message_box_answerer(OverlayMessageBoxAnswerer answerer);

  // The box as it is shown to a person, not yet executed.
  static std::unique_ptr<QMessageBox> make_message_box(const OverlayMessageBox& request);

  // The installed families that stand in for "Segoe UI" and "Consolas".
  static QString sans_family();
  static QString mono_family();

  // The window and its elements, null until the first show.
  QWidget* window() const { return _window; }
  QLabel* title_label() const { return _title; }
  QLabel* timer_label() const { return _timer; }
  QLabel* message_label() const { return _message; }
  QLabel* sync_label() const { return _sync; }
  QPushButton* back_button() const { return _button; }
  // The accent colour now on the title patch and the border, "#rrggbb".
  const QString& accent() const { return _accent; }
  bool meant_visible() const { return _visible; }
  // Someone else unmapped the window and its restore is due (the timer runs).
  bool restore_pending() const { return _restore_timer.isActive(); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void _create_window();
  void _force_visible();
  void _restore();
  bool _drag_event(QObject* watched, QEvent* event);
  bool _ask(OverlayMessageBox::Kind kind, QWidget* owner, const std::string& text);

  QPointer<QWidget> _root;
  std::function<void()> _emergency_callback;
  OverlayMessageBoxAnswerer _answerer;

  QPointer<QWidget> _window;
  QLabel* _title = nullptr;
  QLabel* _timer = nullptr;
  QLabel* _message = nullptr;
  QLabel* _sync = nullptr;
  QPushButton* _button = nullptr;
  QString _accent;
  QString _timer_colour;

  int _drag_x = 0;
  int _drag_y = 0;
  QPoint _drag_start;
  bool _dragging = false;  // the primary button went down on the window
  bool _dragged = false;   // and the pointer has since moved beyond a click
  bool _visible = false;
  QTimer _restore_timer;
};

}  // namespace orvo
