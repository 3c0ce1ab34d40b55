#include "platform/process_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

extern char** environ;

namespace orvo::platform {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kCaptureLimit = 4 * 1024 * 1024;
// Without a process descriptor to wait on (kernels before 5.3), how often to
// look whether the child has exited while its streams are quiet: a grandchild
// that inherited the pipes may keep them open after the child is gone.
constexpr int kExitCheckMs = 50;

std::string errno_text(int error) {
  return std::error_code(error, std::generic_category()).message();
}

std::string seconds_text(std::chrono::milliseconds timeout) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%g", static_cast<double>(timeout.count()) / 1000.0);
  return buffer;
}

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// A program started without standard streams can get a pipe end as fd 0, 1
// or 2. A dup2(1, 1) in the child then leaves the close-on-exec flag set in
// C libraries that predate POSIX.1-2017, which first required posix_spawn to
// clear it, and the child loses the stream; such an end is moved above 2.
int above_standard_streams(int fd) {
  if (fd < 0 || fd > 2) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  const int error = errno;
  ::close(fd);
  errno = error;
  return moved;
}

// Both ends close-on-exec from the start: a child another thread starts at
// this moment must not inherit them, or our child's streams would not end
// until that one exits.
void make_pipe(UniqueFd& read_end, UniqueFd& write_end) {
  int fds[2];
#ifdef __linux__
  const int made = ::pipe2(fds, O_CLOEXEC);
#else
  const int made = ::pipe(fds);
  if (made == 0) {
    ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  }
#endif
  if (made != 0) throw ProcessStartError("cannot create a pipe: " + errno_text(errno));
  read_end.reset(above_standard_streams(fds[0]));
  write_end.reset(above_standard_streams(fds[1]));
  if (read_end.get() < 0 || write_end.get() < 0) throw ProcessStartError("cannot create a pipe: " + errno_text(errno));
  ::fcntl(read_end.get(), F_SETFL, ::fcntl(read_end.get(), F_GETFL) | O_NONBLOCK);
}

class SpawnSetup {
 public:
  SpawnSetup() {
    if (posix_spawn_file_actions_init(&actions_) != 0) throw ProcessStartError("cannot prepare the child");
    if (posix_spawnattr_init(&attributes_) != 0) {
      posix_spawn_file_actions_destroy(&actions_);
      throw ProcessStartError("cannot prepare the child");
    }
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    posix_spawnattr_destroy(&attributes_);
    posix_spawn_file_actions_destroy(&actions_);
  }
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;
};

// Reads what is there without blocking. False once the stream has ended.
bool read_available(int fd, std::string& into) {
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      const std::size_t room = kCaptureLimit - std::min(kCaptureLimit, into.size());
      into.append(buffer, std::min(room, static_cast<std::size_t>(n)));
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
    return false;
  }
}

int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// True once the child has been reaped, with its status in `status`.
bool reap(pid_t pid, int& status, int flags) {
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, flags);
    if (r == pid) return true;
    if (r == 0) return false;
    if (errno == EINTR) continue;
    throw std::runtime_error("cannot wait for child " + std::to_string(pid) + ": " + errno_text(errno));
  }
}

// A descriptor that becomes readable when the child exits, so that the wait
// for it is one poll beside its streams; -1 where the kernel has none.
int open_process_descriptor(pid_t pid) {
#if defined(__linux__) && defined(SYS_pidfd_open)
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
  return fd >= 0 ? above_standard_streams(static_cast<int>(fd)) : -1;
#else
  (void)pid;
  return -1;
#endif
}

}  // namespace

ProcessOutput run_hidden_process(const std::string& program, const std::vector<std::string>& args,
                                 std::chrono::milliseconds timeout) {
  if (!std::filesystem::path(program).is_absolute()) {
    throw ProcessStartError("cannot start " + program + ": not an absolute path");
  }

  UniqueFd out_read, out_write, err_read, err_write;
  make_pipe(out_read, out_write);
  make_pipe(err_read, err_write);

  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions_, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.actions_, out_write.get(), 1);
  posix_spawn_file_actions_adddup2(&setup.actions_, err_write.get(), 2);
  // A child of its own process group, so that the time-out ends whatever it
  // started too; with default signal handling and nothing blocked, whatever
  // this process has set up for itself.
  sigset_t no_signals, all_signals;
  sigemptyset(&no_signals);
  sigfillset(&all_signals);
  posix_spawnattr_setsigmask(&setup.attributes_, &no_signals);
  posix_spawnattr_setsigdefault(&setup.attributes_, &all_signals);
  posix_spawnattr_setpgroup(&setup.attributes_, 0);
  posix_spawnattr_setflags(&setup.attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &setup.actions_, &setup.attributes_, argv.data(), environ);
  if (spawned != 0) throw ProcessStartError("cannot start " + program + ": " + errno_text(spawned));
  out_write.reset();
  err_write.reset();

  const auto deadline = Clock::now() + timeout;
  ProcessOutput output;
  int status = 0;
  bool reaped = false;
  const auto end_child = [&] {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    if (!reaped) reap(pid, status, 0);
    throw ProcessTimeoutError(program + " did not finish within " + seconds_text(timeout) + " seconds and was ended");
  };

  // The child is not reaped before its descriptor is open, so the pid
  // cannot have been reused by then.
  UniqueFd exited(open_process_descriptor(pid));
  pollfd fds[3] = {{out_read.get(), POLLIN, 0}, {err_read.get(), POLLIN, 0}, {exited.get(), POLLIN, 0}};
  std::string* sinks[2] = {&output.stdout_text, &output.stderr_text};
  const auto child_gone = [&] {
    reaped = true;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd >= 0) read_available(fds[i].fd, *sinks[i]);
    }
  };
  while (!reaped) {
    const auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (remaining.count() <= 0) end_child();
    const bool streams_open = fds[0].fd >= 0 || fds[1].fd >= 0;
    // With a descriptor of the child the poll sleeps until something happens;
    // without one it looks every few milliseconds, less often while the
    // streams still might speak.
    const long long slice = exited.get() >= 0 ? remaining.count() : (streams_open ? kExitCheckMs : 5);
    const int wait_ms = static_cast<int>(std::min<long long>(remaining.count(), slice));
    const int ready = ::poll(fds, 3, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::kill(-pid, SIGKILL);
      reap(pid, status, 0);
      throw std::runtime_error("cannot read the output of " + program + ": " + errno_text(error));
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd >= 0 && fds[i].revents != 0 && !read_available(fds[i].fd, *sinks[i])) fds[i].fd = -1;
    }
    if (fds[2].fd >= 0 && fds[2].revents != 0) {
      // It has exited: the reap cannot block, and whatever it wrote is in the
      // pipes already. A grandchild still holding them is not ours to wait for.
      reap(pid, status, 0);
      child_gone();
    } else if (fds[2].fd < 0 && (ready == 0 || !streams_open) && reap(pid, status, WNOHANG)) {
      child_gone();
    }
  }
  output.exit_code = exit_code_of(status);
  return output;
}

std::string native_shutdown_program() {
  std::error_code error;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || self.empty()) {
    throw std::runtime_error("cannot find the folder of the running program: " + error.message());
  }
  return (self.parent_path() / "orvo-shutdown").string();
}

}  // namespace orvo::platform
