#pragma once

#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

#include "orvo_leave_back_support/json.h"

namespace orvo {

// The cloud answered with an HTTP error status. `data` is the parsed error
// body (an object; empty when the body was not JSON).
class HttpResponseError : public std::runtime_error {
 public:
  HttpResponseError(int status, Json data, const std::string& message)
      : std::runtime_error(message), status(status), data(std::move(data)) {}

  int status;
  Json data;
};

// Every other failure of a request (no connection, time-out, a reply that is
// not JSON) is a plain std::runtime_error with its message.

// Headers given by the caller; names are matched case-insensitively when they
// replace the defaults.
using HttpHeaders = std::map<std::string, std::string>;

// One blocking JSON exchange: URL, method, body (absent for none), headers,
// time-out in seconds. Gives the reply's JSON object or throws.
using JsonRequest = std::function<Json(const std::string& url, const std::string& method,
                                       const std::optional<Json>& body, const HttpHeaders& headers,
                                       double timeout_seconds)>;

}  // namespace orvo
