#pragma once

// Minimal clients for the simulator's own tests: one HTTP exchange per call
// (plain or TLS, with a time-out) and a WebSocket client whose reads wait for
// at most a given time. Built on Boost.Beast, independent of the product.

#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <variant>

#include "orvo_leave_back_support/json.h"

namespace simtest {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using orvo::Json;
using namespace std::chrono_literals;

struct Target {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
  bool tls = false;
  std::string ca_file;  // TLS: the certificate to trust
};

struct HttpResult {
  int status = 0;  // 0: no answer
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string error;                          // transport failure, "" if none
  double seconds = 0;                         // how long the exchange took

  Json json() const {
    Json j = Json::parse(body, nullptr, false);
    return j.is_discarded() ? Json(nullptr) : j;
  }
};

inline std::unique_ptr<ssl::context> client_ctx(const Target& t) {
  auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
  if (!t.ca_file.empty()) ctx->load_verify_file(t.ca_file);
  ctx->set_verify_mode(ssl::verify_peer);
  ctx->set_verify_callback(ssl::host_name_verification(t.host));
  return ctx;
}

// One request on its own connection ("Connection: close").
inline HttpResult http_call(const Target& t, const std::string& method, const std::string& target,
                            const std::optional<std::string>& body = std::nullopt,
                            const std::map<std::string, std::string>& headers = {},
                            std::chrono::milliseconds timeout = 10s) {
  HttpResult out;
  auto started = std::chrono::steady_clock::now();
  net::io_context ioc;
  auto ctx = t.tls ? client_ctx(t) : nullptr;
  http::request<http::string_body> req{http::string_to_verb(method), target, 11};
  req.set(http::field::host, t.host + ":" + std::to_string(t.port));
  req.set(http::field::user_agent, "Orvo Attendance/2.1.5");
  req.set(http::field::accept, "application/json");
  req.set(http::field::connection, "close");
  for (auto& [k, v] : headers) req.set(k, v);
  if (body) {
    req.set(http::field::content_type, "application/json");
    req.body() = *body;
  }
  req.prepare_payload();
  http::response_parser<http::string_body> parser;
  parser.body_limit(16 * 1024 * 1024);
  beast::flat_buffer buffer;
  bool done = false;
  auto finish = [&](beast::error_code ec) {
    if (ec && out.error.empty()) out.error = ec.message();
    done = true;
  };
  tcp::endpoint ep(net::ip::make_address(t.host), t.port);

  if (!t.tls) {
    beast::tcp_stream s(ioc);
    s.expires_after(timeout);
    s.async_connect(ep, [&](beast::error_code ec) {
      if (ec) return finish(ec);
      http::async_write(s, req, [&](beast::error_code ec, std::size_t) {
        if (ec) return finish(ec);
        http::async_read(s, buffer, parser, [&](beast::error_code ec, std::size_t) { finish(ec); });
      });
    });
    ioc.run();
  } else {
    beast::ssl_stream<beast::tcp_stream> s(ioc, *ctx);
    SSL_set_tlsext_host_name(s.native_handle(), t.host.c_str());
    beast::get_lowest_layer(s).expires_after(timeout);
    beast::get_lowest_layer(s).async_connect(ep, [&](beast::error_code ec) {
      if (ec) return finish(ec);
      s.async_handshake(ssl::stream_base::client, [&](beast::error_code ec) {
        if (ec) return finish(ec);
        http::async_write(s, req, [&](beast::error_code ec, std::size_t) {
          if (ec) return finish(ec);
          http::async_read(s, buffer, parser, [&](beast::error_code ec, std::size_t) { finish(ec); });
        });
      });
    });
    ioc.run();
  }
  (void)done;
  if (parser.is_header_done()) {
    auto& res = parser.get();
    out.status = static_cast<int>(res.result_int());
    for (auto& f : res) {
      std::string k(f.name_string());
      for (auto& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      out.headers[k] = std::string(f.value());
    }
    out.body = res.body();
  }
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  return out;
}

inline HttpResult get(const Target& t, const std::string& target, const std::map<std::string, std::string>& h = {},
                      std::chrono::milliseconds timeout = 10s) {
  return http_call(t, "GET", target, std::nullopt, h, timeout);
}

inline HttpResult post(const Target& t, const std::string& target, const Json& body,
                       const std::map<std::string, std::string>& h = {}, std::chrono::milliseconds timeout = 10s) {
  return http_call(t, "POST", target, body.dump(), h, timeout);
}

// A WebSocket client. All operations run on the caller's thread; reads wait
// for at most the time given and leave the connection open on a time-out.
class WsClient {
 public:
  explicit WsClient(Target t) : target_(std::move(t)) {}

  // Handshake; on refusal `status` and `body` hold the HTTP answer.
  bool connect(const std::string& path, const std::map<std::string, std::string>& headers = {},
               std::chrono::milliseconds timeout = 10s) {
    tcp::endpoint ep(net::ip::make_address(target_.host), target_.port);
    beast::error_code result;
    bool done = false;
    auto decorate = [headers](websocket::request_type& req) {
      for (auto& [k, v] : headers) req.set(k, v);
    };
    if (target_.tls) {
      ctx_ = client_ctx(target_);
      auto& ws = stream_.emplace<Tls>(ioc_, *ctx_);
      SSL_set_tlsext_host_name(ws.next_layer().native_handle(), target_.host.c_str());
      beast::get_lowest_layer(ws).expires_after(timeout);
      ws.set_option(websocket::stream_base::decorator(decorate));
      beast::get_lowest_layer(ws).async_connect(ep, [&](beast::error_code ec) {
        if (ec) return result = ec, void(done = true);
        ws.next_layer().async_handshake(ssl::stream_base::client, [&](beast::error_code ec) {
          if (ec) return result = ec, void(done = true);
          ws.async_handshake(response_, host_header(), path, [&](beast::error_code ec) {
            result = ec;
            done = true;
          });
        });
      });
    } else {
      auto& ws = stream_.emplace<Plain>(ioc_);
      beast::get_lowest_layer(ws).expires_after(timeout);
      ws.set_option(websocket::stream_base::decorator(decorate));
      beast::get_lowest_layer(ws).async_connect(ep, [&](beast::error_code ec) {
        if (ec) return result = ec, void(done = true);
        ws.async_handshake(response_, host_header(), path, [&](beast::error_code ec) {
          result = ec;
          done = true;
        });
      });
    }
    run_until([&] { return done; }, timeout + 1s);
    status = static_cast<int>(response_.result_int());
    body = response_.body();
    if (result || !done) {
      error = result ? result.message() : "timeout";
      return false;
    }
    visit([&](auto& ws) {
      beast::get_lowest_layer(ws).expires_never();
      ws.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
        if (kind == websocket::frame_type::pong) pongs.push_back(std::string(payload));
      });
    });
    open_ = true;
    start_read();
    return true;
  }

  // The next text message, or nothing after the time-out or when closed.
  std::optional<std::string> next(std::chrono::milliseconds timeout = 5s) {
    run_until([&] { return !inbox_.empty() || closed; }, timeout);
    if (inbox_.empty()) return std::nullopt;
    std::string m = std::move(inbox_.front());
    inbox_.pop_front();
    return m;
  }

  std::optional<Json> next_json(std::chrono::milliseconds timeout = 5s) {
    auto m = next(timeout);
    if (!m) return std::nullopt;
    Json j = Json::parse(*m, nullptr, false);
    if (j.is_discarded()) return Json(nullptr);
    return j;
  }

  // The next message of this type, skipping others.
  std::optional<Json> next_of_type(const std::string& type, std::chrono::milliseconds timeout = 5s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      auto j = next_json(left);
      if (!j) return std::nullopt;
      if (j->is_object() && j->value("type", "") == type) return j;
    }
    return std::nullopt;
  }

  bool send(const std::string& text, std::chrono::milliseconds timeout = 5s) {
    bool done = false;
    beast::error_code result;
    outgoing_ = text;
    visit([&](auto& ws) {
      ws.text(true);
      ws.async_write(net::buffer(outgoing_), [&](beast::error_code ec, std::size_t) {
        result = ec;
        done = true;
      });
    });
    run_until([&] { return done; }, timeout);
    return done && !result;
  }
  bool send_json(const Json& j) { return send(j.dump()); }

  bool ping(const std::string& payload, std::chrono::milliseconds timeout = 5s) {
    bool done = false;
    beast::error_code result;
    visit([&](auto& ws) {
      ws.async_ping(websocket::ping_data(payload.c_str()), [&](beast::error_code ec) {
        result = ec;
        done = true;
      });
    });
    run_until([&] { return done; }, timeout);
    return done && !result;
  }

  // Runs the connection for a while (pongs and messages arrive meanwhile).
  void pump(std::chrono::milliseconds d) {
    run_until([] { return false; }, d);
  }

  bool wait_closed(std::chrono::milliseconds timeout = 5s) {
    run_until([&] { return closed; }, timeout);
    return closed;
  }

  int close_code() {
    int code = 0;
    visit([&](auto& ws) { code = ws.reason().code; });
    return code;
  }
  std::string close_reason() {
    std::string r;
    visit([&](auto& ws) { r = std::string(ws.reason().reason.c_str()); });
    return r;
  }

  void close(std::chrono::milliseconds timeout = 3s) {
    if (!open_ || closed) return;
    bool done = false;
    visit([&](auto& ws) { ws.async_close(websocket::close_code::normal, [&](beast::error_code) { done = true; }); });
    run_until([&] { return done && closed; }, timeout);
  }

  int status = 0;
  std::string body;
  std::string error;
  bool closed = false;
  beast::error_code read_error;
  std::vector<std::string> pongs;

 private:
  using Plain = websocket::stream<beast::tcp_stream>;
  using Tls = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

  template <class F>
  void visit(F&& f) {
    if (auto* p = std::get_if<Plain>(&stream_)) f(*p);
    if (auto* p = std::get_if<Tls>(&stream_)) f(*p);
  }

  std::string host_header() const { return target_.host + ":" + std::to_string(target_.port); }

  void start_read() {
    visit([&](auto& ws) {
      ws.async_read(buffer_, [this](beast::error_code ec, std::size_t) {
        if (ec) {
          closed = true;
          read_error = ec;
          return;
        }
        inbox_.push_back(beast::buffers_to_string(buffer_.data()));
        buffer_.consume(buffer_.size());
        start_read();
      });
    });
  }

  template <class Pred>
  void run_until(Pred pred, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
      auto now = std::chrono::steady_clock::now();
      if (now >= deadline) break;
      if (ioc_.stopped()) ioc_.restart();
      ioc_.run_one_for(std::min<std::chrono::steady_clock::duration>(deadline - now, 50ms));
    }
  }

  Target target_;
  net::io_context ioc_;
  std::unique_ptr<ssl::context> ctx_;
  std::variant<std::monostate, Plain, Tls> stream_;
  websocket::response_type response_;
  beast::flat_buffer buffer_;
  std::deque<std::string> inbox_;
  std::string outgoing_;
  bool open_ = false;
};

}  // namespace simtest
