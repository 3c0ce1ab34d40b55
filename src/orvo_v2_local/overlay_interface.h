#pragma once

#include <functional>
#include <string>

#include "orvo_v2_local/journal_records.h"

namespace orvo {

// What the safety controller needs of the countdown overlay. The Qt overlay
// implements it; the controller reaches it only through UI-thread posts
// (show, hide, notify_back_saved) or on the UI thread itself
// (confirm_emergency), and never includes a Qt header.
class OverlayInterface {
 public:
  virtual ~OverlayInterface() = default;

  // The controller hands in its Emergency Back handler once, at construction.
  virtual void set_emergency_callback(std::function<void()> callback) = 0;

  // phase: "normal", "verify" or "final".
  virtual void show(const TimerRecord& timer, long long remaining_seconds, const std::string& phase) = 0;
  virtual void hide() = 0;
  virtual bool confirm_emergency(const std::string& language = "en") = 0;
  virtual void notify_back_saved(const std::string& language = "en") = 0;
};

// Queue a closure for the UI event loop's next turn. A post made after the
// window is gone does nothing.
using UiPost = std::function<void(std::function<void()>)>;

}  // namespace orvo
