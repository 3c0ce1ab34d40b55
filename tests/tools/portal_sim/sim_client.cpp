#include "sim_client.h"

#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>
#include <variant>

namespace simtest {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

namespace {

std::unique_ptr<ssl::context> client_ctx(const Target& t) {
  auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
  if (!t.ca_file.empty()) ctx->load_verify_file(t.ca_file);
  ctx->set_verify_mode(ssl::verify_peer);
  ctx->set_verify_callback(ssl::host_name_verification(t.host));
  return ctx;
}

}  // namespace

HttpResult http_call(const Target& t, const std::string& method, const std::string& target,
                     const std::optional<std::string>& body, const std::map<std::string, std::string>& headers,
                     std::chrono::milliseconds timeout) {
  HttpResult out;
  auto started = std::chrono::steady_clock::now();
  net::io_context ioc;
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
  auto finish = [&](beast::error_code ec) {
    if (ec && out.error.empty()) out.error = ec.message();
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
    auto ctx = client_ctx(t);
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

// ---------------------------------------------------------------- WebSocket client

struct WsClient::Impl {
  using Plain = websocket::stream<beast::tcp_stream>;
  using Tls = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

  explicit Impl(WsClient& o, Target t) : owner(o), target(std::move(t)) {}

  template <class F>
  void visit(F&& f) {
    if (auto* p = std::get_if<Plain>(&stream)) f(*p);
    if (auto* p = std::get_if<Tls>(&stream)) f(*p);
  }

  std::string host_header() const { return target.host + ":" + std::to_string(target.port); }

  void start_read() {
    visit([&](auto& ws) {
      ws.async_read(buffer, [this](beast::error_code ec, std::size_t) {
        if (ec) {
          owner.closed = true;
          owner.closed_by_frame = ec == websocket::error::closed;
          return;
        }
        inbox.push_back(beast::buffers_to_string(buffer.data()));
        buffer.consume(buffer.size());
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
      if (ioc.stopped()) ioc.restart();
      ioc.run_one_for(std::min<std::chrono::steady_clock::duration>(deadline - now, 50ms));
    }
  }

  WsClient& owner;
  Target target;
  net::io_context ioc;
  std::unique_ptr<ssl::context> ctx;
  std::variant<std::monostate, Plain, Tls> stream;
  websocket::response_type response;
  beast::flat_buffer buffer;
  std::deque<std::string> inbox;
  std::string outgoing;
  bool open = false;
};

WsClient::WsClient(Target t) : impl_(std::make_unique<Impl>(*this, std::move(t))) {}
WsClient::~WsClient() = default;

bool WsClient::connect(const std::string& path, const std::map<std::string, std::string>& headers,
                       std::chrono::milliseconds timeout) {
  auto& d = *impl_;
  tcp::endpoint ep(net::ip::make_address(d.target.host), d.target.port);
  beast::error_code result;
  bool done = false;
  auto decorate = [headers](websocket::request_type& req) {
    for (auto& [k, v] : headers) req.set(k, v);
  };
  if (d.target.tls) {
    d.ctx = client_ctx(d.target);
    auto& ws = d.stream.emplace<Impl::Tls>(d.ioc, *d.ctx);
    SSL_set_tlsext_host_name(ws.next_layer().native_handle(), d.target.host.c_str());
    beast::get_lowest_layer(ws).expires_after(timeout);
    ws.set_option(websocket::stream_base::decorator(decorate));
    beast::get_lowest_layer(ws).async_connect(ep, [&](beast::error_code ec) {
      if (ec) return result = ec, void(done = true);
      ws.next_layer().async_handshake(ssl::stream_base::client, [&](beast::error_code ec) {
        if (ec) return result = ec, void(done = true);
        ws.async_handshake(d.response, d.host_header(), path, [&](beast::error_code ec) {
          result = ec;
          done = true;
        });
      });
    });
  } else {
    auto& ws = d.stream.emplace<Impl::Plain>(d.ioc);
    beast::get_lowest_layer(ws).expires_after(timeout);
    ws.set_option(websocket::stream_base::decorator(decorate));
    beast::get_lowest_layer(ws).async_connect(ep, [&](beast::error_code ec) {
      if (ec) return result = ec, void(done = true);
      ws.async_handshake(d.response, d.host_header(), path, [&](beast::error_code ec) {
        result = ec;
        done = true;
      });
    });
  }
  d.run_until([&] { return done; }, timeout + 1s);
  status = static_cast<int>(d.response.result_int());
  body = d.response.body();
  if (result || !done) {
    error = result ? result.message() : "timeout";
    return false;
  }
  d.visit([&](auto& ws) {
    beast::get_lowest_layer(ws).expires_never();
    ws.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::pong) pongs.push_back(std::string(payload));
    });
  });
  d.open = true;
  d.start_read();
  return true;
}

std::optional<std::string> WsClient::next(std::chrono::milliseconds timeout) {
  auto& d = *impl_;
  d.run_until([&] { return !d.inbox.empty() || closed; }, timeout);
  if (d.inbox.empty()) return std::nullopt;
  std::string m = std::move(d.inbox.front());
  d.inbox.pop_front();
  return m;
}

std::optional<Json> WsClient::next_json(std::chrono::milliseconds timeout) {
  auto m = next(timeout);
  if (!m) return std::nullopt;
  Json j = Json::parse(*m, nullptr, false);
  if (j.is_discarded()) return Json(nullptr);
  return j;
}

std::optional<Json> WsClient::next_of_type(const std::string& type, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto j = next_json(left);
    if (!j) return std::nullopt;
    if (j->is_object() && j->value("type", "") == type) return j;
  }
  return std::nullopt;
}

bool WsClient::send(const std::string& text, std::chrono::milliseconds timeout) {
  auto& d = *impl_;
  bool done = false;
  beast::error_code result;
  d.outgoing = text;
  d.visit([&](auto& ws) {
    ws.text(true);
    ws.async_write(net::buffer(d.outgoing), [&](beast::error_code ec, std::size_t) {
      result = ec;
      done = true;
    });
  });
  d.run_until([&] { return done; }, timeout);
  return done && !result;
}

bool WsClient::ping(const std::string& payload, std::chrono::milliseconds timeout) {
  auto& d = *impl_;
  bool done = false;
  beast::error_code result;
  d.visit([&](auto& ws) {
    ws.async_ping(websocket::ping_data(payload.c_str()), [&](beast::error_code ec) {
      result = ec;
      done = true;
    });
  });
  d.run_until([&] { return done; }, timeout);
  return done && !result;
}

void WsClient::pump(std::chrono::milliseconds dur) {
  impl_->run_until([] { return false; }, dur);
}

bool WsClient::wait_closed(std::chrono::milliseconds timeout) {
  impl_->run_until([&] { return closed; }, timeout);
  return closed;
}

int WsClient::close_code() {
  int code = 0;
  impl_->visit([&](auto& ws) { code = ws.reason().code; });
  return code;
}

std::string WsClient::close_reason() {
  std::string r;
  impl_->visit([&](auto& ws) { r = std::string(ws.reason().reason.c_str()); });
  return r;
}

void WsClient::close(std::chrono::milliseconds timeout) {
  auto& d = *impl_;
  if (!d.open || closed) return;
  bool done = false;
  d.visit([&](auto& ws) { ws.async_close(websocket::close_code::normal, [&](beast::error_code) { done = true; }); });
  d.run_until([&] { return done && closed; }, timeout);
}

}  // namespace simtest
