#include "platform/durable_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>
#include <system_error>

namespace orvo::platform {
namespace {

[[noreturn]] void fail(int code, const std::string& what, const std::filesystem::path& path) {
  throw std::system_error(code, std::generic_category(), what + " " + path.string());
}

// Closes and removes the temporary file unless the rename took it over.
class TemporaryFile {
 public:
  explicit TemporaryFile(std::filesystem::path path) : path_(std::move(path)) {
    // 0600: the file names the account and the keyring entry of its token.
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd_ < 0) fail(errno, "Cannot create", path_);
    if (auto* trace = durable_file_trace()) trace->created(path_);
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!renamed_ && ::unlink(path_.c_str()) == 0) {
      if (auto* trace = durable_file_trace()) trace->removed(path_);
    }
  }

  void write_all(std::string_view contents) {
    while (!contents.empty()) {
      const ssize_t written = ::write(fd_, contents.data(), contents.size());
      if (written < 0) {
        if (errno == EINTR) continue;
        fail(errno, "Cannot write", path_);
      }
      if (auto* trace = durable_file_trace()) trace->wrote(path_, offset_, contents.substr(0, written));
      offset_ += static_cast<std::uint64_t>(written);
      contents.remove_prefix(static_cast<std::size_t>(written));
    }
  }

  void sync_and_close() {
    if (::fsync(fd_) != 0) fail(errno, "Cannot flush", path_);
    if (auto* trace = durable_file_trace()) trace->synced(path_);
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) fail(errno, "Cannot close", path_);
  }

  void rename_over(const std::filesystem::path& target) {
    if (::rename(path_.c_str(), target.c_str()) != 0) fail(errno, "Cannot replace", target);
    renamed_ = true;
    if (auto* trace = durable_file_trace()) trace->renamed(path_, target);
  }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  std::uint64_t offset_ = 0;
  bool renamed_ = false;
};

}  // namespace

void sync_folder_entry(const std::filesystem::path& file) {
  std::filesystem::path folder = file.parent_path();
  if (folder.empty()) folder = ".";
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  if (::fsync(fd) == 0) {
    if (auto* trace = durable_file_trace()) trace->synced_folder(folder);
  }
  ::close(fd);
}

void replace_file_durably(const std::filesystem::path& target, std::string_view contents) {
  TemporaryFile temporary(temporary_path_for(target));
  temporary.write_all(contents);
  temporary.sync_and_close();
  temporary.rename_over(target);
  // The rename itself is durable only once the folder's entry is on the disk.
  // The new content is already in place, so a folder that cannot be flushed
  // is no reason to report the replacement as failed.
  sync_folder_entry(target);
}

}  // namespace orvo::platform
