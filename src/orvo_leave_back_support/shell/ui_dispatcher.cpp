#include "orvo_leave_back_support/shell/ui_dispatcher.h"

#include <QMetaObject>
#include <QPointer>
#include <QTimer>

namespace orvo {

UiDispatcher::UiDispatcher(QObject* parent) : QObject(parent), target_(std::make_shared<Target>()) {
  target_->dispatcher = this;
}

UiDispatcher::~UiDispatcher() {
  std::lock_guard lock(target_->mutex);
  target_->dispatcher = nullptr;
}

void UiDispatcher::post_to(const std::shared_ptr<Target>& target, int delay_ms, std::function<void()> fn) {
  std::lock_guard lock(target->mutex);
  UiDispatcher* d = target->dispatcher;
  if (!d) return;
  // Queued calls to a deleted receiver are discarded by Qt, so a closure
  // never outlives the window it reaches.
  QMetaObject::invokeMethod(
      d,
      [d, delay_ms, fn = std::move(fn)]() mutable {
        if (delay_ms <= 0) {
          fn();
        } else {
          QTimer::singleShot(delay_ms, d, std::move(fn));
        }
      },
      Qt::QueuedConnection);
}

void UiDispatcher::post(std::function<void()> fn) {
  post_to(target_, 0, std::move(fn));
}

void UiDispatcher::post_after(int delay_ms, std::function<void()> fn) {
  post_to(target_, delay_ms, std::move(fn));
}

UiPost UiDispatcher::poster() {
  return [target = target_](std::function<void()> fn) { post_to(target, 0, std::move(fn)); };
}

}  // namespace orvo
