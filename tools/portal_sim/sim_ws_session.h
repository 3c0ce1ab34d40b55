#pragma once

// The WebSocket session, for both stream types. Include it only in the file
// that instantiates it for one stream type (see sim_net_detail.h).

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>

#include "sim_net_detail.h"

namespace orvo::sim {

using namespace std::chrono_literals;

// ---------------------------------------------------------------- a stream layer that can stop reading

// While frozen, no bytes are taken from the socket: the WebSocket above it
// handles no message and answers no ping. Data already read is held back.
struct PauseState {
  std::atomic<bool> frozen{false};
  std::atomic<bool> stopped{false};
};

template <class Next>
class Pausable {
 public:
  using executor_type = typename Next::executor_type;
  using next_layer_type = Next;

  explicit Pausable(Next&& next)
      : next_(std::move(next)), timer_(next_.get_executor()), state_(std::make_shared<PauseState>()) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }
  std::shared_ptr<PauseState> pause_state() const { return state_; }
  net::steady_timer& pause_timer() { return timer_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return net::async_compose<Token, void(beast::error_code, std::size_t)>(ReadOp<Buffers>{this, buffers}, token,
                                                                           next_);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return next_.async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  template <class Buffers>
  struct ReadOp {
    Pausable* s;
    Buffers buffers;
    int step = 0;
    beast::error_code saved_ec{};
    std::size_t saved_n = 0;

    template <class Self>
    void operator()(Self& self, beast::error_code ec = {}, std::size_t n = 0) {
      switch (step) {
        case 0:
          step = 1;
          [[fallthrough]];
        case 1:
          if (s->state_->stopped) return self.complete(net::error::operation_aborted, 0);
          if (s->state_->frozen) {
            s->timer_.expires_after(50ms);
            return s->timer_.async_wait(std::move(self));
          }
          step = 2;
          return s->next_.async_read_some(buffers, std::move(self));
        case 2:
          if (ec || !s->state_->frozen) return self.complete(ec, n);
          saved_ec = ec;
          saved_n = n;
          step = 3;
          [[fallthrough]];
        case 3:
          if (s->state_->stopped) return self.complete(net::error::operation_aborted, 0);
          if (s->state_->frozen) {
            s->timer_.expires_after(50ms);
            return s->timer_.async_wait(std::move(self));
          }
          return self.complete(saved_ec, saved_n);
      }
    }
  };

  Next next_;
  net::steady_timer timer_;
  std::shared_ptr<PauseState> state_;
};

template <class Next>
void teardown(beast::role_type role, Pausable<Next>& s, beast::error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, s.next_layer(), ec);
}

template <class Next, class Handler>
void async_teardown(beast::role_type role, Pausable<Next>& s, Handler&& handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, s.next_layer(), std::forward<Handler>(handler));
}

// ---------------------------------------------------------------- WebSocket session

template <class Stream>
class WsSession : public WsHandle {
 public:
  WsSession(PortalSimulator::Impl* impl, Stream&& stream, WsDecision decision, std::uint64_t conn_id)
      : impl_(impl),
        ws_(std::move(stream)),
        ex_(ws_.get_executor()),
        pause_(ws_.next_layer().pause_state()),
        decision_(std::move(decision)),
        conn_id_(conn_id) {}

  void run(Request req) {
    beast::get_lowest_layer(ws_).expires_never();
    websocket::stream_base::timeout t{};
    t.handshake_timeout = 30s;
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws_.set_option(t);
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, kServerVersion); }));
    // Beast answers pings itself; the payloads are kept for the tests.
    ws_.control_callback(
        [impl = impl_, device = decision_.device_id](websocket::frame_type kind, beast::string_view payload) {
          if (kind == websocket::frame_type::ping) impl->record_ping(device, std::string(payload));
        });
    ws_.async_accept(req, [self = me()](beast::error_code ec) { self->on_accept(ec); });
  }

  void send_text(std::string text) override {
    net::post(ex_, [self = me(), text = std::move(text)]() mutable {
      if (!self->open_ || self->ended_ || self->closing_) return;
      self->enqueue(Out{Out::Text, std::move(text), 0, {}});
    });
  }
  void send_binary(std::string bytes) override {
    net::post(ex_, [self = me(), bytes = std::move(bytes)]() mutable {
      if (!self->open_ || self->ended_ || self->closing_) return;
      self->enqueue(Out{Out::Binary, std::move(bytes), 0, {}});
    });
  }
  void close(std::uint16_t code, std::string reason) override {
    net::post(ex_, [self = me(), code, reason = std::move(reason)]() mutable {
      if (!self->open_ || self->ended_ || self->closing_) return;
      self->enqueue(Out{Out::Close, {}, code, std::move(reason)});
    });
  }
  void drop() override {
    net::post(ex_, [self = me()] {
      if (self->ended_) return;
      beast::error_code ec;
      beast::get_lowest_layer(self->ws_).socket().close(ec);
    });
  }
  void freeze(bool frozen) override { pause_->frozen = frozen; }
  void shutdown() override {
    pause_->stopped = true;
    net::post(ex_, [self = me()] {
      self->ws_.next_layer().pause_timer().cancel();
      beast::error_code ec;
      beast::get_lowest_layer(self->ws_).socket().close(ec);
    });
  }

 private:
  struct Out {
    enum Kind { Text, Binary, Close } kind;
    std::string text;
    std::uint16_t code;
    std::string reason;
  };

  std::shared_ptr<WsSession> me() { return std::static_pointer_cast<WsSession>(shared_from_this()); }

  void on_accept(beast::error_code ec) {
    if (ec) {
      impl_->log("WebSocket handshake failed: " + ec.message());
      return;
    }
    if (impl_->stopping) return;
    open_ = true;
    bool closing = decision_.close_after_open.has_value();
    auto texts = impl_->ws_opened(conn_id_, decision_.device_id, me(), decision_.skip_hello, closing);
    for (auto& t : texts) enqueue(Out{Out::Text, std::move(t), 0, {}});
    if (closing) enqueue(Out{Out::Close, {}, decision_.close_after_open->first, decision_.close_after_open->second});
    do_read();
  }

  void do_read() {
    ws_.async_read(rbuf_, [self = me()](beast::error_code ec, std::size_t) { self->on_read(ec); });
  }

  void on_read(beast::error_code ec) {
    if (ec) {
      std::string why = ec.message();
      if (ec == websocket::error::closed) {
        auto r = ws_.reason();
        why = "closed (" + std::to_string(r.code) + " " + std::string(r.reason.c_str()) + ")";
      }
      end(why);
      return;
    }
    std::string text = beast::buffers_to_string(rbuf_.data());
    rbuf_.consume(rbuf_.size());
    auto replies = impl_->ws_message(conn_id_, decision_.device_id, text);
    if (!closing_)
      for (auto& r : replies) enqueue(Out{Out::Text, std::move(r), 0, {}});
    do_read();
  }

  void end(const std::string& why) {
    if (ended_) return;
    ended_ = true;
    open_ = false;
    impl_->ws_closed(conn_id_, decision_.device_id, why);
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

  void enqueue(Out out) {
    if (ended_) return;
    if (out.kind == Out::Close) closing_ = true;
    outq_.push_back(std::move(out));
    if (!writing_) do_write();
  }

  void do_write() {
    if (outq_.empty() || ended_) {
      writing_ = false;
      outq_.clear();
      return;
    }
    writing_ = true;
    Out& o = outq_.front();
    if (o.kind == Out::Text || o.kind == Out::Binary) {
      ws_.text(o.kind == Out::Text);
      ws_.async_write(net::buffer(o.text), [self = me()](beast::error_code ec, std::size_t) { self->on_write(ec); });
    } else {
      websocket::close_reason cr(static_cast<websocket::close_code>(o.code), o.reason.substr(0, 120));
      ws_.async_close(cr, [self = me()](beast::error_code ec) { self->on_write(ec); });
    }
  }

  void on_write(beast::error_code ec) {
    if (!outq_.empty()) outq_.pop_front();
    if (ec) {
      writing_ = false;
      outq_.clear();
      return;
    }
    do_write();
  }

  PortalSimulator::Impl* impl_;
  websocket::stream<Pausable<Stream>> ws_;
  net::any_io_executor ex_;
  std::shared_ptr<PauseState> pause_;
  WsDecision decision_;
  std::uint64_t conn_id_;
  beast::flat_buffer rbuf_;
  std::deque<Out> outq_;
  bool writing_ = false;
  bool open_ = false;
  bool ended_ = false;
  bool closing_ = false;
};

template <class Stream>
void launch_ws_session(PortalSimulator::Impl* impl, Stream&& stream, WsDecision decision, Request req) {
  auto ws = std::make_shared<WsSession<Stream>>(impl, std::move(stream), std::move(decision), impl->new_conn_id());
  impl->register_conn(ws);
  ws->run(std::move(req));
}

}  // namespace orvo::sim
