#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace orvo::test {

std::string unique_object_name(const std::string& tag) {
  static std::atomic<int> counter{0};
  return "Local\\OrvoTest_" + std::to_string(getpid()) + "_" + std::to_string(++counter) + "_" + tag;
}

PrivateObjectFolder::PrivateObjectFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "orvo-runtime-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
  if (const char* previous = std::getenv("XDG_RUNTIME_DIR")) {
    previous_ = previous;
    had_previous_ = true;
  }
  setenv("XDG_RUNTIME_DIR", path_.c_str(), 1);
}

PrivateObjectFolder::~PrivateObjectFolder() {
  if (had_previous_) {
    setenv("XDG_RUNTIME_DIR", previous_.c_str(), 1);
  } else {
    unsetenv("XDG_RUNTIME_DIR");
  }
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string helper_program(const std::string& name) {
  char self[PATH_MAX] = {};
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) throw std::runtime_error("cannot find the test program's folder");
  std::string path(self, static_cast<size_t>(length));
  return path.substr(0, path.rfind('/') + 1) + name;
}

struct ScriptedChild::Impl {
  pid_t pid = -1;
  int to_child = -1;
  int from_child = -1;
  std::string pending;
  std::optional<int> exit_code;
};

ScriptedChild::ScriptedChild(const std::string& program) : impl_(std::make_unique<Impl>()) {
  // A child that has ended must not take the test with it on the next write.
  std::signal(SIGPIPE, SIG_IGN);
  int input[2];
  int output[2];
  if (pipe2(input, O_CLOEXEC) != 0 || pipe2(output, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input[0], 0);
  posix_spawn_file_actions_adddup2(&actions, output[1], 1);
  std::string path = program;
  char* argv[] = {path.data(), nullptr};
  const int error = posix_spawn(&impl_->pid, path.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(input[0]);
  close(output[1]);
  impl_->to_child = input[1];
  impl_->from_child = output[0];
  if (error != 0) throw std::runtime_error("cannot start " + program);
}

ScriptedChild::~ScriptedChild() {
  if (!impl_->exit_code) {
    kill();
  }
  close(impl_->to_child);
  close(impl_->from_child);
}

void ScriptedChild::send(const std::string& line) {
  const std::string text = line + "\n";
  if (write(impl_->to_child, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    throw std::runtime_error("cannot write to the child");
  }
}

std::optional<std::string> ScriptedChild::reply(int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (const auto end = impl_->pending.find('\n'); end != std::string::npos) {
      std::string line = impl_->pending.substr(0, end);
      impl_->pending.erase(0, end + 1);
      return line;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd ready{impl_->from_child, POLLIN, 0};
    if (poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[256];
    const ssize_t n = read(impl_->from_child, buffer, sizeof buffer);
    if (n <= 0) return std::nullopt;
    impl_->pending.append(buffer, static_cast<size_t>(n));
  }
}

std::string ScriptedChild::ask(const std::string& line, int timeout_ms) {
  send(line);
  return reply(timeout_ms).value_or("");
}

std::optional<int> ScriptedChild::wait_for_exit(int timeout_ms) {
  if (impl_->exit_code) return impl_->exit_code;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int status = 0;
    const pid_t done = waitpid(impl_->pid, &status, WNOHANG);
    if (done == impl_->pid) {
      impl_->exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return impl_->exit_code;
    }
    if (done < 0 || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void ScriptedChild::kill() {
  if (impl_->exit_code) return;
  ::kill(impl_->pid, SIGKILL);
  int status = 0;
  waitpid(impl_->pid, &status, 0);
  impl_->exit_code = 128 + SIGKILL;
}

}  // namespace orvo::test
