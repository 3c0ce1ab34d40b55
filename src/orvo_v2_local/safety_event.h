#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace orvo {

// A manual-reset event with timed waits: set() releases every waiter and stays
// set until clear().
class SafetyEvent {
 public:
  void set() {
    {
      std::lock_guard lock(mutex_);
      set_ = true;
    }
    cv_.notify_all();
  }

  void clear() {
    std::lock_guard lock(mutex_);
    set_ = false;
  }

  bool is_set() const {
    std::lock_guard lock(mutex_);
    return set_;
  }

  // True when the event was set within the time (or already was).
  bool wait_for(double seconds) {
    std::unique_lock lock(mutex_);
    if (seconds <= 0) return set_;
    return cv_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return set_; });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool set_ = false;
};

}  // namespace orvo
