#pragma once

// A tiny HTTP/1.1 server on 127.0.0.1 for transport tests that need exact
// control of the bytes and of the timing: a scripted answer, an answer that
// never comes, a connection dropped half-way, bytes that are not HTTP. Each
// connection runs the test's handler on a thread of its own. Optional TLS
// (OpenSSL) with a certificate from TestCertificates.
//
// The portal simulator is the server for ordinary exchanges; this one is for
// what a well-behaved server never does.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace orvo::test {

using RawHeaderList = std::vector<std::pair<std::string, std::string>>;

struct RawRequest {
  std::string method;
  std::string target;
  std::string version;
  RawHeaderList headers;  // as sent, in order
  std::string body;

  std::string header(const std::string& name) const;  // case-insensitive; "" when absent
  bool has_header(const std::string& name) const;
  std::vector<std::string> header_names() const;  // in order, as sent
};

class RawHttpServer;

// One accepted connection, as a handler sees it. With TLS the handshake
// happens at the first read_request or send.
class RawConnection {
 public:
  // Reads one request: the header block and a body of Content-Length bytes.
  // Nothing when the peer closed first, the server stops or the bytes are not
  // a request.
  std::optional<RawRequest> read_request();
  // Reads exactly this many bytes past what read_request took; nothing when
  // the peer closed first or the server stops.
  std::optional<std::string> read_bytes(std::size_t count);
  // Sends the bytes as they are; false when the peer is gone.
  bool send(std::string_view bytes);
  // Reads and discards (no TLS handshake) until the peer closes or the server
  // stops: a server that accepted and never answers.
  void wait_for_close();
  // Sleeps, cut short when the server stops. False when it was cut short.
  bool pause(std::chrono::milliseconds duration);
  // The server's own end: closes the connection now.
  void close();
  // With TLS: the handshake now, before any request is read (true without
  // TLS). False when it failed.
  bool handshake();

 private:
  friend class RawHttpServer;
  RawConnection(RawHttpServer& server, int fd);
  ~RawConnection();
  // Waits until the socket is readable; false on stop.
  bool wait_readable();
  long read_some(char* buffer, std::size_t size);

  RawHttpServer& server_;
  int fd_;
  void* ssl_ = nullptr;  // SSL*
  bool handshake_tried_ = false;
  std::string buffered_;
};

// A complete answer: status line with a reason phrase, Content-Length, the
// given headers and the body.
std::string http_response(int status, std::string_view body,
                          const RawHeaderList& headers = {{"Content-Type", "application/json"}});

struct RawServerOptions {
  bool tls = false;
  std::string cert_file = "";  // PEM, with TLS
  std::string key_file = "";   // PEM, with TLS
};

class RawHttpServer {
 public:
  using Handler = std::function<void(RawConnection&)>;
  using Options = RawServerOptions;

  explicit RawHttpServer(Handler handler, Options options = {});
  ~RawHttpServer();  // stops
  RawHttpServer(const RawHttpServer&) = delete;
  RawHttpServer& operator=(const RawHttpServer&) = delete;

  // Every handler as one: read a request, send `answer`, close.
  static Handler answer_with(std::string answer);
  static Handler answer_with(int status, std::string body);

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:{port}{path}" (https with TLS).
  std::string url(const std::string& path = "/") const;
  // Every request read so far, in order of arrival.
  std::vector<RawRequest> requests() const;
  int connections() const { return connections_.load(); }
  // Ends every connection and joins every thread; idempotent.
  void stop();

 private:
  friend class RawConnection;
  void accept_loop();
  void serve(int fd);
  void record(const RawRequest& request);

  Handler handler_;
  Options options_;
  void* ssl_ctx_ = nullptr;  // SSL_CTX*
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mutex_;
  std::vector<RawRequest> requests_;
  std::vector<int> open_fds_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

// A port on 127.0.0.1 where nothing listens: connecting is refused. The port
// stays bound (without listening, without SO_REUSEADDR) while the object
// lives, so no other socket of any test can take it in the meantime.
class ClosedPort {
 public:
  ClosedPort();
  ~ClosedPort();
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A listening socket whose accept queue is full and never drained: a further
// connection attempt gets no answer at all, as from a host that drops packets.
class BlackHoleListener {
 public:
  BlackHoleListener();
  ~BlackHoleListener();
  BlackHoleListener(const BlackHoleListener&) = delete;
  BlackHoleListener& operator=(const BlackHoleListener&) = delete;
  std::uint16_t port() const { return port_; }
  std::string url(const std::string& path = "/") const;

 private:
  int listen_fd_ = -1;
  std::vector<int> fillers_;
  std::uint16_t port_ = 0;
};

}  // namespace orvo::test
