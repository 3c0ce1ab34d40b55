#include "platform/private_files.h"

#include <windows.h>

#include <algorithm>
#include <string>
#include <system_error>

#include "platform/win/windows_error.h"

namespace orvo::platform {

void create_private_folder(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
}

void make_private_file(const std::filesystem::path&) {
  // The per-user data folder already carries the user's own access list.
}

void append_to_private_file(const std::filesystem::path& file, std::string_view bytes) {
  // FILE_APPEND_DATA alone makes every write go to the end, as O_APPEND does.
  HANDLE handle = CreateFileW(file.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    throw std::system_error(static_cast<int>(code), std::system_category(),
                            "Cannot open " + win::narrow(file.wstring()));
  }
  while (!bytes.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    if (!WriteFile(handle, bytes.data(), chunk, &written, nullptr)) {
      const DWORD code = GetLastError();
      CloseHandle(handle);
      throw std::system_error(static_cast<int>(code), std::system_category(),
                              "Cannot write " + win::narrow(file.wstring()));
    }
    bytes.remove_prefix(written);
  }
  CloseHandle(handle);
}

}  // namespace orvo::platform
