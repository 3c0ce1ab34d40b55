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
          d->run_guarded(fn);
        } else {
          QTimer::singleShot(delay_ms, d, [d, fn = std::move(fn)] { d->run_guarded(fn); });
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

void UiDispatcher::set_failure_report(std::function<void(const std::string&)> report) {
  failure_report_ = std::move(report);
}

void UiDispatcher::run_guarded(const std::function<void()>& fn) {
  std::string failure;
  try {
    fn();
    return;
  } catch (const std::exception& error) {
    failure = error.what();
  } catch (...) {
    failure = "unknown error";
  }
  if (!failure_report_) return;
  try {
    failure_report_("A scheduled UI step failed: " + failure);
  } catch (...) {
    // The report is a log line; the event loop must go on without it.
  }
}

UiPost UiDispatcher::poster() {
  return [target = target_](std::function<void()> fn) { post_to(target, 0, std::move(fn)); };
}

}  // namespace orvo
