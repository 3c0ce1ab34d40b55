#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/sounds.h"

namespace orvo::test {

// Records "exclamation" and "tone:{hz}:{ms}" in order.
class FakeSounds final : public platform::Sounds {
 public:
  void exclamation() override { add("exclamation"); }
  void tone(unsigned hz, unsigned ms) override { add("tone:" + std::to_string(hz) + ":" + std::to_string(ms)); }
  std::vector<std::string> played() const {
    std::lock_guard lock(mutex_);
    return played_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    played_.clear();
  }

 private:
  void add(std::string s) {
    std::lock_guard lock(mutex_);
    played_.push_back(std::move(s));
  }
  mutable std::mutex mutex_;
  std::vector<std::string> played_;
};

}  // namespace orvo::test
