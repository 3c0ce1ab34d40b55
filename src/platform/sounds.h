#pragma once

#include <memory>

namespace orvo::platform {

// The two warning sounds of the countdown. On Windows they are MessageBeep
// (exclamation) and Beep; elsewhere they play nothing. Failures are swallowed:
// a sound never stops the caller.
class Sounds {
 public:
  virtual ~Sounds() = default;
  virtual void exclamation() = 0;
  // Blocks for the tone's duration where the system plays it.
  virtual void tone(unsigned frequency_hz, unsigned duration_ms) = 0;
};

std::shared_ptr<Sounds> system_sounds();

}  // namespace orvo::platform
