#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "orvo_leave_back_support/shutdown/shutdown_types.h"

namespace orvo::test {

// A recording shutdown runner. `script` answers each run (default: exit 0,
// no output).
class FakeShutdown {
 public:
  using Args = std::vector<std::string>;
  std::function<ShutdownRunResult(const Args&)> script;

  RunShutdown runner() {
    return [this](const Args& args) {
      {
        std::lock_guard lock(mutex_);
        runs_.push_back(args);
      }
      return script ? script(args) : ShutdownRunResult{};
    };
  }

  std::vector<Args> runs() const {
    std::lock_guard lock(mutex_);
    return runs_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    runs_.clear();
  }
  // "/a" for an abort, "/s {N}" for an arming, in order.
  std::vector<std::string> summary() const {
    std::vector<std::string> out;
    for (const Args& a : runs()) {
      if (a.size() >= 2 && a[1] == "/a")
        out.push_back("/a");
      else if (a.size() >= 4 && a[1] == "/s")
        out.push_back("/s " + a[3]);
      else
        out.push_back("?");
    }
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Args> runs_;
};

}  // namespace orvo::test
