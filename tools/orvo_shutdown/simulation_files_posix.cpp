#include "simulation_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace orvo::shutdown_helper {

namespace {

std::string errno_text(int error) {
  return std::error_code(error, std::generic_category()).message();
}

void write_file_fully(int fd, const std::string& text, const std::string& path) {
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("cannot write " + path + ": " + errno_text(errno));
    }
    written += static_cast<std::size_t>(n);
  }
}

}  // namespace

StateLock::StateLock(const std::string& state_path) {
  const std::string path = state_path + ".lock";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot open " + path + ": " + errno_text(errno));
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      const int error = errno;
      ::close(fd);
      throw std::runtime_error("cannot lock " + path + ": " + errno_text(error));
    }
  }
  handle_ = fd;
}

StateLock::~StateLock() {
  ::close(static_cast<int>(handle_));  // closing releases the lock
}

void store_state(const std::string& path, const std::string& text) {
  const std::string temporary = path + ".tmp." + std::to_string(::getpid());
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot create " + temporary + ": " + errno_text(errno));
  try {
    write_file_fully(fd, text, temporary);
    if (::fsync(fd) != 0) throw std::runtime_error("cannot flush " + temporary + ": " + errno_text(errno));
  } catch (...) {
    ::close(fd);
    ::unlink(temporary.c_str());
    throw;
  }
  ::close(fd);
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    throw std::runtime_error("cannot replace " + path + ": " + errno_text(error));
  }
  auto folder = std::filesystem::path(path).parent_path();
  if (folder.empty()) folder = ".";
  const int folder_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder_fd >= 0) {
    ::fsync(folder_fd);
    ::close(folder_fd);
  }
}

long long current_process_id() {
  return static_cast<long long>(::getpid());
}

}  // namespace orvo::shutdown_helper
