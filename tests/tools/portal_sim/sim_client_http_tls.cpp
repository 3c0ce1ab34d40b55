// One HTTP exchange of the test client over TLS, compiled apart from the
// plain one.

#include <boost/asio/ssl.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl.hpp>

#include "sim_client_detail.h"

namespace simtest::detail {

// Peer verification is on whether or not ca_file is set, and the certificate must also match
// t.host. Ownership goes to the caller, whose stream refers to the context.
std::unique_ptr<ssl::context> client_ctx(const Target& t) {
  auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
  if (!t.ca_file.empty()) ctx->load_verify_file(t.ca_file);
  ctx->set_verify_mode(ssl::verify_peer);
  ctx->set_verify_callback(ssl::host_name_verification(t.host));
  return ctx;
}

void exchange_tls(Exchange& x) {
  auto ctx = client_ctx(x.target);
  beast::ssl_stream<beast::tcp_stream> s(x.ioc, *ctx);
  SSL_set_tlsext_host_name(s.native_handle(), x.target.host.c_str());
  // One deadline, set once on the TCP layer, covers connect, TLS handshake, write and read
  // together.
  beast::get_lowest_layer(s).expires_after(x.timeout);
  beast::get_lowest_layer(s).async_connect(x.ep, [&](beast::error_code ec) {
    if (ec) return x.finish(ec);
    s.async_handshake(ssl::stream_base::client, [&](beast::error_code ec) {
      if (ec) return x.finish(ec);
      x.write_then_read(s);
    });
  });
  // run() blocks until no handler is left, so the lambdas may hold s by reference.
  x.ioc.run();
}

}  // namespace simtest::detail
