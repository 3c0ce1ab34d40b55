#pragma once

#include <atomic>

#include "orvo_v2_local/clock.h"

namespace orvo::test {

// A wall clock that moves only when the test moves it.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(double start = 1'780'000'000.0) : now_(start) {}
  double now() const override { return now_.load(); }
  void set(double instant) { now_.store(instant); }
  void advance(double seconds) { now_.store(now_.load() + seconds); }

 private:
  std::atomic<double> now_;
};

}  // namespace orvo::test
