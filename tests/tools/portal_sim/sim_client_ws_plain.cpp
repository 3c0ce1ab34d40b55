// The test client's WebSocket over plain TCP, compiled apart from the TLS one.

#include "sim_client_ws.h"

namespace simtest::detail {

std::unique_ptr<WsStream> make_plain_ws(net::io_context& ioc) {
  return std::make_unique<WsStreamOf<websocket::stream<beast::tcp_stream>>>(ioc);
}

}  // namespace simtest::detail
