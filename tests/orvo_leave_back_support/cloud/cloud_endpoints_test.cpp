#include "orvo_leave_back_support/cloud/cloud_endpoints.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace orvo {
namespace {

TEST(CloudEndpoints, TheIndexOfExchanges) {
  struct Row {
    const char* name;
    const Endpoint& endpoint;
    std::string method;
    const char* path;
    double timeout;
    bool authorized;
  };
  const std::vector<Row> rows = {
      {"version", endpoints::APPLICATION_VERSION, "GET", "/api/application/version", 8, false},
      {"bootstrap start", endpoints::BOOTSTRAP_START, "POST", "/api/device/bootstrap/start", 12, false},
      {"bootstrap status", endpoints::BOOTSTRAP_STATUS, "POST", "/api/device/bootstrap/status", 15, false},
      {"fallback command", endpoints::FALLBACK_COMMAND, "POST", nullptr, 12, true},
      {"fallback ack", endpoints::FALLBACK_ACK, "POST", nullptr, 12, true},
      {"local event", endpoints::LOCAL_EVENT, "POST", "/api/device/local-event", 12, true},
      {"offline", endpoints::DEVICE_OFFLINE, "POST", "/api/device/offline", 4, true},
      {"attendance action", endpoints::ATTENDANCE_ACTION, "POST", "/api/device/attendance-action", 18, true},
      {"attendance state", endpoints::ATTENDANCE_STATE, "GET", "/api/device/attendance-state", 8, true},
      {"verify", endpoints::SESSION_VERIFY, "GET", "/api/device/attendance-state", 8, true},
      {"verify armed", endpoints::SESSION_VERIFY_ARMED, "GET", "/api/device/attendance-state", 6, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.endpoint.method, row.method);
    if (row.path == nullptr) {
      EXPECT_EQ(row.endpoint.path, nullptr);
    } else {
      EXPECT_STREQ(row.endpoint.path, row.path);
    }
    EXPECT_EQ(row.endpoint.timeout_seconds, row.timeout);
    EXPECT_EQ(row.endpoint.authorized, row.authorized);
  }
}

TEST(CloudEndpoints, UrlUnderTheOrigin) {
  EXPECT_EQ(endpoints::ATTENDANCE_ACTION.url("https://portal.example"),
            "https://portal.example/api/device/attendance-action");
  EXPECT_EQ(endpoints::ATTENDANCE_ACTION.url("https://portal.example/"),
            "https://portal.example/api/device/attendance-action");
  EXPECT_EQ(endpoints::ATTENDANCE_ACTION.url(), std::string(PORTAL_URL) + "/api/device/attendance-action");
  EXPECT_EQ(endpoints::APPLICATION_VERSION.url("http://127.0.0.1:1", {{endpoints::QUERY_CURRENT, "2.1.5"}}),
            "http://127.0.0.1:1/api/application/version?current=2.1.5");
  EXPECT_EQ(endpoints::SESSION_VERIFY.url("https://p", {{endpoints::QUERY_SESSION_ID, "s 1&x=é"}, {"b", "2"}}),
            "https://p/api/device/attendance-state?sessionId=s%201%26x%3D%C3%A9&b=2");
  EXPECT_THROW(endpoints::FALLBACK_ACK.url("https://p"), std::logic_error);
}

TEST(CloudEndpoints, RequestEndpointPassesMethodAndTimeout) {
  std::string seen_url, seen_method;
  double seen_timeout = 0;
  std::optional<Json> seen_body;
  HttpHeaders seen_headers;
  JsonRequest fake = [&](const std::string& url, const std::string& method, const std::optional<Json>& body,
                         const HttpHeaders& headers, double timeout) {
    seen_url = url;
    seen_method = method;
    seen_body = body;
    seen_headers = headers;
    seen_timeout = timeout;
    return Json{{"ok", true}};
  };
  request_endpoint(fake, endpoints::DEVICE_OFFLINE, "https://p/api/device/offline", Json{{"a", 1}},
                   {{"Authorization", "Device x.y"}});
  EXPECT_EQ(seen_url, "https://p/api/device/offline");
  EXPECT_EQ(seen_method, "POST");
  EXPECT_EQ(seen_timeout, 4);
  EXPECT_EQ(seen_body, (Json{{"a", 1}}));
  EXPECT_EQ(seen_headers.at("Authorization"), "Device x.y");
}

}  // namespace
}  // namespace orvo
