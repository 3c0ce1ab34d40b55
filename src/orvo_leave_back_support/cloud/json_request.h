#pragma once

#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

#include "orvo_leave_back_support/json.h"

namespace orvo {

// Time-out of a JSON request when the caller names none, in seconds; it bounds
// connecting and each wait for data, and a few times it the whole exchange.
inline constexpr double HTTP_TIMEOUT_SECONDS = 12.0;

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
using JsonRequest =
    std::function<Json(const std::string& url, const std::string& method, const std::optional<Json>& body,
                       const HttpHeaders& headers, double timeout_seconds)>;

// The update info carried by a failure: the error body of an HttpResponseError
// whose "updateRequired" is true or whose "code" is
// "APPLICATION_UPDATE_REQUIRED"; nothing for any other failure, a plain error
// included, whatever its message says. Only the JSON value true counts as
// "updateRequired" set.
std::optional<Json> update_info_from_exception(const std::exception& error);
// The same for a caught exception of any type (nothing when it is not a
// std::exception, or when `error` is null).
std::optional<Json> update_info_from_exception(const std::exception_ptr& error);

}  // namespace orvo
