// Network side of the simulator: the listener, the first byte that tells a
// TLS connection from a plain one, and start/stop. The sessions are in
// sim_http_session.h and sim_ws_session.h.

#include <utility>

#include <unistd.h>
#include <algorithm>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/detect_ssl.hpp>
#include <filesystem>
#include <fstream>

#include "sim_net_detail.h"

namespace orvo::sim {

using namespace std::chrono_literals;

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

namespace {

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
      start_http_session(impl_, TlsStream(std::move(stream_), ctx), std::move(buffer_));
    } else {
      start_http_session(impl_, std::move(stream_), std::move(buffer_));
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
