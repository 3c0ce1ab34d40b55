// The real program: starts with one command, serves, stops cleanly on SIGTERM and SIGINT.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "sim_client.h"

extern char** environ;

using namespace simtest;

namespace {

class Program {
 public:
  explicit Program(std::vector<std::string> args) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    std::vector<std::string> all = {ORVO_PORTAL_SIM_BIN};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) throw std::runtime_error("spawn");
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    out_ = fds[0];
    fcntl(out_, F_SETFL, O_NONBLOCK);
  }
  ~Program() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }

  // Reads output until the pattern shows up; returns the first match group.
  std::optional<std::string> wait_for(const std::string& pattern, std::chrono::milliseconds timeout = 10s) {
    std::regex re(pattern);
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      std::smatch m;
      if (std::regex_search(text_, m, re)) return m.size() > 1 ? m[1].str() : m[0].str();
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return std::nullopt;
      pump(left);
    }
  }

  // Waits for the exit; the exit status, or nothing after the time-out.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        exited_ = true;
        pump(0ms);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      pump(20ms);
    }
    return std::nullopt;
  }

  void signal(int sig) { kill(pid_, sig); }
  const std::string& output() const { return text_; }

 private:
  void pump(std::chrono::milliseconds wait) {
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(wait.count())) <= 0) return;
    char buf[4096];
    for (;;) {
      ssize_t n = read(out_, buf, sizeof buf);
      if (n <= 0) break;
      text_.append(buf, static_cast<std::size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int out_ = -1;
  bool exited_ = false;
  std::string text_;
};

}  // namespace

TEST(PortalSimProgram, HelpDescribesTheCommandLine) {
  Program p({"--help"});
  auto code = p.wait_exit(5s);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
  EXPECT_NE(p.output().find("Usage: orvo-portal-sim"), std::string::npos);
  EXPECT_NE(p.output().find("--tls"), std::string::npos);
}

TEST(PortalSimProgram, BadOptionIsAUsageError) {
  Program p({"--frobnicate"});
  auto code = p.wait_exit(5s);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 2);
}

TEST(PortalSimProgram, ServesAndStopsCleanlyOnSigterm) {
  Program p({"--port", "0", "--device", "dev-a:tok-a"});
  auto port = p.wait_for(R"(orvo-portal-sim listening on http://127\.0\.0\.1:(\d+))");
  ASSERT_TRUE(port) << p.output();
  Target t;
  t.port = static_cast<std::uint16_t>(std::stoi(*port));
  auto r = get(t, "/api/application/version?current=2.1.5");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(get(t, "/api/device/attendance-state", {{"Authorization", "Device dev-a.tok-a"}}).status, 200);

  // An open WebSocket and an answer held back for a minute do not hold up the stop.
  WsClient ws(t);
  ASSERT_TRUE(ws.connect("/api/device/ws", {{"Authorization", "Device dev-a.tok-a"}}));
  ASSERT_TRUE(ws.next_of_type("hello"));
  ASSERT_EQ(
      post(t, "/__sim/faults", Json{{"endpoint", "attendance_state"}, {"kind", "real"}, {"delayMs", 60000}}).status,
      200);
  std::thread slow([&] { get(t, "/api/device/attendance-state", {{"Authorization", "Device dev-a.tok-a"}}, 20s); });
  ASSERT_TRUE(p.wait_for(R"(GET /api/device/attendance-state)", 5s));
  std::this_thread::sleep_for(200ms);

  auto started = std::chrono::steady_clock::now();
  p.signal(SIGTERM);
  auto code = p.wait_exit(5s);
  slow.join();
  ASSERT_TRUE(code) << p.output();
  EXPECT_EQ(*code, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  EXPECT_NE(p.output().find("received SIGTERM"), std::string::npos);
  EXPECT_TRUE(ws.wait_closed(2s));
  // The port is released.
  EXPECT_EQ(get(t, "/api/application/version", {}, 1s).status, 0);
}

TEST(PortalSimProgram, StopsOnSigintWithTls) {
  Program p({"--port", "0", "--tls", "--quiet"});
  auto port = p.wait_for(R"(listening on https://127\.0\.0\.1:(\d+))");
  ASSERT_TRUE(port) << p.output();
  auto cert = p.wait_for(R"(TLS CA certificate: (\S+))");
  ASSERT_TRUE(cert);
  Target t;
  t.port = static_cast<std::uint16_t>(std::stoi(*port));
  t.tls = true;
  t.ca_file = *cert;
  EXPECT_EQ(get(t, "/api/application/version?current=2.1.5").status, 200);
  p.signal(SIGINT);
  auto code = p.wait_exit(5s);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
  EXPECT_FALSE(std::filesystem::exists(*cert));
}

TEST(PortalSimProgram, BusyPortIsReported) {
  Program a({"--port", "0", "--quiet"});
  auto port = a.wait_for(R"(listening on http://127\.0\.0\.1:(\d+))");
  ASSERT_TRUE(port);
  Program b({"--port", *port});
  auto code = b.wait_exit(5s);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 1);
  a.signal(SIGTERM);
  EXPECT_EQ(a.wait_exit(5s), 0);
}
