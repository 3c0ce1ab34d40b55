#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/kernel_objects.h"

namespace orvo {

// One instance per login session, handing over to the newest: the running
// instance holds the primary mutex and listens on the takeover event; a
// starting instance signals the event and waits for the mutex. No process
// list is read and no process is ended from outside.
class SingleInstanceCoordinator {
 public:
  static constexpr const char* MUTEX_NAME = "Local\\OrvoAttendance_v210_Primary";
  static constexpr const char* TAKEOVER_EVENT_NAME = "Local\\OrvoAttendance_v210_Takeover";
  static constexpr std::uint32_t ERROR_ALREADY_EXISTS = 183;
  static constexpr std::uint32_t WAIT_OBJECT_0 = 0;
  static constexpr std::uint32_t WAIT_ABANDONED_0 = 128;
  static constexpr std::uint32_t WAIT_TIMEOUT = 258;

  explicit SingleInstanceCoordinator(
      std::shared_ptr<platform::KernelObjects> objects = platform::system_kernel_objects(),
      std::chrono::milliseconds listener_turn = std::chrono::milliseconds(350));
  ~SingleInstanceCoordinator();
  SingleInstanceCoordinator(const SingleInstanceCoordinator&) = delete;
  SingleInstanceCoordinator& operator=(const SingleInstanceCoordinator&) = delete;

  // True: go ahead and run. False: the running instance did not hand over in
  // time; this process should end quietly.
  bool acquire_or_takeover(double timeout_seconds = 12.0);

  // Starts the listener once; `callback` runs at most once, on the listener
  // thread, when a newer instance asks for the handover. It must only post.
  void start_takeover_listener(std::function<void()> callback);

  // Stops the listener (without waiting for it), releases the mutex if held
  // and closes both handles. Safe to call again. Call it on the thread that
  // acquired: a mutex belongs to the thread that took it.
  void close();

  bool owns_mutex = false;

 private:
  std::shared_ptr<platform::KernelObjects> objects_;
  std::chrono::milliseconds listener_turn_;
  std::unique_ptr<platform::NamedMutex> mutex_handle_;
  // Shared with the listener thread, which may still be in its last wait when
  // close() forgets the handle.
  std::shared_ptr<platform::NamedEvent> event_handle_;
  std::shared_ptr<std::atomic<bool>> listener_stop_ = std::make_shared<std::atomic<bool>>(false);
  bool listener_started_ = false;
};

}  // namespace orvo
