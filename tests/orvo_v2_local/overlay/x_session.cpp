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

using Clock = std::chrono::steady_clock;

pid_t spawn(const std::vector<std::string>& argv, const std::string& log, int keep_fd) {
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

namespace {

// Whether the process has ended, and then how.
bool exited(pid_t pid, std::string& how) {
  int status = 0;
  if (waitpid(pid, &status, WNOHANG) != pid) return false;
  how = WIFEXITED(status) ? "exit code " + std::to_string(WEXITSTATUS(status))
                          : "signal " + std::to_string(WTERMSIG(status));
  return true;
}

// What xprop says of one property of the display's root window.
std::string root_property(const std::string& display, const char* name) {
  const std::string command = "DISPLAY=" + display + " xprop -root " + name + " 2>/dev/null";
  std::string text;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe)) text += buffer;
    pclose(pipe);
  }
  return text;
}

// Whether a window manager announces itself on the root window.
bool window_manager_running(const std::string& display) {
  return root_property(display, "_NET_SUPPORTING_WM_CHECK").find("window id #") != std::string::npos;
}

// Whether the window manager manages any window at all.
bool manages_windows(const std::string& display) {
  return root_property(display, "_NET_CLIENT_LIST").find("0x") != std::string::npos;
}

template <typename Done>
bool wait_for(Done done, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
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

  // Display numbers: Xvfb's lock file makes one ours or sends Xvfb away at
  // once, and then the next one is tried; -displayfd tells when the server
  // is ready. -noreset: by default the server resets whenever its last
  // client leaves, and a client that connects meanwhile is refused (openbox,
  // while xprop looks for it).
  const std::string screen = std::to_string(kScreenWidth) + "x" + std::to_string(kScreenHeight) + "x24";
  const int first = 100 + static_cast<int>(getpid() % 800);
  std::string number;
  for (int attempt = 0; attempt < 50 && number.empty(); ++attempt) {
    const std::string candidate = std::to_string(first + attempt);
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
    xvfb_ = spawn({"Xvfb", ":" + candidate, "-displayfd", std::to_string(fds[1]), "-screen", "0", screen, "-nolisten",
                   "tcp", "-noreset"},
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
  std::string how;  // how openbox ended, once it has
  const auto openbox_ended = [&] {
    if (openbox_ > 0 && exited(openbox_, how)) openbox_ = -1;
    return openbox_ < 0;
  };
  const auto gave_up = [&](const std::string& what) {
    openbox_ended();
    const std::string log = read_log(openbox_log);
    stop();
    return std::runtime_error("openbox " + what + " on " + display_ + (how.empty() ? "" : " (" + how + ")") + ": " +
                              log);
  };
  wait_for([&] { return window_manager_running(display_) || openbox_ended(); }, std::chrono::seconds(30));
  if (openbox_ended() || !window_manager_running(display_)) throw gave_up("did not take the screen");
  // openbox announces itself before it handles requests, and a window mapped
  // in between can stay unmapped for good. Ready is when it has managed a
  // probe window; the probe goes again before the tests begin.
  bool ready = false;
  for (int attempt = 0; attempt < 10 && !ready; ++attempt) {
    pid_t probe = spawn({"xmessage", "-geometry", "40x20+0+0", "-title", "orvo-probe", "probe"}, openbox_log);
    ready = wait_for([&] { return manages_windows(display_); }, std::chrono::seconds(3));
    stop_process(probe);
  }
  if (!ready) throw gave_up("managed no window");
  if (!wait_for([&] { return !manages_windows(display_); }, std::chrono::seconds(10))) {
    throw gave_up("kept the probe window");
  }
}

XSession::~XSession() {
  stop();
}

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
