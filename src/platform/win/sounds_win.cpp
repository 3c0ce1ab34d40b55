#include "platform/sounds.h"

#include <windows.h>

namespace orvo::platform {
namespace {

class WindowsSounds final : public Sounds {
 public:
  // Both calls report failure through their result only (no sound device, a
  // frequency outside 37..32767 Hz); a sound never stops the caller.
  void exclamation() override { MessageBeep(MB_ICONEXCLAMATION); }
  void tone(unsigned frequency_hz, unsigned duration_ms) override { Beep(frequency_hz, duration_ms); }
};

}  // namespace

std::shared_ptr<Sounds> system_sounds() {
  // Never destroyed: threads still running while the process exits use it.
  static const auto& sounds = *new std::shared_ptr<Sounds>(std::make_shared<WindowsSounds>());
  return sounds;
}

}  // namespace orvo::platform
