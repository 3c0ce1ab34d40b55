#pragma once

// A small HTTP proxy on 127.0.0.1 that serves only CONNECT, to 127.0.0.1 and
// ::1 only: what a network that lets traffic out only through a proxy puts in
// front of the device. Each tunnel runs on a thread of its own and pumps bytes
// both ways until one side closes or the proxy stops. Records every CONNECT.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvo::test {

class ConnectProxy {
 public:
  struct Tunnel {
    std::string target;               // "host:port" as asked
    std::string proxy_authorization;  // "" when none was sent
  };

  // `refuse_status` other than 0: every CONNECT is answered with that status.
  explicit ConnectProxy(int refuse_status = 0);
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<Tunnel> tunnels() const;

 private:
  void accept_loop();
  void serve(int client);

  int refuse_status_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::vector<Tunnel> tunnels_;
  std::vector<std::thread> workers_;
  std::vector<int> open_fds_;
};

}  // namespace orvo::test
