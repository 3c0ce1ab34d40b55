/*
 * Starts the child with its standard output on a pipe, whose other end the parent polls and reads.
 * Killing also reaps, and the wait status tells how the child ended. What it wrote before dying
 * stays in the pipe and can still be read after kill().
 */
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "child_process.h"

extern char** environ;

namespace orvo::test {

struct KillableChild::Impl {
  pid_t pid = -1;
  int out = -1;
};

KillableChild::KillableChild(const std::vector<std::string>& args) : impl_(std::make_unique<Impl>()) {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addclose(&actions, fds[1]);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const int rc = posix_spawn(&impl_->pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's copy of the write end must go, or read() would never report the end of the
  // output.
  close(fds[1]);
  impl_->out = fds[0];
  if (rc != 0) {
    close(impl_->out);
    throw std::runtime_error(std::string("posix_spawn failed: ") + std::strerror(rc));
  }
}

KillableChild::~KillableChild() {
  if (impl_->pid > 0) {
    ::kill(impl_->pid, SIGKILL);
    waitpid(impl_->pid, nullptr, 0);
  }
  if (impl_->out >= 0) close(impl_->out);
}

bool KillableChild::read_some(std::string& text, std::chrono::milliseconds limit) {
  pollfd p{impl_->out, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(limit.count())) <= 0) return true;
  char buf[4096];
  const ssize_t n = read(impl_->out, buf, sizeof buf);
  // A closed write end also wakes poll; once the pipe is empty, read() gives 0.
  if (n <= 0) return false;
  text.append(buf, static_cast<std::size_t>(n));
  return true;
}

bool KillableChild::kill() {
  ::kill(impl_->pid, SIGKILL);
  int status = 0;
  waitpid(impl_->pid, &status, 0);
  // Keeps the destructor from signalling and reaping again.
  impl_->pid = -1;
  // A child that had already exited keeps its own status.
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

}  // namespace orvo::test
