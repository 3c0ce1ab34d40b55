#pragma once

#include <functional>
#include <string>

#include "orvo_v2_local/overlay_interface.h"

namespace orvo::test {

// An overlay that shows nothing and declines the Emergency Back question, for
// runs that only care about the journal and the controller.
class SilentOverlay final : public OverlayInterface {
 public:
  void set_emergency_callback(std::function<void()>) override {}
  void show(const TimerRecord&, long long, const std::string&) override {}
  void hide() override {}
  bool confirm_emergency(const std::string&) override { return false; }
  void notify_back_saved(const std::string&) override {}
};

}  // namespace orvo::test
