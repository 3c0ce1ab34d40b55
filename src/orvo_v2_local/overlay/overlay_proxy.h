#pragma once

#include <QPointer>

#include "orvo_v2_local/overlay/countdown_overlay.h"
#include "orvo_v2_local/overlay_interface.h"

namespace orvo {

// What the safety controller holds of the overlay widget. The controller and
// its detached thread may outlive the window, and the widget must not: they
// share this proxy instead, whose link to the widget Qt clears on the UI
// thread when the widget is destroyed. From then on every call does nothing
// and the Emergency Back question is answered "no". Like the overlay, it is
// called on the UI thread only; it may be released on any thread.
class OverlayProxy final : public OverlayInterface {
 public:
  explicit OverlayProxy(CountdownOverlay* overlay) : overlay_(overlay) {}

  void set_emergency_callback(std::function<void()> callback) override {
    if (overlay_) overlay_->set_emergency_callback(std::move(callback));
  }
  void show(const TimerRecord& timer, long long remaining_seconds, const std::string& phase) override {
    if (overlay_) overlay_->show(timer, remaining_seconds, phase);
  }
  void hide() override {
    if (overlay_) overlay_->hide();
  }
  bool confirm_emergency(const std::string& language = "en") override {
    return overlay_ && overlay_->confirm_emergency(language);
  }
  void notify_back_saved(const std::string& language = "en") override {
    if (overlay_) overlay_->notify_back_saved(language);
  }

 private:
  QPointer<CountdownOverlay> overlay_;
};

}  // namespace orvo
