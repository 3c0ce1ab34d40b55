#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace orvo::testing {

// Starts a helper program of a test session (a window manager, a tray host)
// with its output in `log`; `keep_fd` stays open in it. It dies with the test
// process.
pid_t spawn(const std::vector<std::string>& argv, const std::string& log, int keep_fd = -1);
// SIGTERM, then SIGKILL when it lingers; waits for it and clears `pid`.
void stop_process(pid_t& pid);

// A private X server (Xvfb, on a free display number) with the openbox
// window manager, for tests of real window behaviour. Both are stopped by the
// destructor, and die with the test process if it crashes.
class XSession {
 public:
  // Starts both and waits until the window manager has taken the screen;
  // throws std::runtime_error when that does not happen.
  XSession();
  ~XSession();
  XSession(const XSession&) = delete;
  XSession& operator=(const XSession&) = delete;

  // ":N", also put into the environment as DISPLAY.
  const std::string& display() const { return display_; }

  static constexpr int kScreenWidth = 1280;
  static constexpr int kScreenHeight = 800;

 private:
  void stop();

  std::string display_;
  std::string log_dir_;
  pid_t xvfb_ = -1;
  pid_t openbox_ = -1;
};

}  // namespace orvo::testing
