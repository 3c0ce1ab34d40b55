#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "orvo_v2_local/overlay_interface.h"

namespace orvo::test {

// Records every overlay call in order; answers the Emergency Back question
// with `confirm_answer`.
class FakeOverlay final : public OverlayInterface {
 public:
  struct Event {
    std::string kind;   // "show", "hide", "confirm", "notify"
    std::string phase;  // show only
    long long remaining = 0;
    TimerRecord timer;
    std::string language;
  };

  void set_emergency_callback(std::function<void()> callback) override { emergency = std::move(callback); }
  void show(const TimerRecord& timer, long long remaining_seconds, const std::string& phase) override {
    add({"show", phase, remaining_seconds, timer, timer.language});
  }
  void hide() override { add({"hide", "", 0, {}, ""}); }
  bool confirm_emergency(const std::string& language) override {
    add({"confirm", "", 0, {}, language});
    if (during_confirm) during_confirm();
    return confirm_answer;
  }
  void notify_back_saved(const std::string& language) override { add({"notify", "", 0, {}, language}); }

  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }
  // The kinds in order, e.g. {"show", "hide"}.
  std::vector<std::string> kinds() const {
    std::vector<std::string> out;
    for (const Event& e : events()) out.push_back(e.kind);
    return out;
  }
  const Event* last(const std::string& kind) const {
    std::lock_guard lock(mutex_);
    for (auto it = events_.rbegin(); it != events_.rend(); ++it) {
      if (it->kind == kind) {
        last_copy_ = *it;
        return &last_copy_;
      }
    }
    return nullptr;
  }

  bool confirm_answer = true;
  std::function<void()> during_confirm;
  std::function<void()> emergency;

 private:
  void add(Event e) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(e));
  }
  mutable std::mutex mutex_;
  std::vector<Event> events_;
  mutable Event last_copy_;
};

}  // namespace orvo::test
