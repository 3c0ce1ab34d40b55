#include "sim_client.h"

#include <deque>
#include <utility>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket/error.hpp>

#include "sim_client_detail.h"

namespace simtest {

using namespace detail;

HttpResult http_call(const Target& t, const std::string& method, const std::string& target,
                     const std::optional<std::string>& body, const std::map<std::string, std::string>& headers,
                     std::chrono::milliseconds timeout) {
  HttpResult out;
  auto started = std::chrono::steady_clock::now();
  Request req{http::string_to_verb(method), target, 11};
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
  Parser parser;
  parser.body_limit(16 * 1024 * 1024);
  Exchange x(t, req, parser, timeout, out.error);
  if (t.tls)
    exchange_tls(x);
  else
    exchange_plain(x);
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
  explicit Impl(WsClient& o, Target t) : owner(o), target(std::move(t)) {}

  template <class F>
  void visit(F&& f) {
    if (ws) f(*ws);
  }

  std::string host_header() const { return target.host + ":" + std::to_string(target.port); }

  void start_read() {
    visit([&](WsStream& s) {
      s.async_read(buffer, [this](beast::error_code ec) {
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
  std::unique_ptr<WsStream> ws;  // declared after ioc: goes first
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
  d.ws = d.target.tls ? make_tls_ws(d.ioc, d.target) : make_plain_ws(d.ioc);
  const std::string host = d.host_header();
  d.ws->async_open(ep, host, path, headers, timeout, d.response, [&](beast::error_code ec) {
    result = ec;
    done = true;
  });
  d.run_until([&] { return done; }, timeout + 1s);
  status = static_cast<int>(d.response.result_int());
  body = d.response.body();
  if (result || !done) {
    error = result ? result.message() : "timeout";
    return false;
  }
  d.ws->opened([this](std::string payload) { pongs.push_back(std::move(payload)); });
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
  d.visit([&](WsStream& s) {
    s.async_write_text(d.outgoing, [&](beast::error_code ec) {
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
  d.visit([&](WsStream& s) {
    s.async_ping(payload, [&](beast::error_code ec) {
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
  impl_->visit([&](WsStream& s) { code = s.reason().code; });
  return code;
}

std::string WsClient::close_reason() {
  std::string r;
  impl_->visit([&](WsStream& s) { r = std::string(s.reason().reason.c_str()); });
  return r;
}

void WsClient::close(std::chrono::milliseconds timeout) {
  auto& d = *impl_;
  if (!d.open || closed) return;
  bool done = false;
  d.visit([&](WsStream& s) { s.async_close([&](beast::error_code) { done = true; }); });
  d.run_until([&] { return done && closed; }, timeout);
}

}  // namespace simtest
