#include "orvo_leave_back_support/cloud/websocket_client.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <deque>
#include <future>
#include <optional>
#include <stdexcept>
#include <thread>

#include "orvo_leave_back_support/app_constants.h"
#include "orvo_leave_back_support/cloud/proxy_env.h"
#include "orvo_leave_back_support/cloud/tls_trust.h"
#include "orvo_leave_back_support/text.h"

namespace orvo {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

namespace {

// Bytes taken from the socket per read; also how far a message may overshoot
// the size bound before it is recognised as too large.
constexpr std::size_t READ_CHUNK_BYTES = 64 * 1024;
// How much of a refused upgrade's body goes into the error text.
constexpr std::size_t MAX_REFUSAL_BODY_CHARS = 2048;

bool is_ip_literal(const std::string& host) {
  beast::error_code ec;
  net::ip::make_address(host, ec);
  return !ec;
}

std::string host_with_port(const std::string& host, std::uint16_t port, bool with_port) {
  std::string text = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (with_port) text += ":" + std::to_string(port);
  return text;
}

std::chrono::steady_clock::duration seconds(double value) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(std::max(0.0, value)));
}

std::string seconds_text(double value) {
  std::string text = std::to_string(value);
  text.erase(text.find_last_not_of('0') + 1);
  if (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

}  // namespace

WebSocketUrl parse_websocket_url(const std::string& url) {
  WebSocketUrl parsed;
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string::npos) throw std::runtime_error("Invalid WebSocket URL: " + url);
  const std::string scheme = text::lower(url.substr(0, scheme_end));
  if (scheme == "wss") {
    parsed.secure = true;
  } else if (scheme != "ws") {
    throw std::runtime_error("Invalid WebSocket URL (scheme " + scheme + "): " + url);
  }
  const std::string rest = url.substr(scheme_end + 3);
  const auto authority_end = rest.find_first_of("/?#");
  const std::string authority = rest.substr(0, authority_end);
  std::string target = authority_end == std::string::npos ? "/" : rest.substr(authority_end);
  target = target.substr(0, target.find('#'));
  if (target.empty() || target.front() != '/') target = "/" + target;
  for (unsigned char c : target) {
    if (c <= 0x20 || c == 0x7f) throw std::runtime_error("Invalid WebSocket URL (path): " + url);
  }
  parsed.target = target;
  if (authority.find('@') != std::string::npos) throw std::runtime_error("Invalid WebSocket URL (user): " + url);
  std::string port_text;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string::npos) throw std::runtime_error("Invalid WebSocket URL (host): " + url);
    parsed.host = authority.substr(1, close - 1);
    const std::string after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') throw std::runtime_error("Invalid WebSocket URL (host): " + url);
      port_text = after.substr(1);
    }
  } else {
    const auto colon = authority.find(':');
    parsed.host = authority.substr(0, colon);
    if (colon != std::string::npos) port_text = authority.substr(colon + 1);
  }
  if (parsed.host.empty()) throw std::runtime_error("Invalid WebSocket URL (host): " + url);
  for (unsigned char c : parsed.host) {
    if (c <= 0x20 || c == 0x7f || c == '/' || c == '\\')
      throw std::runtime_error("Invalid WebSocket URL (host): " + url);
  }
  if (port_text.empty()) {
    parsed.port = parsed.secure ? 443 : 80;
  } else {
    const auto port = parse_port(port_text);
    if (!port) throw std::runtime_error("Invalid WebSocket URL (port): " + url);
    parsed.port = *port;
  }
  return parsed;
}

// What the session hands back to the thread that wrote something: "" when the
// frame went out, else the reason.
using WriteDone = std::shared_ptr<std::promise<std::string>>;

class SessionBase {
 public:
  virtual ~SessionBase() = default;
  virtual void start() = 0;
  virtual void enqueue_text(std::string text, WriteDone done) = 0;
  virtual void request_close() = 0;

  // Filled in as the session goes; read by run() once the loop has ended.
  std::string failure;
  int close_code = 0;
  std::string close_reason;
};

struct WebSocketClient::Impl {
  net::io_context ioc{1};
  std::mutex mu;  // guards finished and the decision to post into ioc
  bool finished = false;
  bool close_requested = false;
  std::thread::id io_thread;
  std::unique_ptr<SessionBase> session;
};

namespace {

template <class Ws>
class Session final : public SessionBase {
  static constexpr bool secure = !std::is_same_v<Ws, websocket::stream<beast::tcp_stream>>;

 public:
  template <class... Args>
  Session(net::io_context& ioc, const WebSocketUrl& url, std::optional<ProxyTarget> proxy,
          const WebSocketOptions& options, const WebSocketHandlers& handlers, std::atomic<bool>& connected,
          Args&&... stream_args)
      : ioc_(ioc),
        url_(url),
        proxy_(std::move(proxy)),
        options_(options),
        handlers_(handlers),
        connected_(connected),
        resolver_(ioc),
        ws_(std::forward<Args>(stream_args)...),
        ping_timer_(ioc),
        pong_timer_(ioc),
        close_timer_(ioc) {}

  void start() override {
    tcp_layer().expires_after(seconds(options_.handshake_timeout_seconds));
    const std::string host = proxy_ ? proxy_->host : url_.host;
    const std::uint16_t port = proxy_ ? proxy_->port : url_.port;
    resolver_.async_resolve(host, std::to_string(port),
                            [this](beast::error_code ec, tcp::resolver::results_type results) {
                              if (ended_) return;
                              if (ec) return fail_connect("cannot resolve the host", ec);
                              tcp_layer().async_connect(results, [this](beast::error_code ec, const auto&) {
                                if (ended_) return;
                                if (ec) return fail_connect("cannot connect", ec);
                                // Small frames (acknowledgements, pings) go out at once
                                // instead of waiting for the peer's delayed ACK.
                                beast::error_code ignored;
                                tcp_layer().socket().set_option(tcp::no_delay(true), ignored);
                                if (proxy_) return open_tunnel();
                                tls_handshake();
                              });
                            });
  }

  void enqueue_text(std::string text, WriteDone done) override {
    if (ended_ || !opened_) {
      if (done) done->set_value("WebSocket is not connected");
      return;
    }
    outq_.push_back(Out{Out::Text, std::move(text), std::move(done)});
    pump();
  }

  void request_close() override {
    if (ended_) return;
    if (!opened_) {
      if (failure.empty()) failure = "closed before the session opened";
      // Marked ended, not only cut: a resolve or handshake step that had
      // already finished still delivers its result, and must not connect a
      // fresh socket or open the session. Not end(): its expiry reset may not
      // run while the connect is still outstanding. The loop is stopped as
      // end() stops it: an upgrade under way keeps the WebSocket's handshake
      // timer armed, which would hold the run until that time-out.
      ended_ = true;
      connected_ = false;
      cut();
      ioc_.stop();
      return;
    }
    if (close_queued_) return;
    close_queued_ = true;
    outq_.push_back(Out{Out::Close, {}, nullptr});
    pump();
    close_timer_.expires_after(seconds(options_.close_timeout_seconds));
    // A peer that does not answer the close ends the session here. end(), not
    // only cut(): an operation Beast holds suspended behind the close would
    // keep the loop alive for good once the socket is gone.
    close_timer_.async_wait([this](beast::error_code ec) {
      if (!ec) end();
    });
  }

 private:
  struct Out {
    enum Kind { Text, Ping, Close } kind;
    std::string data;
    WriteDone done;
  };

  beast::tcp_stream& tcp_layer() { return beast::get_lowest_layer(ws_); }

  void fail_connect(const std::string& what, beast::error_code ec) {
    if (failure.empty()) {
      const std::string where = proxy_ ? "proxy " + host_with_port(proxy_->host, proxy_->port, true)
                                       : host_with_port(url_.host, url_.port, true);
      failure = ec == beast::error::timeout ? "Timed out connecting to " + where
                                            : "Cannot connect to " + where + ": " + what + ": " + ec.message();
    }
    end();
  }

  void fail(const std::string& text) {
    if (failure.empty()) failure = text;
    end();
  }

  // HTTP CONNECT through the proxy; the WebSocket (and its TLS) then runs
  // inside the tunnel exactly as over a direct connection.
  void open_tunnel() {
    auto request = std::make_shared<http::request<http::empty_body>>();
    request->method(http::verb::connect);
    request->version(11);
    const std::string authority = host_with_port(url_.host, url_.port, true);
    request->target(authority);
    request->set(http::field::host, authority);
    request->set(http::field::user_agent, std::string(APP_NAME) + "/" + APP_VERSION);
    if (!proxy_->authorization.empty()) request->set(http::field::proxy_authorization, proxy_->authorization);
    http::async_write(tcp_layer(), *request, [this, request](beast::error_code ec, std::size_t) {
      if (ended_) return;
      if (ec) return fail_connect("proxy tunnel", ec);
      tunnel_parser_.emplace();
      tunnel_parser_->skip(true);  // a CONNECT answer has no body
      http::async_read_header(tcp_layer(), tunnel_buffer_, *tunnel_parser_, [this](beast::error_code ec, std::size_t) {
        if (ended_) return;
        if (ec) return fail_connect("proxy tunnel", ec);
        const auto& answer = tunnel_parser_->get();
        if (answer.result_int() < 200 || answer.result_int() > 299) {
          return fail("Proxy refused the tunnel to " + host_with_port(url_.host, url_.port, true) + ": HTTP " +
                      std::to_string(answer.result_int()) + " " + std::string(answer.reason()));
        }
        if (tunnel_buffer_.size() != 0) return fail("Proxy sent data before the tunnel was open");
        tls_handshake();
      });
    });
  }

  void tls_handshake() {
    if constexpr (secure) {
      SSL* native = ws_.next_layer().native_handle();
      if (!is_ip_literal(url_.host)) SSL_set_tlsext_host_name(native, url_.host.c_str());
      X509_VERIFY_PARAM* param = SSL_get0_param(native);
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      const int set = is_ip_literal(url_.host) ? X509_VERIFY_PARAM_set1_ip_asc(param, url_.host.c_str())
                                               : X509_VERIFY_PARAM_set1_host(param, url_.host.c_str(), 0);
      if (set != 1) return fail("Cannot verify the host name " + url_.host);
      ws_.next_layer().async_handshake(ssl::stream_base::client, [this](beast::error_code ec) {
        if (ended_) return;
        if (ec) {
          if (failure.empty()) failure = "TLS handshake with " + url_.host + " failed: " + ec.message();
          return end();
        }
        upgrade();
      });
    } else {
      upgrade();
    }
  }

  void upgrade() {
    ws_.set_option(websocket::stream_base::decorator([headers = options_.headers](websocket::request_type& request) {
      request.set(http::field::user_agent, std::string(APP_NAME) + "/" + APP_VERSION);
      for (const auto& [name, value] : headers) request.insert(name, value);
    }));
    // Our own pings watch the connection; Beast's idle pings would send empty ones.
    websocket::stream_base::timeout timeout{};
    timeout.handshake_timeout = seconds(options_.handshake_timeout_seconds);
    timeout.idle_timeout = websocket::stream_base::none();
    timeout.keep_alive_pings = false;
    ws_.set_option(timeout);
    // Messages are bounded by this session (read to their end and dropped),
    // not by Beast, which would end the session on the first large one.
    ws_.read_message_max(0);
    ws_.auto_fragment(false);
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) on_pong();
    });
    const std::string host = host_with_port(url_.host, url_.port, url_.port != (secure ? 443 : 80));
    ws_.async_handshake(response_, host, url_.target, [this](beast::error_code ec) {
      // A close while connecting ended the session: a handshake that had
      // finished by then must not open it (its timers would keep the run alive).
      if (ended_) return;
      if (ec == websocket::error::upgrade_declined) {
        std::string body = response_.body().substr(0, MAX_REFUSAL_BODY_CHARS);
        return fail("Handshake status " + std::to_string(response_.result_int()) + " " +
                    std::string(response_.reason()) + (body.empty() ? "" : ": " + body));
      }
      if (ec) {
        if (failure.empty()) {
          failure = ec == beast::error::timeout ? "Timed out during the WebSocket handshake"
                                                : "WebSocket handshake failed: " + ec.message();
        }
        return end();
      }
      tcp_layer().expires_never();
      opened_ = true;
      connected_ = true;
      if (handlers_.on_open) handlers_.on_open();
      if (ended_) return;
      read();
      schedule_ping();
    });
  }

  void read() {
    ws_.async_read_some(buffer_, READ_CHUNK_BYTES, [this](beast::error_code ec, std::size_t bytes) {
      if (ec) {
        if (ec == websocket::error::closed) {
          close_code = static_cast<int>(ws_.reason().code);
          close_reason = std::string(ws_.reason().reason.c_str());
        } else if (failure.empty() && !close_queued_) {
          failure = ec == net::error::eof ? "Connection closed by the server without a close frame"
                                          : "WebSocket read failed: " + ec.message();
        }
        return end();
      }
      message_bytes_ += bytes;
      if (!discarding_ && buffer_.size() > options_.max_message_bytes) discarding_ = true;
      if (discarding_) buffer_.consume(buffer_.size());
      if (ws_.is_message_done()) {
        const std::size_t total = message_bytes_;
        const bool dropped = discarding_;
        message_bytes_ = 0;
        discarding_ = false;
        if (dropped) {
          if (handlers_.on_oversized) handlers_.on_oversized(total);
        } else {
          const std::string payload = beast::buffers_to_string(buffer_.data());
          buffer_.consume(buffer_.size());
          if (handlers_.on_message) handlers_.on_message(payload, ws_.got_binary());
        }
      }
      if (!ended_) read();
    });
  }

  void schedule_ping() {
    ping_timer_.expires_after(seconds(options_.ping_interval_seconds));
    ping_timer_.async_wait([this](beast::error_code ec) {
      if (ec || ended_) return;
      if (!close_queued_) {
        outq_.push_back(Out{Out::Ping, options_.ping_payload, nullptr});
        pump();
      }
      schedule_ping();
    });
  }

  void on_ping_sent() {
    if (awaiting_pong_) return;  // the earlier ping's deadline still runs
    awaiting_pong_ = true;
    pong_timer_.expires_after(seconds(options_.pong_timeout_seconds));
    pong_timer_.async_wait([this](beast::error_code ec) {
      if (ec || !awaiting_pong_ || ended_) return;
      fail("No pong within " + seconds_text(options_.pong_timeout_seconds) + " seconds of the ping");
    });
  }

  void on_pong() {
    awaiting_pong_ = false;
    pong_timer_.cancel();
    if (handlers_.on_pong) handlers_.on_pong();
  }

  void pump() {
    if (writing_ || outq_.empty() || ended_) return;
    writing_ = true;
    Out& out = outq_.front();
    auto done = [this](beast::error_code ec, std::size_t = 0) {
      writing_ = false;
      Out finished = std::move(outq_.front());
      outq_.pop_front();
      if (finished.done) finished.done->set_value(ec ? "WebSocket send failed: " + ec.message() : "");
      if (ec) {
        if (!ended_ && !close_queued_) fail("WebSocket write failed: " + ec.message());
        return;
      }
      if (finished.kind == Out::Ping) on_ping_sent();
      pump();
    };
    switch (out.kind) {
      case Out::Text:
        ws_.text(true);
        ws_.async_write(net::buffer(out.data), done);
        break;
      case Out::Ping: {
        websocket::ping_data payload(out.data.substr(0, 125).c_str());
        ws_.async_ping(payload, [done](beast::error_code ec) { done(ec); });
        break;
      }
      case Out::Close:
        ws_.async_close(websocket::close_code::normal, [done](beast::error_code ec) { done(ec); });
        break;
    }
  }

  // Cuts the connection: every operation still under way ends with an error,
  // so the loop runs out of work and run() returns.
  void cut() {
    beast::error_code ignored;
    resolver_.cancel();
    tcp_layer().socket().shutdown(tcp::socket::shutdown_both, ignored);
    tcp_layer().socket().close(ignored);
  }

  void end() {
    if (ended_) return;
    ended_ = true;
    connected_ = false;
    ping_timer_.cancel();
    pong_timer_.cancel();
    close_timer_.cancel();
    // Only before the session opened: afterwards the expiry is already never,
    // and with a read and a write both under way the stream refuses a reset.
    if (!opened_) tcp_layer().expires_never();
    cut();
    // Every writer hears now, the one whose frame is under way too: Beast may
    // leave that write suspended for good once the loop has stopped.
    for (auto& out : outq_) {
      if (out.done) out.done->set_value("WebSocket session ended");
      out.done.reset();
    }
    if (outq_.size() > (writing_ ? 1u : 0u)) outq_.erase(outq_.begin() + (writing_ ? 1 : 0), outq_.end());
    // Beast's own handshake timer may still be pending and would keep the
    // loop alive until it fires; the session is over, so the loop ends now.
    ioc_.stop();
  }

  net::io_context& ioc_;
  WebSocketUrl url_;
  std::optional<ProxyTarget> proxy_;
  const WebSocketOptions& options_;
  const WebSocketHandlers& handlers_;
  std::atomic<bool>& connected_;
  tcp::resolver resolver_;
  Ws ws_;
  net::steady_timer ping_timer_;
  net::steady_timer pong_timer_;
  net::steady_timer close_timer_;
  beast::flat_buffer buffer_;
  beast::flat_buffer tunnel_buffer_;
  std::optional<http::response_parser<http::empty_body>> tunnel_parser_;
  websocket::response_type response_;
  std::deque<Out> outq_;
  std::size_t message_bytes_ = 0;
  bool discarding_ = false;
  bool writing_ = false;
  bool opened_ = false;
  bool ended_ = false;
  bool close_queued_ = false;
  bool awaiting_pong_ = false;
};

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

}  // namespace

WebSocketClient::WebSocketClient(std::string url, WebSocketOptions options, WebSocketHandlers handlers)
    : url_(std::move(url)),
      options_(std::move(options)),
      handlers_(std::move(handlers)),
      impl_(std::make_shared<Impl>()) {}

WebSocketClient::~WebSocketClient() = default;

void WebSocketClient::run() {
  std::string failure;
  int code = 0;
  std::string reason;
  // The TLS context outlives the session that uses it.
  std::optional<ssl::context> tls;
  try {
    const WebSocketUrl url = parse_websocket_url(url_);
    std::optional<ProxyTarget> proxy = proxy_from_environment(url.secure, url.host);
    {
      std::lock_guard lock(impl_->mu);
      impl_->io_thread = std::this_thread::get_id();
      if (impl_->close_requested) throw std::runtime_error("closed before the session opened");
      if (url.secure) {
        tls.emplace(ssl::context::tls_client);
        SSL_CTX_set_min_proto_version(tls->native_handle(), TLS1_2_VERSION);
        if (auto error = trust_cloud_servers(tls->native_handle())) {
          throw std::runtime_error("TLS setup failed: " + *error);
        }
        tls->set_verify_mode(ssl::verify_peer);
        impl_->session = std::make_unique<Session<TlsWs>>(impl_->ioc, url, std::move(proxy), options_, handlers_,
                                                          connected_, impl_->ioc, *tls);
      } else {
        impl_->session = std::make_unique<Session<PlainWs>>(impl_->ioc, url, std::move(proxy), options_, handlers_,
                                                            connected_, impl_->ioc);
      }
    }
    impl_->session->start();
    impl_->ioc.run();
    failure = impl_->session->failure;
    code = impl_->session->close_code;
    reason = impl_->session->close_reason;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  connected_ = false;
  {
    std::lock_guard lock(impl_->mu);
    impl_->finished = true;
  }
  // Completions of the cut operations, and posts that slipped in before
  // `finished` was set, still run (and fail their writers) rather than leave
  // a sender waiting for its time-out.
  impl_->ioc.restart();
  impl_->ioc.poll();
  if (!failure.empty() && handlers_.on_error) handlers_.on_error(failure);
  if (handlers_.on_close) handlers_.on_close(code, reason);
}

void WebSocketClient::send_text(const std::string& text) {
  auto done = std::make_shared<std::promise<std::string>>();
  auto result = done->get_future();
  bool on_io_thread = false;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->finished || !impl_->session || !connected_) throw std::runtime_error("WebSocket is not connected");
    on_io_thread = impl_->io_thread == std::this_thread::get_id();
    if (on_io_thread) {
      impl_->session->enqueue_text(text, nullptr);
      return;
    }
    net::post(impl_->ioc, [impl = impl_, text, done]() mutable { impl->session->enqueue_text(std::move(text), done); });
  }
  if (result.wait_for(seconds(options_.send_timeout_seconds)) != std::future_status::ready) {
    throw std::runtime_error("WebSocket send timed out");
  }
  const std::string error = result.get();
  if (!error.empty()) throw std::runtime_error(error);
}

void WebSocketClient::close() {
  std::lock_guard lock(impl_->mu);
  impl_->close_requested = true;
  if (impl_->finished || !impl_->session) return;
  net::post(impl_->ioc, [impl = impl_] { impl->session->request_close(); });
}

}  // namespace orvo
