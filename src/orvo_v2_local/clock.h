#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace orvo {

// Wall-clock time in seconds since the Unix epoch. The journal and the safety
// controller read the time only through this, so tests can move time instead
// of sleeping through real intervals.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual double now() const = 0;
};

class SystemClock final : public Clock {
 public:
  double now() const override {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
  }
};

inline std::shared_ptr<const Clock> system_clock() {
  // Never destroyed: threads still running while the process exits read it.
  static const auto& clock = *new std::shared_ptr<const Clock>(std::make_shared<const SystemClock>());
  return clock;
}

}  // namespace orvo
