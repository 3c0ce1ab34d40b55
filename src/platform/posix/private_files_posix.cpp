#include "platform/private_files.h"

#include "platform/durable_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace orvo::platform {

void create_private_folder(const std::filesystem::path& folder) {
  if (folder.has_parent_path()) std::filesystem::create_directories(folder.parent_path());
  if (::mkdir(folder.c_str(), 0700) == 0) {
    // A new folder's entry is durable only once its parent is flushed: a
    // power cut could otherwise take the folder, and the journal in it, away
    // after the journal's own syncs had returned.
    sync_folder_entry(folder);
  } else if (errno != EEXIST) {
    throw std::filesystem::filesystem_error("Cannot create the folder", folder,
                                            std::error_code(errno, std::generic_category()));
  }
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) {
    throw std::filesystem::filesystem_error("Cannot read the folder", folder,
                                            std::error_code(errno, std::generic_category()));
  }
  if (!S_ISDIR(info.st_mode)) {
    throw std::filesystem::filesystem_error("Not a folder", folder, std::make_error_code(std::errc::not_a_directory));
  }
  // A folder made by an earlier version (0755) still lets others in; one of
  // another user is not ours to change.
  if (info.st_uid == ::geteuid() && (info.st_mode & 077) != 0) ::chmod(folder.c_str(), info.st_mode & 0700);
}

void make_private_file(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) {
    ::close(fd);
    return;
  }
  if (errno != EEXIST) return;
  struct stat info {};
  if (::stat(file.c_str(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 077) != 0) {
    (void)::chmod(file.c_str(), info.st_mode & 0700);
  }
}

void append_to_private_file(const std::filesystem::path& file, std::string_view bytes) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "Cannot open " + file.string());
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      const int code = errno;
      ::close(fd);
      throw std::system_error(code, std::generic_category(), "Cannot write " + file.string());
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  if (::close(fd) != 0 && errno != EINTR) {
    throw std::system_error(errno, std::generic_category(), "Cannot write " + file.string());
  }
}

}  // namespace orvo::platform
