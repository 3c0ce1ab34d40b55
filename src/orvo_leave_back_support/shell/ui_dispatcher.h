#pragma once

#include <QObject>

#include <functional>
#include <memory>
#include <mutex>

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

 private:
  struct Target {
    std::mutex mutex;
    UiDispatcher* dispatcher = nullptr;
  };
  static void post_to(const std::shared_ptr<Target>& target, int delay_ms, std::function<void()> fn);

  std::shared_ptr<Target> target_;
};

}  // namespace orvo
