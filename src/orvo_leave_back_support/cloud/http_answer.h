#pragma once

// What an HTTP answer means to the application: status, headers and body
// bytes in, the reply's JSON object or one of the two failure kinds out. No
// transport here, so every rule can be driven with made-up answers (tests, the
// fuzzer) without a socket.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvo_leave_back_support/cloud/json_request.h"
#include "orvo_leave_back_support/json.h"

namespace orvo {

inline constexpr const char* INVALID_RESPONSE_MESSAGE = "Cloudflare returned an invalid response.";
inline constexpr const char* REQUEST_FAILED_MESSAGE = "Request failed.";
inline constexpr const char* CANNOT_CONNECT_PREFIX = "Cannot connect to Cloudflare: ";

// Replies nested deeper than this are unusable: copying or comparing a JSON
// value recurses once per level, and a hostile reply must not be able to
// exhaust a thread's stack that way.
inline constexpr int MAX_JSON_DEPTH = 512;

using HttpHeaderList = std::vector<std::pair<std::string, std::string>>;

// One answer as the transport delivered it.
struct HttpAnswer {
  int status = 0;
  // The final response's header fields in the order received, names as sent.
  // The rules below read the body as UTF-8 whatever "content-type" says, so
  // no header changes the outcome; they are kept for callers and tests that
  // look at the exchange itself.
  HttpHeaderList headers;
  std::string body;  // raw bytes, not yet decoded
};

// Collects the header block of the final response from raw header lines as
// libcurl hands them over one by one (status line, fields, blank line; once
// more for every interim 1xx response). A new status line starts a new block,
// so only the last response's fields remain.
class HttpHeaderCollector {
 public:
  void add_line(std::string_view line);

  // Status code of the last status line seen; 0 when none could be read.
  int status() const { return status_; }
  const HttpHeaderList& headers() const { return headers_; }
  HttpHeaderList take_headers() { return std::move(headers_); }

 private:
  int status_ = 0;
  HttpHeaderList headers_;
};

// Parses JSON text; nothing when it is not JSON or nests deeper than
// MAX_JSON_DEPTH. Never throws.
std::optional<Json> parse_json_text(const std::string& text);

// The reply's JSON object when the answer is a success (status 200 to 299,
// an object with "ok" true); otherwise throws:
//  - HttpResponseError for a status outside 200..299 whose body is empty
//    ("HTTP {status}", empty data), not JSON (the body text as message, empty
//    data) or an object (its non-empty "message" or "HTTP {status}", the
//    object as data). A body of blanks alone counts as empty.
//  - std::runtime_error for a success status whose body is not a JSON object
//    (INVALID_RESPONSE_MESSAGE; an empty body is read as "{}") or whose "ok"
//    is not the JSON value true (its non-empty string "message", else
//    REQUEST_FAILED_MESSAGE).
//  - std::runtime_error for a body that is JSON but not an object on an error
//    status: "Cloudflare returned an invalid response (HTTP {status})." Such
//    a body carries no error object, so there is no `data` to hand over.
// Only a string counts as "message"; "ok" of 1 or "true" is not true. A NUL
// character in a message taken from the body is written as U+FFFD, since the
// text of an error ends at its first NUL.
Json interpret_answer(const HttpAnswer& answer);

}  // namespace orvo
