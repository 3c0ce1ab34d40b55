#pragma once

// One WebSocket session (ws:// or wss://) over Boost.Beast, run on the thread
// that calls run(): connecting (through the environment's proxy with HTTP
// CONNECT), the TLS handshake with the same trust as the HTTP client, the
// upgrade with the caller's headers, pings with a payload and a pong
// time-out, and every handler on that thread. send_text and close may be
// called from any thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace orvo {

// Messages larger than this are read to their end and dropped, not kept: one
// oversized message costs the bandwidth it takes and nothing else.
inline constexpr std::size_t MAX_WS_MESSAGE_BYTES = 1024 * 1024;

struct WebSocketUrl {
  bool secure = false;  // wss
  std::string host;     // without brackets for an IPv6 literal
  std::uint16_t port = 0;
  std::string target;  // path and query, "/" at least
};

// Accepts "ws://" and "wss://" URLs (scheme in any letter case) with an
// optional port; throws std::runtime_error for anything else, user
// information included.
WebSocketUrl parse_websocket_url(const std::string& url);

struct WebSocketOptions {
  // Sent with the upgrade request, in this order, after the protocol's own.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string ping_payload = "orvo-ping";
  double ping_interval_seconds = 25.0;
  // A session whose pong has not come this long after its ping ends as an error.
  double pong_timeout_seconds = 10.0;
  // Bounds connecting, the proxy tunnel, the TLS handshake and the upgrade together.
  double handshake_timeout_seconds = 12.0;
  // How long a close waits for the server's close frame before cutting the connection.
  double close_timeout_seconds = 2.0;
  // How long send_text from another thread waits for its frame to be written.
  double send_timeout_seconds = 10.0;
  std::size_t max_message_bytes = MAX_WS_MESSAGE_BYTES;
};

struct WebSocketHandlers {
  std::function<void()> on_open;
  // A complete message; `binary` for a binary frame. Messages over the size
  // bound never arrive here; on_oversized is told instead.
  std::function<void(const std::string& payload, bool binary)> on_message;
  std::function<void(std::size_t bytes)> on_oversized;
  std::function<void()> on_pong;
  // The reason the session failed or could not be made; for a refused
  // upgrade it carries the response's status and body.
  std::function<void(const std::string& error)> on_error;
  // Called last, once, however the session ended: the server's close code and
  // reason when a close frame came, else 0 and "".
  std::function<void(int code, const std::string& reason)> on_close;
};

class WebSocketClient : public std::enable_shared_from_this<WebSocketClient> {
 public:
  WebSocketClient(std::string url, WebSocketOptions options, WebSocketHandlers handlers);
  ~WebSocketClient();
  WebSocketClient(const WebSocketClient&) = delete;
  WebSocketClient& operator=(const WebSocketClient&) = delete;

  // Connects and runs the session until it ends; every handler runs on this
  // thread, and on_close is the last thing it does. Once only. Throws
  // nothing: every failure goes to on_error.
  void run();

  // Sends one text frame. From a handler (the session's own thread) the
  // frame is queued and true returned; from another thread the call waits
  // until the frame is written. Throws std::runtime_error when the session
  // is not open or the write fails.
  void send_text(const std::string& text);

  // Starts the closing handshake (code 1000), or abandons a session still
  // connecting. Any thread, any time, more than once; never blocks.
  void close();

  // The upgrade succeeded and the session has not ended.
  bool connected() const { return connected_.load(); }

  struct Impl;

 private:
  std::string url_;
  WebSocketOptions options_;
  WebSocketHandlers handlers_;
  std::atomic<bool> connected_{false};
  std::shared_ptr<Impl> impl_;
};

}  // namespace orvo
