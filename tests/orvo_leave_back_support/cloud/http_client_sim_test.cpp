// The JSON request operation against the portal simulator: the ordinary
// exchanges and the faults a real portal (or what stands in front of it) can
// produce. What no well-behaved server does (answers that never come, bytes
// that are not HTTP, a handshake that stalls) is in http_client_test.cpp on
// the raw fixture.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "orvo_leave_back_support/app_constants.h"
#include "orvo_leave_back_support/cloud/cloud_endpoints.h"
#include "orvo_leave_back_support/cloud/http_client.h"
#include "portal_sim.h"
#include "support/http_errors.h"
#include "support/scoped_env.h"

namespace orvo {
namespace {

using test::http_error_of;
using test::plain_error_of;
using test::ScopedEnv;

using sim::Fault;
using sim::PortalSimulator;
using sim::RecordedRequest;
using sim::SimOptions;

std::vector<std::string> own_header_names(const RecordedRequest& request) {
  std::vector<std::string> names;
  for (const auto& [name, value] : request.headers) {
    if (name != "Host" && name != "Content-Length") names.push_back(name);
  }
  return names;
}

class HttpClientSim : public ::testing::Test {
 protected:
  void SetUp() override {
    portal.start();
    device = portal.add_device();
  }

  HttpHeaders device_headers() const {
    return {{"Authorization", device.authorization}, {"x-device-version", APP_VERSION}};
  }

  Json call(const Endpoint& endpoint, const std::string& url, const std::optional<Json>& body = std::nullopt,
            double timeout = 0) {
    return HttpClient::json_request(url, {.method = endpoint.method,
                                          .body = body,
                                          .headers = device_headers(),
                                          .timeout = timeout > 0 ? timeout : endpoint.timeout_seconds});
  }

  PortalSimulator portal;
  sim::DeviceInfo device;
};

// ---------------------------------------------------------------- ordinary exchanges

TEST_F(HttpClientSim, VersionCheckWithTheDefaultHeaders) {
  const std::string url =
      endpoints::APPLICATION_VERSION.url(portal.origin(), {{endpoints::QUERY_CURRENT, APP_VERSION}});
  const Json reply = HttpClient::json_request(url, {.timeout = endpoints::APPLICATION_VERSION.timeout_seconds});
  EXPECT_EQ(reply.at("ok"), true);
  EXPECT_EQ(reply.at("updateRequired"), false);
  EXPECT_EQ(reply.at("currentVersion"), APP_VERSION);

  const auto requests = portal.requests("version");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/api/application/version?current=2.1.5");
  EXPECT_EQ(own_header_names(requests[0]), (std::vector<std::string>{"accept", "user-agent"}));
  EXPECT_EQ(requests[0].header("accept"), "application/json");
  EXPECT_EQ(requests[0].header("user-agent"), "Orvo Attendance/2.1.5");
  EXPECT_TRUE(requests[0].body.empty());
}

TEST_F(HttpClientSim, AuthorizedPostWithAnEscapedBody) {
  Json body;
  body["deviceId"] = device.device_id;
  body["eventType"] = "EMERGENCY_BACK";
  body["note"] = "Kembali — 回来了";
  const Json reply = call(endpoints::LOCAL_EVENT, endpoints::LOCAL_EVENT.url(portal.origin()), body);
  EXPECT_EQ(reply, (Json{{"ok", true}, {"status", "RECORDED"}}));

  const auto requests = portal.requests("local_event");
  ASSERT_EQ(requests.size(), 1u);
  const RecordedRequest& request = requests[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.body, "{\"deviceId\":\"" + device.device_id +
                              R"(","eventType":"EMERGENCY_BACK","note":"Kembali \u2014 \u56de\u6765\u4e86"})");
  EXPECT_EQ(own_header_names(request),
            (std::vector<std::string>{"accept", "user-agent", "content-type", "Authorization", "x-device-version"}));
  EXPECT_EQ(request.header("content-type"), "application/json");
  EXPECT_EQ(request.device_id, device.device_id);
  ASSERT_EQ(portal.local_events().size(), 1u);
  EXPECT_EQ(portal.local_events()[0].event.at("note"), "Kembali — 回来了");
}

TEST_F(HttpClientSim, ACallersAcceptReplacesTheDefaultInItsPlace) {
  HttpClient::json_request(endpoints::DEVICE_OFFLINE.url(portal.origin()),
                           {.method = "POST",
                            .body = Json{{"deviceId", device.device_id}},
                            .headers = {{"Authorization", device.authorization}, {"Accept", "*/*"}}});
  const RecordedRequest request = portal.requests("offline").at(0);
  EXPECT_EQ(own_header_names(request),
            (std::vector<std::string>{"Accept", "user-agent", "content-type", "Authorization"}));
  EXPECT_EQ(request.header("accept"), "*/*");
}

TEST_F(HttpClientSim, APostWithoutBodyHasNoContentType) {
  HttpClient::json_request(endpoints::DEVICE_OFFLINE.url(portal.origin()),
                           {.method = "POST", .headers = {{"Authorization", device.authorization}}});
  const RecordedRequest request = portal.requests("offline").at(0);
  EXPECT_FALSE(request.header("content-length").empty());
  EXPECT_EQ(request.header("content-length"), "0");
  EXPECT_EQ(request.header("content-type"), "");
}

TEST_F(HttpClientSim, ALargeBodyGoesWithoutAnExpectRoundTrip) {
  const Json body = {{"deviceId", device.device_id}, {"inventory", std::string(300000, 'x')}};
  call(endpoints::LOCAL_EVENT, endpoints::LOCAL_EVENT.url(portal.origin()), body);
  const RecordedRequest request = portal.requests("local_event").at(0);
  EXPECT_EQ(request.header("expect"), "");
  EXPECT_EQ(request.body, body.dump());
}

TEST_F(HttpClientSim, TheCallableFormAndRequestEndpoint) {
  const JsonRequest request = HttpClient::as_json_request();
  const Json reply = request_endpoint(request, endpoints::ATTENDANCE_STATE,
                                      endpoints::ATTENDANCE_STATE.url(portal.origin()), std::nullopt, device_headers());
  EXPECT_EQ(reply.at("ok"), true);
  EXPECT_EQ(reply.at("active"), false);
  EXPECT_EQ(portal.requests("attendance_state").at(0).method, "GET");
}

// ---------------------------------------------------------------- refusals of the portal

TEST_F(HttpClientSim, AnUnknownTokenIsAnHttpErrorWithTheRefusalAsData) {
  const HttpResponseError error = http_error_of([&] {
    HttpClient::json_request(endpoints::ATTENDANCE_STATE.url(portal.origin()),
                             {.headers = {{"Authorization", "Device " + device.device_id + ".wrong"}}});
  });
  EXPECT_EQ(error.status, 401);
  EXPECT_EQ(error.data.at("code"), "DEVICE_AUTHORIZATION_INVALID");
  EXPECT_EQ(std::string(error.what()), error.data.at("message").get<std::string>());
  EXPECT_FALSE(update_info_from_exception(error));
}

TEST_F(HttpClientSim, AnOutdatedVersionIsRefusedWith426AndUpdateInfo) {
  sim::VersionPolicy policy;
  policy.minimum_version = "9.0.0";
  policy.latest_version = "9.0.1";
  portal.set_version_policy(policy);
  try {
    call(endpoints::FALLBACK_ACK, portal.fallback_ack_url(), Json{{"commandId", "cmd-1"}});
    FAIL() << "no error";
  } catch (const std::exception& error) {
    const auto* http = dynamic_cast<const HttpResponseError*>(&error);
    ASSERT_NE(http, nullptr) << error.what();
    EXPECT_EQ(http->status, 426);
    const auto info = update_info_from_exception(error);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->at("updateRequired"), true);
    EXPECT_EQ(info->at("minimumVersion"), "9.0.0");
  }
}

// ---------------------------------------------------------------- faults

TEST_F(HttpClientSim, FailureTable) {
  struct Row {
    const char* name;
    Fault fault;
    int status;  // 0: a plain error is expected
    std::string message;
    Json data;
  };
  const Json update = {{"ok", false}, {"code", "APPLICATION_UPDATE_REQUIRED"}, {"message", "Please update."}};
  const std::vector<Row> rows = {
      {"426 json", Fault::json_answer(update, 426), 426, "Please update.", update},
      {"409 json without message",
       Fault::http_status(409, {{"code", "CONFLICT"}}),
       409,
       "HTTP 409",
       {{"code", "CONFLICT"}}},
      {"502 empty", Fault::raw(502, "", "text/plain"), 502, "HTTP 502", Json::object()},
      {"500 html", Fault::raw(500, "<html><body>Bad gateway</body></html>"), 500,
       "<html><body>Bad gateway</body></html>", Json::object()},
      {"200 empty", Fault::raw(200, "", "application/json"), 0, "Request failed.", {}},
      {"200 ok false",
       Fault::json_answer({{"ok", false}, {"message", "Device was revoked."}}),
       0,
       "Device was revoked.",
       {}},
      {"200 ok false updateRequired",
       Fault::json_answer({{"ok", false}, {"updateRequired", true}}),
       0,
       "Request failed.",
       {}},
      {"200 not JSON", Fault::malformed(), 0, "Cloudflare returned an invalid response.", {}},
      {"200 array", Fault::raw(200, "[1]", "application/json"), 0, "Cloudflare returned an invalid response.", {}},
      {"200 invalid UTF-8 text",
       Fault::raw(200, "caf\xE9", "text/plain"),
       0,
       "Cloudflare returned an invalid response.",
       {}},
      {"dropped", Fault::drop(), 0, "Empty reply from server", {}},
  };
  const std::string url = endpoints::LOCAL_EVENT.url(portal.origin());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    portal.add_fault("local_event", row.fault);
    auto request = [&] { call(endpoints::LOCAL_EVENT, url, Json{{"eventType", "X"}}); };
    if (row.status != 0) {
      const HttpResponseError error = http_error_of(request);
      EXPECT_EQ(error.status, row.status);
      EXPECT_EQ(std::string(error.what()), row.message);
      EXPECT_EQ(error.data, row.data);
    } else {
      EXPECT_EQ(plain_error_of(request), row.message);
    }
  }
  EXPECT_EQ(portal.requests("local_event").size(), rows.size());
}

TEST_F(HttpClientSim, InvalidUtf8InAnObjectIsReplacedNotFatal) {
  portal.add_fault("local_event", Fault::raw(200, "{\"ok\":true,\"name\":\"Caf\xE9\"}", "application/json"));
  const Json reply = call(endpoints::LOCAL_EVENT, endpoints::LOCAL_EVENT.url(portal.origin()), Json::object());
  EXPECT_EQ(reply.at("name"), "Caf\xEF\xBF\xBD");
}

TEST_F(HttpClientSim, ATruncatedAnswerIsATransportError) {
  portal.add_fault("local_event", Fault::truncated());
  const std::string message = plain_error_of(
      [&] { call(endpoints::LOCAL_EVENT, endpoints::LOCAL_EVENT.url(portal.origin()), Json::object()); });
  EXPECT_EQ(message.rfind("transfer closed with ", 0), 0u) << message;
}

TEST_F(HttpClientSim, AnAnswerLaterThanTheTimeOutIsAReadTimeOut) {
  portal.add_fault("attendance_verify", Fault::delay_ms(8000));
  // The error itself shows the call ended before the answer: an answer would have succeeded.
  const std::string message = plain_error_of([&] {
    call(endpoints::SESSION_VERIFY_ARMED,
         endpoints::SESSION_VERIFY_ARMED.url(portal.origin(), {{endpoints::QUERY_SESSION_ID, "s-1"}}), std::nullopt,
         0.4);
  });
  EXPECT_EQ(message, "Timed out waiting for the server: no data for 0.4 seconds");
}

TEST_F(HttpClientSim, AnAnswerWithinTheTimeOutArrives) {
  portal.add_fault("attendance_verify", Fault::delay_ms(200));
  const Json reply =
      call(endpoints::SESSION_VERIFY,
           endpoints::SESSION_VERIFY.url(portal.origin(), {{endpoints::QUERY_SESSION_ID, "s-1"}}), std::nullopt, 2);
  EXPECT_EQ(reply.at("ok"), true);
}

TEST_F(HttpClientSim, ManyThreadsAtOnce) {
  constexpr int THREADS = 16;
  constexpr int CALLS = 4;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  const std::string url = endpoints::LOCAL_EVENT.url(portal.origin());
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      for (int c = 0; c < CALLS; ++c) {
        try {
          const Json reply = call(endpoints::LOCAL_EVENT, url, Json{{"eventType", "T" + std::to_string(t)}}, 10);
          if (reply.at("status") == "RECORDED") ++good;
        } catch (const std::exception&) {
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(good.load(), THREADS * CALLS);
  EXPECT_EQ(portal.local_events().size(), static_cast<std::size_t>(THREADS * CALLS));
}

// ---------------------------------------------------------------- TLS

class HttpClientSimTls : public ::testing::Test {
 protected:
  void SetUp() override { portal.start(); }
  static SimOptions tls_options() {
    SimOptions options;
    options.tls = true;
    return options;
  }
  PortalSimulator portal{tls_options()};
};

TEST_F(HttpClientSimTls, ItsCertificateIsRefusedWithoutTheExtraBundle) {
  ::unsetenv(EXTRA_CA_BUNDLE_ENV);
  const std::string url = endpoints::APPLICATION_VERSION.url(portal.origin(), {{endpoints::QUERY_CURRENT, "2.1.5"}});
  const std::string message = plain_error_of([&] { HttpClient::json_request(url, {.timeout = 5}); });
  EXPECT_EQ(message.rfind("Cannot connect to Cloudflare: SSL certificate problem", 0), 0u) << message;
  EXPECT_TRUE(portal.requests("version").empty());
}

TEST_F(HttpClientSimTls, ItsCertificateIsTrustedThroughTheExtraBundle) {
  ScopedEnv env(EXTRA_CA_BUNDLE_ENV, portal.cert_file());
  const std::string url = endpoints::APPLICATION_VERSION.url(portal.origin(), {{endpoints::QUERY_CURRENT, "2.1.5"}});
  const Json reply = HttpClient::json_request(url, {.timeout = 5});
  EXPECT_EQ(reply.at("ok"), true);
  EXPECT_EQ(portal.requests("version").size(), 1u);
}

}  // namespace
}  // namespace orvo
