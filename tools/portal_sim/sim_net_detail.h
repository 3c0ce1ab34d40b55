#pragma once

// Inside of the simulator's network code: the stream types and the session
// factories. The sessions are templates over the plain and the TLS stream;
// each pair of session and stream is instantiated in a file of its own
// (sim_net_{http,ws}_{plain,tls}.cpp), so that the four heavy instantiations
// compile in parallel and a change to one session rebuilds only its files.

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "sim_internal.h"

namespace orvo::sim {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;
using Request = http::request<http::string_body>;

template <class S>
inline constexpr bool is_tls_v = std::is_same_v<S, TlsStream>;

Incoming make_incoming(const Request& req);

// Serve HTTP on an accepted stream (a TLS one before its handshake); `buffer`
// holds the bytes the first-byte detection has read already.
void start_http_session(PortalSimulator::Impl* impl, PlainStream&& stream, beast::flat_buffer&& buffer);
void start_http_session(PortalSimulator::Impl* impl, TlsStream&& stream, beast::flat_buffer&& buffer);

// Take over the stream of an HTTP session whose upgrade was accepted.
void start_ws_session(PortalSimulator::Impl* impl, PlainStream&& stream, WsDecision decision, Request req);
void start_ws_session(PortalSimulator::Impl* impl, TlsStream&& stream, WsDecision decision, Request req);

}  // namespace orvo::sim
