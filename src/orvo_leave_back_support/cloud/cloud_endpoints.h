#pragma once

// Every exchange with the cloud service in one place: method, path under the
// portal origin and time-out. Callers name an endpoint here and carry no path
// strings or time-outs of their own.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvo_leave_back_support/app_constants.h"
#include "orvo_leave_back_support/cloud/json_request.h"

namespace orvo {

using UrlQuery = std::vector<std::pair<std::string, std::string>>;

struct Endpoint {
  const char* method;
  // Path under the portal origin; nullptr for the endpoints whose absolute
  // URL was handed out at pairing and is stored in the configuration record.
  const char* path;
  double timeout_seconds;
  // Sends the device authorization header. Version and bootstrap requests go
  // without one.
  bool authorized;

  // Origin + path + "?" + query, each query name and value percent-encoded.
  // Only for endpoints with a path (throws std::logic_error otherwise).
  std::string url(std::string_view origin = PORTAL_URL, const UrlQuery& query = {}) const;
};

namespace endpoints {

// Query names.
inline constexpr const char* QUERY_CURRENT = "current";       // the running APP_VERSION
inline constexpr const char* QUERY_SESSION_ID = "sessionId";  // the Leave session to verify

// Version check (query "current").
inline constexpr Endpoint APPLICATION_VERSION{"GET", "/api/application/version", 8, false};
// Device authorization.
inline constexpr Endpoint BOOTSTRAP_START{"POST", "/api/device/bootstrap/start", 12, false};
inline constexpr Endpoint BOOTSTRAP_STATUS{"POST", "/api/device/bootstrap/status", 15, false};
// Fallback polling: the URLs are the stored `fallback_command_url` and
// `fallback_ack_url`.
inline constexpr Endpoint FALLBACK_COMMAND{"POST", nullptr, 12, true};
inline constexpr Endpoint FALLBACK_ACK{"POST", nullptr, 12, true};
// Local events and the offline announcement.
inline constexpr Endpoint LOCAL_EVENT{"POST", "/api/device/local-event", 12, true};
inline constexpr Endpoint DEVICE_OFFLINE{"POST", "/api/device/offline", 4, true};
// Attendance actions and state.
inline constexpr Endpoint ATTENDANCE_ACTION{"POST", "/api/device/attendance-action", 18, true};
inline constexpr Endpoint ATTENDANCE_STATE{"GET", "/api/device/attendance-state", 8, true};
// Verification of one Leave session (query "sessionId"), before the final
// shutdown is armed and, shorter, while it is armed.
inline constexpr Endpoint SESSION_VERIFY{"GET", "/api/device/attendance-state", 8, true};
inline constexpr Endpoint SESSION_VERIFY_ARMED{"GET", "/api/device/attendance-state", 6, true};

// Page opened in the browser when the service names no download URL.
inline constexpr const char* DEFAULT_DOWNLOAD_PATH = "/download/application";

}  // namespace endpoints

// Percent-encodes every byte outside the unreserved set of URIs
// (A-Z a-z 0-9 - . _ ~).
std::string url_encode(std::string_view text);

// One exchange with an endpoint through a JSON request operation: its method
// and time-out, the given URL (from Endpoint::url or a stored URL).
Json request_endpoint(const JsonRequest& request, const Endpoint& endpoint, const std::string& url,
                      const std::optional<Json>& body = std::nullopt, const HttpHeaders& headers = {});

}  // namespace orvo
