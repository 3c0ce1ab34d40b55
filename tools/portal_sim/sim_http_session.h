#pragma once

// The HTTP session, for both stream types. Include it only in the file that
// instantiates it for one stream type (see sim_net_detail.h).

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <optional>

#include "sim_net_detail.h"

namespace orvo::sim {

using namespace std::chrono_literals;

// ---------------------------------------------------------------- HTTP session

template <class Stream>
class HttpSession : public Conn {
 public:
  HttpSession(PortalSimulator::Impl* impl, Stream&& stream, beast::flat_buffer&& buffer)
      : impl_(impl), stream_(std::move(stream)), buffer_(std::move(buffer)), ex_(stream_.get_executor()), timer_(ex_) {}

  void start() {
    if constexpr (is_tls_v<Stream>) {
      beast::get_lowest_layer(stream_).expires_after(30s);
      stream_.async_handshake(ssl::stream_base::server, buffer_.data(),
                              [self = me()](beast::error_code ec, std::size_t used) {
                                if (ec) return self->close_now();
                                self->buffer_.consume(used);
                                self->do_read();
                              });
    } else {
      do_read();
    }
  }

  void shutdown() override {
    net::post(ex_, [self = me()] {
      self->timer_.cancel();
      if (self->moved_) return;
      beast::error_code ec;
      beast::get_lowest_layer(self->stream_).socket().close(ec);
    });
  }

 private:
  std::shared_ptr<HttpSession> me() { return std::static_pointer_cast<HttpSession>(shared_from_this()); }

  void do_read() {
    if (impl_->stopping) return close_now();
    parser_.emplace();
    parser_->body_limit(8 * 1024 * 1024);
    beast::get_lowest_layer(stream_).expires_after(120s);
    http::async_read(stream_, buffer_, *parser_,
                     [self = me()](beast::error_code ec, std::size_t) { self->on_read(ec); });
  }

  void on_read(beast::error_code ec) {
    if (ec) return close_now();
    beast::get_lowest_layer(stream_).expires_never();
    Request req = parser_->release();
    keep_alive_ = req.keep_alive();
    Incoming in = make_incoming(req);
    if (websocket::is_upgrade(req) && in.path == kWsPath) return upgrade(std::move(req), std::move(in));
    if (impl_->is_control(in)) return respond(impl_->control(in));
    Prepared prep = impl_->prepare(in);
    auto delay = prep.fault ? prep.fault->delay : 0ms;
    if (delay > 0ms) {
      timer_.expires_after(delay);
      timer_.async_wait([self = me(), prep = std::move(prep), in = std::move(in)](beast::error_code ec) {
        if (ec || self->impl_->stopping) return self->close_now();
        self->respond(self->impl_->answer(prep, in));
      });
      return;
    }
    respond(impl_->answer(prep, in));
  }

  void upgrade(Request req, Incoming in) {
    Prepared prep = impl_->prepare(in);
    auto delay = prep.fault ? prep.fault->delay : 0ms;
    if (delay > 0ms) {
      timer_.expires_after(delay);
      timer_.async_wait([self = me(), req = std::move(req), in = std::move(in),
                         prep = std::move(prep)](beast::error_code ec) mutable {
        if (ec || self->impl_->stopping) return self->close_now();
        self->finish_upgrade(std::move(req), in, prep);
      });
      return;
    }
    finish_upgrade(std::move(req), in, prep);
  }

  void finish_upgrade(Request req, const Incoming& in, const Prepared& prep) {
    WsDecision d = impl_->ws_decide(prep, in);
    if (!d.accept) {
      keep_alive_ = false;
      return respond(d.refusal);
    }
    if (impl_->stopping) return close_now();
    moved_ = true;
    start_ws_session(impl_, std::move(stream_), std::move(d), std::move(req));
  }

  void respond(const Answer& a) {
    if (a.action == Answer::Action::Drop) return close_now();
    if (a.action == Answer::Action::Truncate) {
      std::string head =
          "HTTP/1.1 " + std::to_string(a.status) +
          " OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(a.body.size() + 64) +
          "\r\nConnection: close\r\nServer: " + kServerVersion + "\r\n\r\n";
      raw_ = head + a.body.substr(0, a.body.size() / 2);
      net::async_write(stream_, net::buffer(raw_),
                       [self = me()](beast::error_code, std::size_t) { self->close_now(); });
      return;
    }
    res_.emplace();
    res_->version(11);
    res_->result(static_cast<unsigned>(a.status));
    res_->set(http::field::server, kServerVersion);
    res_->set(http::field::content_type, a.content_type);
    res_->set(http::field::cache_control, "no-store");
    res_->keep_alive(keep_alive_ && !impl_->stopping);
    res_->body() = a.body;
    res_->prepare_payload();
    http::async_write(stream_, *res_, [self = me()](beast::error_code ec, std::size_t) {
      if (ec) return self->close_now();
      if (!self->res_->keep_alive()) return self->graceful_close();
      self->do_read();
    });
  }

  void graceful_close() {
    if constexpr (is_tls_v<Stream>) {
      beast::get_lowest_layer(stream_).expires_after(2s);
      stream_.async_shutdown([self = me()](beast::error_code) { self->close_now(); });
    } else {
      beast::error_code ec;
      beast::get_lowest_layer(stream_).socket().shutdown(tcp::socket::shutdown_send, ec);
    }
  }

  void close_now() {
    timer_.cancel();
    if (moved_) return;
    beast::error_code ec;
    beast::get_lowest_layer(stream_).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(stream_).socket().close(ec);
  }

  PortalSimulator::Impl* impl_;
  Stream stream_;
  beast::flat_buffer buffer_;
  net::any_io_executor ex_;
  net::steady_timer timer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::optional<http::response<http::string_body>> res_;
  std::string raw_;
  bool keep_alive_ = false;
  bool moved_ = false;
};

template <class Stream>
void launch_http_session(PortalSimulator::Impl* impl, Stream&& stream, beast::flat_buffer&& buffer) {
  auto s = std::make_shared<HttpSession<Stream>>(impl, std::move(stream), std::move(buffer));
  impl->register_conn(s);
  s->start();
}

}  // namespace orvo::sim
