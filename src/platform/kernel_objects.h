#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace orvo::platform {

// Named kernel objects with the semantics of Windows' named mutex and named
// manual-reset event, on every platform.
//
// Names look like Windows names ("Local\OrvoAttendance_v210_Primary"); they
// are case-sensitive and a mutex and an event share one namespace. On Windows
// they are the real kernel objects, "Local\" names scoped to the logon
// session. Elsewhere they are our own objects, files in the user's runtime
// folder ($XDG_RUNTIME_DIR, else /tmp/orvo-<uid>): every name, "Local\" or
// not, is shared by the user's sessions on the machine and by nobody else.
// They behave the same between threads and between processes, as long as no
// process hands its descriptors to a child through fork() without exec.
//
// A handle is closed by destroying it. An object lives while any process holds
// a handle to it; the last close ends it, and the next create makes a fresh one.

// Last-error values of the create operations, as Windows numbers them.
inline constexpr std::uint32_t KERNEL_ERROR_NONE = 0;
inline constexpr std::uint32_t KERNEL_ERROR_INVALID_HANDLE = 6;    // the name belongs to an object of another kind
inline constexpr std::uint32_t KERNEL_ERROR_ALREADY_EXISTS = 183;  // the object existed before: it was opened
inline constexpr std::uint32_t KERNEL_ERROR_NOT_OWNER = 288;       // release by a thread that does not own the mutex

inline constexpr std::uint32_t KERNEL_WAIT_INFINITE = 0xFFFFFFFF;

// Results of a wait, with the values of WaitForSingleObject.
enum class WaitResult : std::uint32_t {
  object_0 = 0,        // signalled; for a mutex: acquired
  abandoned_0 = 128,   // mutex acquired after its owner ended without releasing it
  timeout = 258,       // the time-out passed
  failed = 0xFFFFFFFF  // the wait itself failed
};

class NamedMutex {
 public:
  // Closes the handle. A mutex owned by the calling thread stays owned; it is
  // abandoned when that thread ends.
  virtual ~NamedMutex() = default;
  // Acquires the mutex, waiting at most timeout_ms (KERNEL_WAIT_INFINITE: no limit).
  // Ownership belongs to the calling thread and is recursive: the owner may
  // wait again and must release once per successful wait.
  virtual WaitResult wait(std::uint32_t timeout_ms) = 0;
  // Releases one level of ownership. Fails when the calling thread does not
  // own the mutex (on Windows with KERNEL_ERROR_NOT_OWNER as last error).
  virtual bool release() = 0;
};

// A manual-reset event: once set it stays signalled, releasing every waiter,
// until it is reset.
class NamedEvent {
 public:
  virtual ~NamedEvent() = default;
  virtual WaitResult wait(std::uint32_t timeout_ms) = 0;
  virtual bool set() = 0;
  virtual bool reset() = 0;
};

template <typename Object>
struct KernelObjectCreation {
  std::unique_ptr<Object> handle;  // absent when the create failed
  // After success: KERNEL_ERROR_NONE for a new object, KERNEL_ERROR_ALREADY_EXISTS
  // when an existing one was opened. After a failure: the error code.
  std::uint32_t last_error = KERNEL_ERROR_NONE;
  std::string error_message;  // after a failure: what went wrong

  bool already_existed() const { return handle && last_error == KERNEL_ERROR_ALREADY_EXISTS; }
};

class KernelObjects {
 public:
  virtual ~KernelObjects() = default;
  // Creates the named mutex or opens the existing one. The initial ownership
  // is granted to the calling thread only when the mutex is new.
  virtual KernelObjectCreation<NamedMutex> create_mutex(const std::string& name, bool initial_owner) = 0;
  // Creates the named manual-reset event or opens the existing one; the
  // initial state applies only to a new event.
  virtual KernelObjectCreation<NamedEvent> create_event(const std::string& name, bool initially_signalled) = 0;
};

std::shared_ptr<KernelObjects> system_kernel_objects();

}  // namespace orvo::platform
