// HTTP sessions over TLS, compiled apart from the other stream type's.

#include "sim_http_session.h"

namespace orvo::sim {

void start_http_session(PortalSimulator::Impl* impl, TlsStream&& stream, beast::flat_buffer&& buffer) {
  launch_http_session(impl, std::move(stream), std::move(buffer));
}

}  // namespace orvo::sim
