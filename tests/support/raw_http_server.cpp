#include "support/raw_http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <stdexcept>

namespace orvo::test {

namespace {

constexpr int POLL_STEP_MS = 20;
constexpr std::size_t MAX_HEADER_BYTES = 1 << 20;

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

const char* reason_of(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 409:
      return "Conflict";
    case 426:
      return "Upgrade Required";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

int listen_on_loopback(int backlog, std::uint16_t* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket() failed");
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, backlog) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  *port = ntohs(address.sin_port);
  return fd;
}

}  // namespace

// ---------------------------------------------------------------- RawRequest

std::string RawRequest::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (same_name(key, name)) return value;
  }
  return "";
}

bool RawRequest::has_header(const std::string& name) const {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return same_name(h.first, name); });
}

std::vector<std::string> RawRequest::header_names() const {
  std::vector<std::string> names;
  for (const auto& header : headers) names.push_back(header.first);
  return names;
}

std::string http_response(int status, std::string_view body, const RawHeaderList& headers) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason_of(status) + "\r\n";
  for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "Connection: close\r\n\r\n";
  out.append(body);
  return out;
}

// ---------------------------------------------------------------- RawConnection

RawConnection::RawConnection(RawHttpServer& server, int fd) : server_(server), fd_(fd) {}

RawConnection::~RawConnection() {
  if (ssl_ != nullptr) SSL_free(static_cast<SSL*>(ssl_));
}

bool RawConnection::wait_readable() {
  while (!server_.stopping_) {
    pollfd entry{fd_, POLLIN, 0};
    const int ready = ::poll(&entry, 1, POLL_STEP_MS);
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
  return false;
}

bool RawConnection::handshake() {
  if (server_.ssl_ctx_ == nullptr) return true;
  if (handshake_tried_) return ssl_ != nullptr;
  handshake_tried_ = true;
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(server_.ssl_ctx_));
  SSL_set_fd(ssl, fd_);
  if (SSL_accept(ssl) != 1) {
    ERR_clear_error();
    SSL_free(ssl);
    return false;
  }
  ssl_ = ssl;
  return true;
}

long RawConnection::read_some(char* buffer, std::size_t size) {
  if (ssl_ == nullptr || SSL_pending(static_cast<SSL*>(ssl_)) == 0) {
    if (!wait_readable()) return -1;
  }
  if (ssl_ != nullptr) {
    const int got = SSL_read(static_cast<SSL*>(ssl_), buffer, static_cast<int>(size));
    if (got <= 0) ERR_clear_error();
    return got;
  }
  return ::recv(fd_, buffer, size, 0);
}

std::optional<RawRequest> RawConnection::read_request() {
  if (!handshake()) return std::nullopt;
  char chunk[16384];
  std::size_t end = std::string::npos;
  while ((end = buffered_.find("\r\n\r\n")) == std::string::npos) {
    if (buffered_.size() > MAX_HEADER_BYTES) return std::nullopt;
    const long got = read_some(chunk, sizeof chunk);
    if (got <= 0) return std::nullopt;
    buffered_.append(chunk, static_cast<std::size_t>(got));
  }
  RawRequest request;
  const std::string head = buffered_.substr(0, end);
  buffered_.erase(0, end + 4);
  std::size_t line_end = head.find("\r\n");
  const std::string request_line = head.substr(0, line_end);
  const auto first_space = request_line.find(' ');
  const auto second_space = request_line.find(' ', first_space + 1);
  if (first_space == std::string::npos || second_space == std::string::npos) return std::nullopt;
  request.method = request_line.substr(0, first_space);
  request.target = request_line.substr(first_space + 1, second_space - first_space - 1);
  request.version = request_line.substr(second_space + 1);
  while (line_end != std::string::npos) {
    const std::size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    const std::string_view line =
        std::string_view(head).substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    request.headers.emplace_back(std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
  }
  std::size_t length = 0;
  if (request.has_header("Content-Length")) length = std::stoul(request.header("Content-Length"));
  while (buffered_.size() < length) {
    const long got = read_some(chunk, sizeof chunk);
    if (got <= 0) return std::nullopt;
    buffered_.append(chunk, static_cast<std::size_t>(got));
  }
  request.body = buffered_.substr(0, length);
  buffered_.erase(0, length);
  server_.record(request);
  return request;
}

std::optional<std::string> RawConnection::read_bytes(std::size_t count) {
  if (!handshake()) return std::nullopt;
  char chunk[16384];
  while (buffered_.size() < count) {
    const long got = read_some(chunk, std::min(sizeof chunk, count - buffered_.size()));
    if (got <= 0) return std::nullopt;
    buffered_.append(chunk, static_cast<std::size_t>(got));
  }
  std::string bytes = buffered_.substr(0, count);
  buffered_.erase(0, count);
  return bytes;
}

bool RawConnection::send(std::string_view bytes) {
  if (!handshake()) return false;
  while (!bytes.empty()) {
    long sent = 0;
    if (ssl_ != nullptr) {
      sent = SSL_write(static_cast<SSL*>(ssl_), bytes.data(), static_cast<int>(bytes.size()));
      if (sent <= 0) ERR_clear_error();
    } else {
      sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

void RawConnection::wait_for_close() {
  char chunk[4096];
  while (wait_readable()) {
    if (::recv(fd_, chunk, sizeof chunk, 0) <= 0) return;
  }
}

bool RawConnection::pause(std::chrono::milliseconds duration) {
  const auto until = std::chrono::steady_clock::now() + duration;
  while (std::chrono::steady_clock::now() < until) {
    if (server_.stopping_) return false;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        std::chrono::milliseconds(POLL_STEP_MS), until - std::chrono::steady_clock::now()));
  }
  return true;
}

void RawConnection::close() {
  ::shutdown(fd_, SHUT_RDWR);
}

// ---------------------------------------------------------------- RawHttpServer

RawHttpServer::RawHttpServer(Handler handler, Options options)
    : handler_(std::move(handler)), options_(std::move(options)) {
  if (options_.tls) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr || SSL_CTX_use_certificate_chain_file(ctx, options_.cert_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, options_.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
      if (ctx != nullptr) SSL_CTX_free(ctx);
      throw std::runtime_error("raw server: cannot load the TLS certificate");
    }
    ssl_ctx_ = ctx;
  }
  listen_fd_ = listen_on_loopback(64, &port_);
  acceptor_ = std::thread([this] { accept_loop(); });
}

RawHttpServer::~RawHttpServer() {
  stop();
  if (ssl_ctx_ != nullptr) SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
}

RawHttpServer::Handler RawHttpServer::answer_with(std::string answer) {
  return [answer = std::move(answer)](RawConnection& connection) {
    if (connection.read_request()) connection.send(answer);
  };
}

RawHttpServer::Handler RawHttpServer::answer_with(int status, std::string body) {
  return answer_with(http_response(status, body));
}

std::string RawHttpServer::url(const std::string& path) const {
  return std::string(options_.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<RawRequest> RawHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void RawHttpServer::record(const RawRequest& request) {
  std::lock_guard lock(mutex_);
  requests_.push_back(request);
}

void RawHttpServer::accept_loop() {
  while (!stopping_) {
    pollfd entry{listen_fd_, POLLIN, 0};
    if (::poll(&entry, 1, POLL_STEP_MS) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++connections_;
    std::lock_guard lock(mutex_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    open_fds_.push_back(fd);
    threads_.emplace_back([this, fd] { serve(fd); });
  }
}

void RawHttpServer::serve(int fd) {
  // OpenSSL writes to the socket with write(), which raises SIGPIPE when the
  // client has already gone (it rejected the certificate, it timed out). Kept
  // blocked on this thread, the signal stays pending here and dies with it.
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);
  {
    RawConnection connection(*this, fd);
    try {
      handler_(connection);
    } catch (...) {
      // a handler's failure ends its connection, nothing more
    }
    if (connection.ssl_ != nullptr) SSL_shutdown(static_cast<SSL*>(connection.ssl_));
  }
  std::lock_guard lock(mutex_);
  open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
  ::close(fd);
}

void RawHttpServer::stop() {
  if (stopping_.exchange(true)) return;
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    for (const int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    threads.swap(threads_);
  }
  for (auto& thread : threads) thread.join();
  ::close(listen_fd_);
}

// ---------------------------------------------------------------- the others

ClosedPort::ClosedPort() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("socket() failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd_);
    throw std::runtime_error("cannot bind on 127.0.0.1");
  }
  port_ = ntohs(address.sin_port);
}

ClosedPort::~ClosedPort() {
  ::close(fd_);
}

BlackHoleListener::BlackHoleListener() {
  // A backlog of 0 holds one connection; the second and later get their SYN
  // dropped while the queue stays full.
  listen_fd_ = listen_on_loopback(0, &port_);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port_);
  for (int i = 0; i < 2; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    fillers_.push_back(fd);
  }
  // The queue is full once the first filler's handshake has completed: wait
  // for that connection to be writable (the bound only guards against a hang).
  pollfd established{fillers_.front(), POLLOUT, 0};
  int error = 0;
  socklen_t length = sizeof error;
  if (::poll(&established, 1, 30'000) != 1 ||
      ::getsockopt(fillers_.front(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
    for (const int fd : fillers_) ::close(fd);
    ::close(listen_fd_);
    throw std::runtime_error("the black-hole listener's queue did not fill");
  }
}

BlackHoleListener::~BlackHoleListener() {
  for (const int fd : fillers_) ::close(fd);
  ::close(listen_fd_);
}

std::string BlackHoleListener::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

}  // namespace orvo::test
