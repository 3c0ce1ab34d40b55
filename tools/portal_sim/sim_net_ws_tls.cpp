// WebSocket sessions over TLS, compiled apart from the other stream type's.

#include "sim_ws_session.h"

namespace orvo::sim {

void start_ws_session(PortalSimulator::Impl* impl, TlsStream&& stream, WsDecision decision, Request req) {
  launch_ws_session(impl, std::move(stream), std::move(decision), std::move(req));
}

}  // namespace orvo::sim
