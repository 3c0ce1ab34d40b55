// The test client's WebSocket over TLS, compiled apart from the plain one.

#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "sim_client_ws.h"

namespace simtest::detail {

std::unique_ptr<WsStream> make_tls_ws(net::io_context& ioc, const Target& t) {
  using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;
  return std::make_unique<WsStreamOf<TlsWs>>(ioc, client_ctx(t), t.host);
}

}  // namespace simtest::detail
