#include "platform/kernel_objects.h"

#include <windows.h>

#include "platform/win/windows_error.h"

namespace orvo::platform {
namespace {

WaitResult wait_handle(HANDLE handle, std::uint32_t timeout_ms) {
  switch (WaitForSingleObject(handle, timeout_ms)) {
    case WAIT_OBJECT_0:
      return WaitResult::object_0;
    case WAIT_ABANDONED_0:
      return WaitResult::abandoned_0;
    case WAIT_TIMEOUT:
      return WaitResult::timeout;
    default:
      return WaitResult::failed;
  }
}

class WinMutex final : public NamedMutex {
 public:
  explicit WinMutex(HANDLE handle) : handle_(handle) {}
  ~WinMutex() override { CloseHandle(handle_); }
  WinMutex(const WinMutex&) = delete;
  WinMutex& operator=(const WinMutex&) = delete;

  WaitResult wait(std::uint32_t timeout_ms) override { return wait_handle(handle_, timeout_ms); }
  bool release() override { return ReleaseMutex(handle_) != FALSE; }

 private:
  HANDLE handle_;
};

class WinEvent final : public NamedEvent {
 public:
  explicit WinEvent(HANDLE handle) : handle_(handle) {}
  ~WinEvent() override { CloseHandle(handle_); }
  WinEvent(const WinEvent&) = delete;
  WinEvent& operator=(const WinEvent&) = delete;

  WaitResult wait(std::uint32_t timeout_ms) override { return wait_handle(handle_, timeout_ms); }
  bool set() override { return SetEvent(handle_) != FALSE; }
  bool reset() override { return ResetEvent(handle_) != FALSE; }

 private:
  HANDLE handle_;
};

// The last-error value is read right after the create: it says whether the
// object existed, and nothing may run in between that could change it.
template <typename Object, typename Wrapper, typename Create>
KernelObjectCreation<Object> create_with(Create create) {
  KernelObjectCreation<Object> result;
  SetLastError(ERROR_SUCCESS);
  HANDLE handle = create();
  const DWORD error = GetLastError();
  if (!handle) {
    result.last_error = error;
    result.error_message = win::error_text(error);
    return result;
  }
  result.handle = std::make_unique<Wrapper>(handle);
  result.last_error = error == ERROR_ALREADY_EXISTS ? KERNEL_ERROR_ALREADY_EXISTS : KERNEL_ERROR_NONE;
  return result;
}

class WinKernelObjects final : public KernelObjects {
 public:
  KernelObjectCreation<NamedMutex> create_mutex(const std::string& name, bool initial_owner) override {
    const std::wstring wide = win::widen(name);
    return create_with<NamedMutex, WinMutex>(
        [&] { return CreateMutexW(nullptr, initial_owner ? TRUE : FALSE, wide.c_str()); });
  }

  KernelObjectCreation<NamedEvent> create_event(const std::string& name, bool initially_signalled) override {
    const std::wstring wide = win::widen(name);
    return create_with<NamedEvent, WinEvent>(
        [&] { return CreateEventW(nullptr, TRUE, initially_signalled ? TRUE : FALSE, wide.c_str()); });
  }
};

}  // namespace

std::shared_ptr<KernelObjects> system_kernel_objects() {
  // Never destroyed: threads still running while the process exits use it.
  static const auto& objects = *new std::shared_ptr<KernelObjects>(std::make_shared<WinKernelObjects>());
  return objects;
}

}  // namespace orvo::platform
