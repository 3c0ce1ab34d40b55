#pragma once

#include <QObject>

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "orvo_v2_local/overlay_interface.h"

namespace orvo {

// The UI-thread post. Any thread may queue a closure for the event loop's
// next turn, or after a delay; once the dispatcher is gone (the window was
// destroyed) a post does nothing, and closures still queued are dropped.
class UiDispatcher : public QObject {
  Q_OBJECT

 public:
  explicit UiDispatcher(QObject* parent = nullptr);
  ~UiDispatcher() override;

  // Callable from any thread.
  void post(std::function<void()> fn);
  void post_after(int delay_ms, std::function<void()> fn);

  // A post function that stays safe to call after the dispatcher is deleted.
  UiPost poster();

  // Where the failure of a posted closure is reported (UI thread). A closure
  // that throws ends only its own run: an exception that reached the event
  // loop would end the UI thread, and the countdown's protection with it.
  void set_failure_report(std::function<void(const std::string&)> report);

 private:
  struct Target {
    std::mutex mutex;
    UiDispatcher* dispatcher = nullptr;
  };
  static void post_to(const std::shared_ptr<Target>& target, int delay_ms, std::function<void()> fn);
  void run_guarded(const std::function<void()>& fn);

  std::shared_ptr<Target> target_;
  std::function<void(const std::string&)> failure_report_;
};

}  // namespace orvo
