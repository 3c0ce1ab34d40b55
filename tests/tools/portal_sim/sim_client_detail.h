#pragma once

// Inside of the test clients: each pair of protocol (HTTP, WebSocket) and
// stream (plain, TLS) is instantiated in a file of its own
// (sim_client_{http,ws}_{plain,tls}.cpp), so that the four heavy
// instantiations compile in parallel.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "sim_client.h"

namespace simtest::detail {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

using Request = http::request<http::string_body>;
using Parser = http::response_parser<http::string_body>;
using Done = std::function<void(beast::error_code)>;

std::unique_ptr<ssl::context> client_ctx(const Target& t);

// One HTTP exchange: connect, send `req`, read the answer into `parser`;
// the first transport error goes to `error`.
struct Exchange {
  Exchange(const Target& t, Request& r, Parser& p, std::chrono::milliseconds limit, std::string& e)
      : target(t), req(r), parser(p), timeout(limit), error(e), ep(net::ip::make_address(t.host), t.port) {}

  void finish(beast::error_code ec) {
    if (ec && error.empty()) error = ec.message();
  }

  // The part both stream types share, once connected.
  template <class Stream>
  void write_then_read(Stream& s) {
    http::async_write(s, req, [this, &s](beast::error_code ec, std::size_t) {
      if (ec) return finish(ec);
      http::async_read(s, buffer, parser, [this](beast::error_code ec, std::size_t) { finish(ec); });
    });
  }

  const Target& target;
  Request& req;
  Parser& parser;
  std::chrono::milliseconds timeout;
  std::string& error;
  net::io_context ioc;
  beast::flat_buffer buffer;
  tcp::endpoint ep;
};

void exchange_plain(Exchange& x);
void exchange_tls(Exchange& x);

// One WebSocket stream of either type; every operation is asynchronous on the
// io_context it was made with and calls `done` with its outcome.
class WsStream {
 public:
  virtual ~WsStream() = default;
  // TCP connection, the TLS handshake where TLS, and the WebSocket handshake.
  virtual void async_open(const tcp::endpoint& ep, const std::string& host_header, const std::string& path,
                          const std::map<std::string, std::string>& headers, std::chrono::milliseconds timeout,
                          websocket::response_type& response, Done done) = 0;
  // After the handshake: no more time limit, and pongs go to `on_pong`.
  virtual void opened(std::function<void(std::string)> on_pong) = 0;
  virtual void async_read(beast::flat_buffer& buffer, Done done) = 0;
  virtual void async_write_text(const std::string& text, Done done) = 0;
  virtual void async_ping(const std::string& payload, Done done) = 0;
  virtual void async_close(Done done) = 0;
  virtual websocket::close_reason reason() const = 0;
};

std::unique_ptr<WsStream> make_plain_ws(net::io_context& ioc);
std::unique_ptr<WsStream> make_tls_ws(net::io_context& ioc, const Target& t);

}  // namespace simtest::detail
