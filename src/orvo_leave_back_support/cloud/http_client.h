#pragma once

// The JSON request operation over libcurl: one blocking HTTPS exchange per
// call, on a connection of its own, its answer read by interpret_answer.

#include <optional>
#include <string>

#include "orvo_leave_back_support/cloud/http_answer.h"
#include "orvo_leave_back_support/cloud/json_request.h"
#include "orvo_leave_back_support/json.h"

namespace orvo {

// Names a PEM file of further CA certificates to trust beside the system's
// store: for networks that inspect TLS with their own CA, and for tests.
// Read at every request; unset or empty means the system's store alone. A
// file that cannot be read or holds no certificate fails every HTTPS request
// rather than silently trusting less or more than asked.
inline constexpr const char* EXTRA_CA_BUNDLE_ENV = "ORVO_EXTRA_CA_BUNDLE";
// Why both links refuse it on Windows, after the variable's name.
inline constexpr const char* EXTRA_CA_BUNDLE_NOT_ON_WINDOWS =
    " is not supported on Windows: its TLS trusts the Windows certificate store";

// Answers larger than this fail as unusable instead of filling the memory.
inline constexpr std::size_t MAX_ANSWER_BYTES = 16 * 1024 * 1024;

// No exchange lasts longer than this many times its time-out, however the
// server paces its bytes.
inline constexpr double EXCHANGE_TIMEOUTS = 4.0;

// The arguments of json_request after the URL, by name:
//   HttpClient::json_request(url, {.method = "POST", .body = body, .timeout = 18});
struct JsonRequestOptions {
  std::string method = "GET";
  std::optional<Json> body = std::nullopt;
  HttpHeaders headers = {};
  double timeout = HTTP_TIMEOUT_SECONDS;
};

class HttpClient {
 public:
  // Sends the request and gives the reply's JSON object whole ("ok"
  // included), or throws: HttpResponseError for an HTTP error status, a plain
  // std::runtime_error for everything else (see interpret_answer for the
  // answers; "Cannot connect to Cloudflare: {reason}" when the server could
  // not be reached; the transport's own message for a failure once
  // connected). `timeout` bounds connecting (name resolution, TCP and TLS
  // handshakes together) and then each wait for data on the connection; the
  // whole exchange, connecting included, ends after EXCHANGE_TIMEOUTS times
  // `timeout` however the server paces its bytes. Redirects are not
  // followed: a 3xx is an error status like any other. Proxies come from the
  // usual environment variables, as libcurl reads them. Safe to call from
  // many threads at once.
  static Json json_request(const std::string& url, const JsonRequestOptions& options = {});
  static Json json_request(const std::string& url, const std::string& method, const std::optional<Json>& body,
                           const HttpHeaders& headers, double timeout_seconds);

  // The operation as the callable that components taking a JsonRequest get.
  static JsonRequest as_json_request();

  // The transport alone: sends `payload` (none when absent) with exactly these
  // headers and gives the answer uninterpreted, whatever its status. Throws a
  // plain error for the transport failures described above.
  static HttpAnswer exchange(const std::string& url, const std::string& method,
                             const std::optional<std::string>& payload, const HttpHeaderList& headers,
                             double timeout_seconds);
};

// The request headers in the order they are sent: "accept", "user-agent",
// "content-type" (only with a body), then the caller's. A caller's header
// whose name equals a default's, compared case-insensitively, takes that
// default's place, with the caller's spelling; the others follow in the
// caller's order. Throws std::runtime_error for a name that is not an HTTP
// token or a value holding CR, LF or NUL.
HttpHeaderList build_request_headers(bool has_body, const HttpHeaders& caller_headers);

// The body as sent: compact JSON with every non-ASCII character written as a
// \u escape (invalid UTF-8 inside a string becomes \ufffd rather than failing).
std::string serialize_body(const Json& body);

}  // namespace orvo
