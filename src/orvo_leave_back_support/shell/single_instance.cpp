#include "orvo_leave_back_support/shell/single_instance.h"

#include <algorithm>
#include <cmath>
#include <thread>

#include "platform/thread_name.h"

namespace orvo {

using platform::WaitResult;

SingleInstanceCoordinator::SingleInstanceCoordinator(std::shared_ptr<platform::KernelObjects> objects,
                                                     std::chrono::milliseconds listener_turn)
    : objects_(std::move(objects)), listener_turn_(listener_turn) {}

SingleInstanceCoordinator::~SingleInstanceCoordinator() {
  close();
}

bool SingleInstanceCoordinator::acquire_or_takeover(double timeout_seconds) {
  try {
    if (!objects_) return true;
    auto mutex = objects_->create_mutex(MUTEX_NAME, true);
    // Without a mutex the program runs unprotected rather than not at all.
    if (!mutex.handle) return true;
    const bool existed = mutex.last_error == ERROR_ALREADY_EXISTS;
    mutex_handle_ = std::move(mutex.handle);

    auto event = objects_->create_event(TAKEOVER_EVENT_NAME, false);
    if (event.handle) event_handle_ = std::shared_ptr<platform::NamedEvent>(std::move(event.handle));

    if (existed) {
      if (event_handle_) event_handle_->set();
      const double ms = std::floor(timeout_seconds * 1000.0);
      const auto wait_ms = static_cast<std::uint32_t>(std::clamp(ms, 1000.0, 4294967294.0));
      const WaitResult result = mutex_handle_->wait(wait_ms);
      if (result != WaitResult::object_0 && result != WaitResult::abandoned_0) {
        // The older instance keeps running; the event stays signalled.
        return false;
      }
    }
    owns_mutex = true;
    // Neither this handover's signal nor one left by a start that gave up
    // may close this instance through its own listener.
    if (event_handle_) event_handle_->reset();
    return true;
  } catch (...) {
    return true;
  }
}

void SingleInstanceCoordinator::start_takeover_listener(std::function<void()> callback) {
  if (!event_handle_ || listener_started_) return;
  listener_started_ = true;
  std::thread([event = event_handle_, stop = listener_stop_, turn = listener_turn_, callback = std::move(callback)] {
    platform::name_current_thread("Orvo-Single-Ins");
    while (!stop->load()) {
      const WaitResult result = event->wait(static_cast<std::uint32_t>(turn.count()));
      if (stop->load()) return;
      if (result == WaitResult::object_0) {
        try {
          if (callback) callback();
        } catch (...) {
        }
        return;
      }
      if (result == WaitResult::failed) return;
    }
  }).detach();
}

void SingleInstanceCoordinator::close() {
  listener_stop_->store(true);
  try {
    if (mutex_handle_ && owns_mutex) mutex_handle_->release();
  } catch (...) {
  }
  mutex_handle_.reset();
  event_handle_.reset();
  owns_mutex = false;
}

}  // namespace orvo
