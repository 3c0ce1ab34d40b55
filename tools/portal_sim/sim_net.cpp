// Network side of the simulator: the listener, HTTP sessions (plain or TLS,
// told apart by the first byte), WebSocket sessions, and start/stop.

#include <utility>

#include <unistd.h>
#include <algorithm>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <filesystem>
#include <fstream>

#include "sim_internal.h"

namespace orvo::sim {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;
using Request = http::request<http::string_body>;

template <class S>
inline constexpr bool is_tls_v = std::is_same_v<S, TlsStream>;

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

namespace {

Incoming make_incoming(const Request& req) {
  Incoming in;
  in.method = std::string(req.method_string());
  in.target = std::string(req.target());
  auto q = in.target.find('?');
  in.path = in.target.substr(0, q);
  in.query = q == std::string::npos ? "" : in.target.substr(q + 1);
  for (auto& f : req) in.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  in.body = req.body();
  return in;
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
    ws_.async_accept(req, [self = me()](beast::error_code ec) { self->on_accept(ec); });
  }

  void send_text(std::string text) override {
    net::post(ex_, [self = me(), text = std::move(text)]() mutable {
      if (!self->open_ || self->ended_ || self->closing_) return;
      self->enqueue(Out{Out::Text, std::move(text), 0, {}});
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
    enum Kind { Text, Close } kind;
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
    if (o.kind == Out::Text) {
      ws_.text(true);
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
    auto ws = std::make_shared<WsSession<Stream>>(impl_, std::move(stream_), std::move(d), impl_->new_conn_id());
    impl_->register_conn(ws);
    ws->run(std::move(req));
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

// ---------------------------------------------------------------- first byte: TLS or not

class Detector : public Conn {
 public:
  Detector(PortalSimulator::Impl* impl, tcp::socket&& socket)
      : impl_(impl), stream_(std::move(socket)), ex_(stream_.get_executor()) {}

  void run() {
    if (!impl_->ssl_ctx) return launch(false);
    beast::get_lowest_layer(stream_).expires_after(30s);
    beast::async_detect_ssl(stream_, buffer_, [self = me()](beast::error_code ec, bool tls) {
      if (ec) {
        beast::error_code ignored;
        self->stream_.socket().close(ignored);
        return;
      }
      self->launch(tls);
    });
  }

  void shutdown() override {
    net::post(ex_, [self = me()] {
      if (self->moved_) return;
      beast::error_code ec;
      self->stream_.socket().close(ec);
    });
  }

 private:
  std::shared_ptr<Detector> me() { return std::static_pointer_cast<Detector>(shared_from_this()); }

  void launch(bool tls) {
    if (impl_->stopping) {
      beast::error_code ec;
      stream_.socket().close(ec);
      return;
    }
    moved_ = true;
    stream_.expires_never();
    if (tls) {
      auto& ctx = *std::static_pointer_cast<ssl::context>(impl_->ssl_ctx);
      auto s = std::make_shared<HttpSession<TlsStream>>(impl_, TlsStream(std::move(stream_), ctx), std::move(buffer_));
      impl_->register_conn(s);
      s->start();
    } else {
      auto s = std::make_shared<HttpSession<PlainStream>>(impl_, std::move(stream_), std::move(buffer_));
      impl_->register_conn(s);
      s->start();
    }
  }

  PortalSimulator::Impl* impl_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  net::any_io_executor ex_;
  bool moved_ = false;
};

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  Listener(PortalSimulator::Impl* impl, const tcp::endpoint& ep)
      : impl_(impl), acceptor_(net::make_strand(*impl->ioc)) {
    acceptor_.open(ep.protocol());
    acceptor_.set_option(net::socket_base::reuse_address(true));
    acceptor_.bind(ep);
    acceptor_.listen(net::socket_base::max_listen_connections);
  }

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

  void run() { do_accept(); }

  void stop() {
    net::post(acceptor_.get_executor(), [self = shared_from_this()] {
      beast::error_code ec;
      self->acceptor_.close(ec);
    });
  }

 private:
  void do_accept() {
    acceptor_.async_accept(net::make_strand(*impl_->ioc),
                           [self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
                             if (self->impl_->stopping || !self->acceptor_.is_open()) return;
                             if (!ec) {
                               // Answers and pushed messages go out at once, as a real
                               // portal's do, not after the device's delayed ACK.
                               beast::error_code ignored;
                               socket.set_option(tcp::no_delay(true), ignored);
                               auto d = std::make_shared<Detector>(self->impl_, std::move(socket));
                               self->impl_->register_conn(d);
                               d->run();
                             }
                             self->do_accept();
                           });
  }

  PortalSimulator::Impl* impl_;
  tcp::acceptor acceptor_;
};

}  // namespace

// ---------------------------------------------------------------- start and stop

void PortalSimulator::Impl::log(const std::string& line) {
  if (!options.log) return;
  {
    std::lock_guard lock(log_mu);
    log_queue.push_back(line);
  }
  log_cv.notify_one();
}

void PortalSimulator::Impl::log_start() {
  if (!options.log) return;
  log_thread = std::thread([this] {
    std::unique_lock lock(log_mu);
    for (;;) {
      log_cv.wait(lock, [&] { return log_quit || !log_queue.empty(); });
      while (!log_queue.empty()) {
        std::string line = std::move(log_queue.front());
        log_queue.pop_front();
        lock.unlock();
        try {
          options.log(line);
        } catch (...) {
        }
        lock.lock();
      }
      if (log_quit) return;
    }
  });
}

void PortalSimulator::Impl::log_stop() {
  if (!log_thread.joinable()) return;
  {
    std::lock_guard lock(log_mu);
    log_quit = true;
  }
  log_cv.notify_one();
  log_thread.join();
}

void PortalSimulator::Impl::register_conn(const std::shared_ptr<Conn>& conn) {
  std::lock_guard lock(conn_mu);
  if (conns.size() > 64)
    conns.erase(std::remove_if(conns.begin(), conns.end(), [](auto& w) { return w.expired(); }), conns.end());
  conns.push_back(conn);
}

void PortalSimulator::Impl::net_start() {
  if (is_running) return;
  stopping = false;
  int nthreads = std::max(1, options.threads);
  ioc = std::make_unique<net::io_context>(nthreads);
  if (options.tls) {
    TlsMaterial m = generate_tls_material(options.host);
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
    ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                     ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    ctx->use_certificate_chain(net::buffer(m.chain_pem));
    ctx->use_private_key(net::buffer(m.key_pem), ssl::context::pem);
    ssl_ctx = ctx;
    std::string path = options.cert_file;
    cert_path_owned = path.empty();
    if (path.empty()) {
      path = (std::filesystem::temp_directory_path() /
              ("orvo-portal-sim-" + std::to_string(::getpid()) + "-" + random_hex(4) + ".pem"))
                 .string();
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << m.ca_pem;
    out.close();
    if (!out) throw std::runtime_error("Cannot write the certificate file " + path);
    std::lock_guard lock(mu);
    cert_path = path;
  }
  std::shared_ptr<Listener> l;
  try {
    tcp::endpoint ep(net::ip::make_address(options.host), options.port);
    l = std::make_shared<Listener>(this, ep);
  } catch (const std::exception& e) {
    ioc.reset();
    ssl_ctx.reset();
    if (cert_path_owned && !cert_path.empty()) {
      std::error_code ec;
      std::filesystem::remove(cert_path, ec);
      std::lock_guard lock(mu);
      cert_path.clear();
    }
    throw std::runtime_error("Cannot listen on " + options.host + ":" + std::to_string(options.port) + ": " + e.what());
  }
  {
    std::lock_guard lock(mu);
    bound_port = l->port();
  }
  listener = l;
  l->run();
  auto active = std::make_shared<std::atomic<int>>(nthreads);
  active_threads = active;
  for (int i = 0; i < nthreads; ++i) {
    threads.emplace_back([this, active] {
      for (;;) {
        try {
          ioc->run();
          break;
        } catch (const std::exception& e) {
          log(std::string("handler failed: ") + e.what());
        }
      }
      --*active;
    });
  }
  is_running = true;
  log("listening on " + self->origin() + (options.tls ? " (TLS certificate: " + cert_path + ")" : ""));
}

void PortalSimulator::Impl::net_stop() {
  if (!is_running.exchange(false)) return;
  stopping = true;
  std::static_pointer_cast<Listener>(listener)->stop();
  std::vector<std::shared_ptr<Conn>> live;
  {
    std::lock_guard lock(conn_mu);
    for (auto& w : conns)
      if (auto c = w.lock()) live.push_back(c);
    conns.clear();
  }
  for (auto& c : live) c->shutdown();
  live.clear();
  auto active = std::static_pointer_cast<std::atomic<int>>(active_threads);
  auto deadline = std::chrono::steady_clock::now() + 1s;
  while (*active > 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
  ioc->stop();
  for (auto& t : threads) t.join();
  threads.clear();
  listener.reset();
  ioc.reset();
  ssl_ctx.reset();
  {
    std::lock_guard lock(mu);
    ws_list.clear();
    for (auto& d : device_list) d.ws_connected = false;
    if (cert_path_owned && !cert_path.empty()) {
      std::error_code ec;
      std::filesystem::remove(cert_path, ec);
      cert_path.clear();
    }
    changed();
  }
  log("stopped");
}

}  // namespace orvo::sim
