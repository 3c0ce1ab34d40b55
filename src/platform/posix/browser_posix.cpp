#include "platform/browser.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace orvo::platform {
namespace {

// xdg-open, found on PATH, picks the desktop's default browser. It is started
// directly, never through a shell, with the URL as its one argument.
class XdgBrowser final : public Browser {
 public:
  BrowserOpen open(const std::string& url) override { return open_reporting(url, {}); }

  BrowserOpen open_reporting(const std::string& url, LateFailure late_failure) override {
    if (!is_browser_url(url)) return {false, "Only http and https addresses are opened in the browser."};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::string program = "xdg-open";
    std::string argument = url;
    char* argv[] = {program.data(), argument.data(), nullptr};
    pid_t pid = 0;
    const int error = posix_spawnp(&pid, "xdg-open", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) return {false, std::string("Cannot start xdg-open: ") + std::strerror(error)};

    // xdg-open can stay until the browser closes; collect it in the background
    // so that it leaves no zombie and the caller does not wait. A machine with
    // no browser at all shows only here: xdg-open ends with a failure status
    // (3: "no method available").
    std::thread([pid, late_failure = std::move(late_failure)] {
      int status = 0;
      while (waitpid(pid, &status, 0) == -1 && errno == EINTR) {
      }
      if (!late_failure) return;
      if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
        late_failure("xdg-open found no browser to open it (exit status " + std::to_string(WEXITSTATUS(status)) + ")");
      } else if (WIFSIGNALED(status)) {
        late_failure("xdg-open ended by signal " + std::to_string(WTERMSIG(status)));
      }
    }).detach();
    return {true, {}};
  }
};

}  // namespace

std::shared_ptr<Browser> system_browser() {
  // Never destroyed: threads still running while the process exits use it.
  static const auto& browser = *new std::shared_ptr<Browser>(std::make_shared<XdgBrowser>());
  return browser;
}

}  // namespace orvo::platform
