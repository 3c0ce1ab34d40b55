#pragma once

// A start line for threads that must begin together: each arrive_and_wait()
// blocks until as many threads as the count have arrived. It does what
// std::latch does, on a mutex and a condition variable: MinGW's libstdc++
// builds std::latch on its atomic wait, which can lose the last wake-up, and
// under Wine on two busy cores every thread then waited for good.

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace orvo::test {

class StartLine {
 public:
  explicit StartLine(std::ptrdiff_t count) : remaining_(count) {}
  StartLine(const StartLine&) = delete;
  StartLine& operator=(const StartLine&) = delete;

  void arrive_and_wait() {
    std::unique_lock lock(mutex_);
    if (--remaining_ <= 0) {
      everyone_.notify_all();
      return;
    }
    everyone_.wait(lock, [this] { return remaining_ <= 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable everyone_;
  std::ptrdiff_t remaining_;
};

}  // namespace orvo::test
