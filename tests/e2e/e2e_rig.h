#pragma once

// What the end-to-end runs need around the real program: a private loopback
// network, the folders of one computer (data folder, a browser stand-in, the
// simulated shutdown's state), the desktop's tray host and notification
// daemon, the program as a child process, and what a user sees of it on the
// X server.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "orvo_leave_back_support/json.h"

namespace orvo::e2e {

using namespace std::chrono_literals;

// Empty when this process runs in a network namespace of its own (entered
// before main, while no thread exists yet); else why not.
const std::string& private_network_error();

// Polls `done` until it holds or `bound` has passed; true when it held.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds bound);

struct HttpAnswer {
  long status = 0;  // 0: no answer
  std::string body;
  std::string error;
};
// One exchange to a loopback URL; `form` (URL-encoded) makes it a POST.
HttpAnswer http_get(const std::string& url);
HttpAnswer http_post_form(const std::string& url, const std::string& form);

// The fields a browser sends when the form with this id is submitted, URL-encoded.
std::string form_submission(const std::string& page, const std::string& form_id);

// One computer's folders, removed again at the end.
class Machine {
 public:
  Machine();
  ~Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path data_dir() const { return root_ / "data" / "OrvoLeaveAttendance"; }
  // The pages the program asked the desktop to open, oldest first.
  std::vector<std::string> opened_pages() const;
  // The simulated shutdown's record of its runs, oldest first (empty before the first).
  Json shutdown_invocations() const;
  // The environment of the program: this process's, with the machine's
  // folders and the waits a test shortened.
  std::vector<std::string> environment() const;
  // The program's waits set through ORVO_TEST_TIMINGS ("name=seconds;...")
  // from the next start on.
  void shorten_waits(const std::string& timings) { shortened_waits_ = timings; }
  // What the program wrote to its standard output and error, for a failure's message.
  std::string program_output() const;

 private:
  std::filesystem::path root_;
  std::string shortened_waits_;
};

// The real program, started on the current DISPLAY.
class AppProcess {
 public:
  AppProcess(const Machine& machine, const std::string& program);
  ~AppProcess();  // SIGTERM, then SIGKILL when it lingers
  AppProcess(const AppProcess&) = delete;
  AppProcess& operator=(const AppProcess&) = delete;

  bool running();
  void kill_hard();  // SIGKILL, as a crash or a power cut ends it

 private:
  pid_t pid_ = -1;
};

// The rest of a user's desktop: a tray host (trayer, XEmbed) and a
// notification daemon (dunst) on the current DISPLAY and session bus, both
// stopped by the destructor.
class DesktopShell {
 public:
  DesktopShell();  // throws std::runtime_error when either does not come up
  ~DesktopShell();
  DesktopShell(const DesktopShell&) = delete;
  DesktopShell& operator=(const DesktopShell&) = delete;

  // The windows the tray host holds whose WM_CLASS instance is `instance`.
  std::vector<std::string> tray_icons(const std::string& instance) const;
  // Every notification the daemon was given, as its history on the bus reads.
  std::string notification_history() const;

 private:
  pid_t dunst_ = -1;
  pid_t trayer_ = -1;
};

// Presses mouse `button` in the middle of the window.
bool click_window(const std::string& window, int button);
// Asks the window to close, as its title bar's close button does.
bool close_window(const std::string& window);

// The ids of the mapped windows whose title matches `title_regex` exactly.
std::vector<std::string> visible_windows(const std::string& title_regex);
// Activates the window and types `keys` into it (xdotool's key names, "Tab space").
bool type_keys(const std::string& window, const std::string& keys);
// The whole screen into ORVO_SCREENSHOT_ROOT/e2e/NAME.png.
void screenshot(const std::string& name);

}  // namespace orvo::e2e
