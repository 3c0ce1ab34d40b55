#pragma once

// The HTTP proxy that the environment names for a connection, read the way
// libcurl reads it for the HTTP requests, so that the WebSocket goes out the
// same way as every other request of the device.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvo {

struct ProxyTarget {
  std::string host;  // without brackets for an IPv6 literal
  std::uint16_t port = 1080;
  // "Basic ..." when the proxy URL carries a user name, else empty.
  std::string authorization;
};

// For a secure connection "https_proxy", then "HTTPS_PROXY"; for a plain one
// "http_proxy" (lower case only: the upper-case form can be set by a CGI
// request's "Proxy:" header); then "all_proxy", "ALL_PROXY". Nothing when none
// is set or "no_proxy"/"NO_PROXY" exempts `host` ("*", the host itself, or a
// domain it lies in; ports are not compared). A proxy URL is
// "[http://][user[:password]@]host[:port][/]"; any other scheme throws
// std::runtime_error, as does a port that is not a number from 1 to 65535.
std::optional<ProxyTarget> proxy_from_environment(bool secure, const std::string& host);

// Whether a "no_proxy" list exempts `host`.
bool no_proxy_matches(const std::string& list, const std::string& host);

// A TCP port written in decimal digits, 1 to 65535; nothing for anything else.
std::optional<std::uint16_t> parse_port(std::string_view text);

// Parses one proxy URL as above.
ProxyTarget parse_proxy_url(const std::string& url);

}  // namespace orvo
