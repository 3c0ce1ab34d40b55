#include "platform/durable_file.h"

#include <windows.h>

#include <algorithm>
#include <stdexcept>
#include <string>

#include "platform/win/windows_error.h"

namespace orvo::platform {
namespace {

[[noreturn]] void fail(const std::string& what, const std::filesystem::path& path) {
  const DWORD code = GetLastError();
  throw std::runtime_error(what + " " + win::narrow(path.wstring()) + ": " + win::error_text(code));
}

// Closes and deletes the temporary file unless the move took it over.
class TemporaryFile {
 public:
  explicit TemporaryFile(std::filesystem::path path) : path_(std::move(path)) {
    handle_ = CreateFileW(path_.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle_ == INVALID_HANDLE_VALUE) fail("Cannot create", path_);
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile() {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    if (!moved_) DeleteFileW(path_.c_str());
  }

  void write_all(std::string_view contents) {
    while (!contents.empty()) {
      const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(contents.size(), 1u << 30));
      DWORD written = 0;
      if (!WriteFile(handle_, contents.data(), chunk, &written, nullptr)) fail("Cannot write", path_);
      contents.remove_prefix(written);
    }
  }

  void sync_and_close() {
    if (!FlushFileBuffers(handle_)) fail("Cannot flush", path_);
    const HANDLE handle = handle_;
    handle_ = INVALID_HANDLE_VALUE;
    if (!CloseHandle(handle)) fail("Cannot close", path_);
  }

  void move_over(const std::filesystem::path& target) {
    // WRITE_THROUGH: the call returns only once the move is on the disk.
    if (!MoveFileExW(path_.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      fail("Cannot replace", target);
    }
    moved_ = true;
  }

 private:
  std::filesystem::path path_;
  HANDLE handle_ = INVALID_HANDLE_VALUE;
  bool moved_ = false;
};

}  // namespace

void sync_folder_entry(const std::filesystem::path&) {}

void replace_file_durably(const std::filesystem::path& target, std::string_view contents) {
  TemporaryFile temporary(temporary_path_for(target));
  temporary.write_all(contents);
  temporary.sync_and_close();
  temporary.move_over(target);
}

}  // namespace orvo::platform
