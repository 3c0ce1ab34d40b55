/*
 * Carries out the WsStream operations once for any Beast WebSocket type, and settles at compile
 * time whether a TLS handshake comes between the TCP connect and the WebSocket handshake.
 * async_open chains those steps and hands the first error, or the final outcome, to done. The
 * caller then calls opened to lift the connect deadline before it reads, writes or pings. The
 * handlers capture this and some caller references, so the object and those arguments must live
 * until done runs.
 */
#pragma once

// The WebSocket stream of the test client for both stream types. Include it
// only in the file that instantiates it for one of them.

#include <utility>

#include <boost/asio/ssl/stream_base.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>

#include "sim_client_detail.h"

namespace simtest::detail {

template <class Ws>
class WsStreamOf final : public WsStream {
 public:
  explicit WsStreamOf(net::io_context& ioc) : ws_(ioc) {}
  // ctx_ is initialised before ws_ because it is declared first; swapping the two members would
  // make *ctx_ dereference an empty pointer.
  WsStreamOf(net::io_context& ioc, std::unique_ptr<ssl::context> ctx, const std::string& host)
      : ctx_(std::move(ctx)), ws_(ioc, *ctx_) {
    SSL_set_tlsext_host_name(ws_.next_layer().native_handle(), host.c_str());
  }

  void async_open(const tcp::endpoint& ep, const std::string& host_header, const std::string& path,
                  const std::map<std::string, std::string>& headers, std::chrono::milliseconds timeout,
                  websocket::response_type& response, Done done) override {
    beast::get_lowest_layer(ws_).expires_after(timeout);
    // The headers are captured by value, since the decorator runs later, when the handshake
    // request is built.
    ws_.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      for (auto& [k, v] : headers) req.set(k, v);
    }));
    beast::get_lowest_layer(ws_).async_connect(ep, [this, host_header, path, &response, done](beast::error_code ec) {
      if (ec) return done(ec);
      auto handshake = [this, host_header, path, &response, done] {
        ws_.async_handshake(response, host_header, path, done);
      };
      // Must stay if constexpr: a plain tcp_stream has no async_handshake, so the TLS branch would
      // not compile for it.
      if constexpr (is_tls) {
        ws_.next_layer().async_handshake(ssl::stream_base::client, [handshake, done](beast::error_code ec) {
          if (ec) return done(ec);
          handshake();
        });
      } else {
        handshake();
      }
    });
  }

  void opened(std::function<void(std::string)> on_pong) override {
    beast::get_lowest_layer(ws_).expires_never();
    ws_.control_callback([on_pong](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::pong) on_pong(std::string(payload));
    });
  }

  void async_read(beast::flat_buffer& buffer, Done done) override {
    ws_.async_read(buffer, [done](beast::error_code ec, std::size_t) { done(ec); });
  }

  void async_write_text(const std::string& text, Done done) override {
    ws_.text(true);
    // net::buffer only refers to the text, so the caller keeps the string alive and unchanged
    // until done.
    ws_.async_write(net::buffer(text), [done](beast::error_code ec, std::size_t) { done(ec); });
  }

  void async_ping(const std::string& payload, Done done) override {
    // ping_data holds at most 125 characters, and passing c_str() ends the payload at the first
    // NUL.
    ws_.async_ping(websocket::ping_data(payload.c_str()), done);
  }

  void async_close(Done done) override { ws_.async_close(websocket::close_code::normal, done); }

  websocket::close_reason reason() const override { return ws_.reason(); }

 private:
  static constexpr bool is_tls = !std::is_same_v<typename Ws::next_layer_type, beast::tcp_stream>;
  std::unique_ptr<ssl::context> ctx_;  // TLS only; outlives the stream
  Ws ws_;
};

}  // namespace simtest::detail
