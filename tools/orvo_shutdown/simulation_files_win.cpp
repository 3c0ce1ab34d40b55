#include "simulation_files.h"

#include <windows.h>

#include <stdexcept>

#include "platform/durable_file.h"
#include "platform/win/windows_error.h"

namespace orvo::shutdown_helper {

StateLock::StateLock(const std::string& state_path) {
  const std::string path = state_path + ".lock";
  // Every run opens the same file; only the byte range lock decides who goes on.
  const HANDLE file = CreateFileW(utf8_path(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    throw std::runtime_error("cannot open " + path + ": " + platform::win::error_text(GetLastError()));
  }
  OVERLAPPED whole{};
  // Without LOCKFILE_FAIL_IMMEDIATELY the call waits for the holder to let go.
  if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &whole)) {
    const DWORD error = GetLastError();
    CloseHandle(file);
    throw std::runtime_error("cannot lock " + path + ": " + platform::win::error_text(error));
  }
  handle_ = reinterpret_cast<std::intptr_t>(file);
}

StateLock::~StateLock() {
  CloseHandle(reinterpret_cast<HANDLE>(handle_));  // closing releases the lock
}

void store_state(const std::string& path, const std::string& text) {
  platform::replace_file_durably(utf8_path(path), text);
}

long long current_process_id() {
  return static_cast<long long>(GetCurrentProcessId());
}

}  // namespace orvo::shutdown_helper
