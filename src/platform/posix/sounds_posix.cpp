#include "platform/sounds.h"

namespace orvo::platform {
namespace {

// This desktop has no counterpart of the Windows warning sounds we rely on:
// the countdown stays silent here rather than guessing at a sound server.
class SilentSounds final : public Sounds {
 public:
  void exclamation() override {}
  void tone(unsigned, unsigned) override {}
};

}  // namespace

std::shared_ptr<Sounds> system_sounds() {
  // Never destroyed: threads still running while the process exits use it.
  static const auto& sounds = *new std::shared_ptr<Sounds>(std::make_shared<SilentSounds>());
  return sounds;
}

}  // namespace orvo::platform
