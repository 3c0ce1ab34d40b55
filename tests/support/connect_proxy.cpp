#include "support/connect_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace orvo::test {

namespace {

bool send_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    data += sent;
    size -= static_cast<std::size_t>(sent);
  }
  return true;
}

std::string header_value(const std::string& head, const std::string& name) {
  std::string lower_head = head;
  std::transform(lower_head.begin(), lower_head.end(), lower_head.begin(), ::tolower);
  const auto at = lower_head.find("\r\n" + name + ":");
  if (at == std::string::npos) return "";
  const auto start = head.find_first_not_of(' ', at + 3 + name.size());
  return head.substr(start, head.find("\r\n", start) - start);
}

}  // namespace

ConnectProxy::ConnectProxy(int refuse_status) : refuse_status_(refuse_status) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(listen_fd_, 16) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("the test proxy cannot listen");
  }
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

ConnectProxy::~ConnectProxy() {
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  ::close(listen_fd_);
  {
    std::lock_guard lock(mu_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& worker : workers_) worker.join();
  for (int fd : open_fds_) ::close(fd);
}

std::vector<ConnectProxy::Tunnel> ConnectProxy::tunnels() const {
  std::lock_guard lock(mu_);
  return tunnels_;
}

void ConnectProxy::accept_loop() {
  while (!stopping_) {
    pollfd watch{listen_fd_, POLLIN, 0};
    if (::poll(&watch, 1, 100) <= 0) continue;
    const int client = ::accept(listen_fd_, nullptr, nullptr);
    if (client < 0) continue;
    std::lock_guard lock(mu_);
    open_fds_.push_back(client);
    workers_.emplace_back([this, client] { serve(client); });
  }
}

void ConnectProxy::serve(int client) {
  std::string head;
  char buffer[16384];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 16384) {
    const ssize_t got = ::recv(client, buffer, sizeof(buffer), 0);
    if (got <= 0) return;
    head.append(buffer, static_cast<std::size_t>(got));
  }
  const auto line_end = head.find("\r\n");
  const std::string line = head.substr(0, line_end);
  const auto first_space = line.find(' ');
  const auto second_space = line.find(' ', first_space + 1);
  const std::string method = line.substr(0, first_space);
  const std::string target = line.substr(first_space + 1, second_space - first_space - 1);
  {
    std::lock_guard lock(mu_);
    tunnels_.push_back(Tunnel{target, header_value(head, "proxy-authorization")});
  }
  auto answer = [client](const std::string& status) {
    const std::string text = "HTTP/1.1 " + status + "\r\nContent-Length: 0\r\n\r\n";
    send_all(client, text.data(), text.size());
  };
  if (refuse_status_ != 0) return answer(std::to_string(refuse_status_) + " Refused");
  const auto colon = target.rfind(':');
  const std::string host = target.substr(0, colon);
  if (method != "CONNECT" || colon == std::string::npos || (host != "127.0.0.1" && host != "[::1]")) {
    return answer("403 Forbidden");
  }
  const int upstream = ::socket(host == "127.0.0.1" ? AF_INET : AF_INET6, SOCK_STREAM, 0);
  {
    std::lock_guard lock(mu_);
    open_fds_.push_back(upstream);
  }
  bool connected = false;
  const int port = std::atoi(target.c_str() + colon + 1);
  if (host == "127.0.0.1") {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected = ::connect(upstream, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  } else {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(static_cast<std::uint16_t>(port));
    address.sin6_addr = in6addr_loopback;
    connected = ::connect(upstream, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  }
  if (!connected) return answer("502 Bad Gateway");
  answer("200 Connection established");
  // Anything the client sent after the request's head belongs to the tunnel.
  const std::string early = head.substr(head.find("\r\n\r\n") + 4);
  if (!early.empty() && !send_all(upstream, early.data(), early.size())) return;
  pollfd both[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
  while (!stopping_) {
    if (::poll(both, 2, 100) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if ((both[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const ssize_t got = ::recv(both[i].fd, buffer, sizeof(buffer), 0);
      if (got <= 0 || !send_all(both[1 - i].fd, buffer, static_cast<std::size_t>(got))) {
        ::shutdown(client, SHUT_RDWR);
        ::shutdown(upstream, SHUT_RDWR);
        return;
      }
    }
  }
}

}  // namespace orvo::test
