#include "orvo_v2_local/overlay/x_session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

namespace orvo::testing {

namespace {

using Clock = std::chrono::steady_clock;

// Runs a program with its output in `log`; `keep_fd` stays open in the child.
pid_t spawn(const std::vector<std::string>& argv, const std::string& log, int keep_fd = -1) {
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    // Die with the test, even when it is killed.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (out >= 0) {
      dup2(out, STDOUT_FILENO);
      dup2(out, STDERR_FILENO);
    }
    const int in = open("/dev/null", O_RDONLY);
    if (in >= 0) dup2(in, STDIN_FILENO);
    for (int fd = 3; fd < 1024; ++fd) {
      if (fd != keep_fd) close(fd);
    }
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  return pid;
}

void stop_process(pid_t& pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid = -1;
}

// Whether the process has ended, and then how.
bool exited(pid_t pid, std::string& how) {
  int status = 0;
  if (waitpid(pid, &status, WNOHANG) != pid) return false;
  how = WIFEXITED(status) ? "exit code " + std::to_string(WEXITSTATUS(status))
                          : "signal " + std::to_string(WTERMSIG(status));
  return true;
}

// Whether a window manager announces itself on the display's root window.
bool window_manager_running(const std::string& display) {
  const std::string command = "DISPLAY=" + display + " xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return false;
  char buffer[256] = {};
  const bool found = std::fgets(buffer, sizeof buffer, pipe) && std::strstr(buffer, "window id #");
  pclose(pipe);
  return found;
}

std::string read_log(const std::string& file) {
  std::string text;
  if (FILE* in = std::fopen(file.c_str(), "r")) {
    char buffer[512];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, in)) > 0) text.append(buffer, n);
    std::fclose(in);
  }
  return text;
}

}  // namespace

XSession::XSession() {
  char dir_template[] = "/tmp/orvo-xsession-XXXXXX";
  if (!mkdtemp(dir_template)) throw std::runtime_error("mkdtemp failed");
  log_dir_ = dir_template;
  const std::string xvfb_log = log_dir_ + "/xvfb.log";
  const std::string openbox_log = log_dir_ + "/openbox.log";

  // Xvfb's lock file makes a display number ours or sends Xvfb away at once,
  // and then the next number is tried. Xvfb's own choice (-displayfd without
  // a number) is not safe here: servers started at the same moment probe the
  // same numbers, and now and then one of them said it was ready on a display
  // that its clients could not open. -displayfd still tells when the server
  // accepts connections.
  const std::string screen = std::to_string(kScreenWidth) + "x" + std::to_string(kScreenHeight) + "x24";
  const int first = 100 + static_cast<int>(getpid() % 800);
  std::string number;
  for (int attempt = 0; attempt < 50 && number.empty(); ++attempt) {
    const std::string candidate = std::to_string(first + attempt);
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
    xvfb_ = spawn({"Xvfb", ":" + candidate, "-displayfd", std::to_string(fds[1]), "-screen", "0", screen, "-nolisten",
                   "tcp"},
                  xvfb_log, fds[1]);
    close(fds[1]);
    std::string answer;
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (answer.empty() || answer.back() != '\n') {
      pollfd waiting{fds[0], POLLIN, 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0 || poll(&waiting, 1, static_cast<int>(left)) <= 0) break;
      char c;
      if (read(fds[0], &c, 1) != 1) break;  // Xvfb went away: the number is taken
      answer += c;
    }
    close(fds[0]);
    if (!answer.empty() && answer.back() == '\n') {
      number = candidate;
    } else {
      stop_process(xvfb_);
    }
  }
  if (number.empty()) {
    stop();
    throw std::runtime_error("Xvfb did not start: " + read_log(xvfb_log));
  }
  display_ = ":" + number;
  setenv("DISPLAY", display_.c_str(), 1);

  openbox_ = spawn({"openbox", "--sm-disable"}, openbox_log);
  const auto wm_deadline = Clock::now() + std::chrono::seconds(30);
  std::string how;
  while (!window_manager_running(display_)) {
    const bool ended = exited(openbox_, how);
    if (ended || Clock::now() > wm_deadline) {
      if (ended) openbox_ = -1;
      const std::string log = read_log(openbox_log);
      stop();
      throw std::runtime_error("openbox did not take the screen on " + display_ + " (" +
                               (ended ? how : std::string("still starting")) + "): " + log);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

XSession::~XSession() { stop(); }

void XSession::stop() {
  stop_process(openbox_);
  stop_process(xvfb_);
  if (!log_dir_.empty()) {
    std::remove((log_dir_ + "/xvfb.log").c_str());
    std::remove((log_dir_ + "/openbox.log").c_str());
    rmdir(log_dir_.c_str());
  }
}

}  // namespace orvo::testing
