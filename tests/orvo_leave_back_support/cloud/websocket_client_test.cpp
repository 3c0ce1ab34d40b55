// The WebSocket client on its own: against the portal simulator (plain and
// TLS), through a CONNECT proxy, and against the raw fixture for what no
// well-behaved server does.

#include "orvo_leave_back_support/cloud/websocket_client.h"

#include <gtest/gtest.h>

#include <boost/beast/websocket.hpp>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "orvo_leave_back_support/app_constants.h"
#include "orvo_leave_back_support/cloud/http_client.h"
#include "portal_sim.h"
#include "support/connect_proxy.h"
#include "support/raw_http_server.h"
#include "support/scoped_env.h"
#include "support/test_certificates.h"
#include "support/websocket_recorder.h"

namespace orvo {
namespace {

using namespace std::chrono_literals;
using sim::Fault;
using sim::PortalSimulator;
using sim::SimOptions;
using test::ScopedEnv;

using test::Recorder;
using test::Running;

WebSocketOptions options_for(const sim::DeviceInfo& device) {
  WebSocketOptions options;
  options.headers = {
      {"Authorization", device.authorization}, {"X-Device-Version", APP_VERSION}, {"X-Device-Name", "TEST-PC"}};
  options.handshake_timeout_seconds = 10;
  return options;
}

class WebSocketClientSim : public ::testing::Test {
 protected:
  void SetUp() override {
    portal.start();
    device = portal.add_device();
  }
  ScopedEnv no_https_proxy{"https_proxy", std::nullopt};
  ScopedEnv no_https_proxy_upper{"HTTPS_PROXY", std::nullopt};
  ScopedEnv no_http_proxy{"http_proxy", std::nullopt};
  ScopedEnv no_all_proxy{"all_proxy", std::nullopt};
  ScopedEnv no_all_proxy_upper{"ALL_PROXY", std::nullopt};
  PortalSimulator portal;
  sim::DeviceInfo device;
  Recorder seen;
};

TEST_F(WebSocketClientSim, OpensWithTheHeadersInOrderSendsFromAnotherThreadAndClosesFromAnother) {
  Running session(portal.ws_url(), options_for(device), seen.handlers());
  ASSERT_TRUE(seen.wait_event("message:{\"type\":\"hello\""));
  EXPECT_TRUE(session.client->connected());

  const auto handshakes = portal.requests("websocket");
  ASSERT_EQ(handshakes.size(), 1u);
  std::vector<std::string> ours;
  for (const auto& [name, value] : handshakes[0].headers) {
    if (name == "Authorization" || name == "X-Device-Version" || name == "X-Device-Name") ours.push_back(name);
  }
  EXPECT_EQ(ours, (std::vector<std::string>{"Authorization", "X-Device-Version", "X-Device-Name"}));
  EXPECT_EQ(handshakes[0].header("X-Device-Name"), "TEST-PC");

  std::thread([&] { session.client->send_text("{\"type\":\"ping\"}"); }).join();
  ASSERT_TRUE(portal.wait_for_ws_message("ping", 1, 5s));
  ASSERT_TRUE(seen.wait_event("message:{\"type\":\"heartbeat_ack\""));

  std::thread([&] { session.client->close(); }).join();
  ASSERT_TRUE(seen.wait_closed());
  EXPECT_TRUE(seen.errors.empty()) << seen.first_error();
  EXPECT_FALSE(session.client->connected());
  EXPECT_THROW(session.client->send_text("{}"), std::runtime_error);
}

TEST_F(WebSocketClientSim, RefusedUpgradeCarriesStatusAndBodyInTheError) {
  struct Row {
    const char* name;
    std::string authorization;
    std::string status;
    std::string message;
  };
  const std::vector<Row> rows = {
      {"wrong token", "Device " + device.device_id + ".nope", "401", sim::kMsgInvalidToken},
      {"unknown device", "Device someone.else", "401", sim::kMsgNotPaired},
      {"no credentials", "Bearer x", "401", sim::kMsgCredentialsRequired},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Recorder local;
    WebSocketOptions options = options_for(device);
    options.headers[0].second = row.authorization;
    WebSocketClient(portal.ws_url(), options, local.handlers()).run();
    ASSERT_EQ(local.errors.size(), 1u);
    EXPECT_NE(local.errors[0].find("Handshake status " + row.status), std::string::npos) << local.errors[0];
    EXPECT_NE(local.errors[0].find(row.message), std::string::npos) << local.errors[0];
    EXPECT_FALSE(local.saw("open"));
    ASSERT_TRUE(local.closed.has_value());
    EXPECT_EQ(local.closed->first, 0);
  }
}

TEST_F(WebSocketClientSim, ServerCloseFrameGivesCodeAndReasonWithoutError) {
  Running session(portal.ws_url(), options_for(device), seen.handlers());
  ASSERT_TRUE(seen.wait_event("open"));
  ASSERT_TRUE(portal.wait_for_ws(device.device_id, 1, 5s));
  portal.ws_close(device.device_id, 4001, "Device was REVOKED.");
  ASSERT_TRUE(seen.wait_closed());
  EXPECT_EQ(seen.closed->first, 4001);
  EXPECT_EQ(seen.closed->second, "Device was REVOKED.");
  EXPECT_TRUE(seen.errors.empty()) << seen.first_error();
}

TEST_F(WebSocketClientSim, DroppedConnectionEndsAsAnError) {
  Running session(portal.ws_url(), options_for(device), seen.handlers());
  ASSERT_TRUE(seen.wait_event("open"));
  ASSERT_TRUE(portal.wait_for_ws(device.device_id, 1, 5s));
  portal.ws_drop(device.device_id);
  ASSERT_TRUE(seen.wait_closed());
  EXPECT_EQ(seen.closed->first, 0);
  EXPECT_FALSE(seen.first_error().empty());
}

TEST_F(WebSocketClientSim, PongsArriveForPingsAndAMissingPongEndsTheSession) {
  WebSocketOptions options = options_for(device);
  options.ping_interval_seconds = 0.02;
  options.pong_timeout_seconds = 0.3;
  Running session(portal.ws_url(), options, seen.handlers());
  ASSERT_TRUE(seen.wait_for([&] { return std::count(seen.events.begin(), seen.events.end(), "pong") >= 3; }));
  EXPECT_FALSE(seen.closed.has_value());
  const auto pings = portal.ws_pings(device.device_id);
  ASSERT_GE(pings.size(), 3u);
  for (const auto& payload : pings) EXPECT_EQ(payload, "orvo-ping");

  ASSERT_TRUE(portal.wait_for_ws(device.device_id, 1, 5s));
  portal.ws_freeze(device.device_id, true);
  ASSERT_TRUE(seen.wait_closed());
  EXPECT_NE(seen.first_error().find("No pong within 0.3 seconds"), std::string::npos) << seen.first_error();
}

TEST_F(WebSocketClientSim, OversizedMessageIsDroppedAndTheSessionGoesOn) {
  WebSocketOptions options = options_for(device);
  options.max_message_bytes = 100'000;
  Running session(portal.ws_url(), options, seen.handlers());
  ASSERT_TRUE(seen.wait_event("open"));
  ASSERT_TRUE(portal.wait_for_ws(device.device_id, 1, 5s));
  portal.ws_send_raw(device.device_id, std::string(300'000, 'x'));
  portal.ws_send_raw(device.device_id, std::string(100'000, 'y'));  // exactly at the bound: kept
  portal.ws_send_raw(device.device_id, "after");
  ASSERT_TRUE(seen.wait_event("message:after"));
  EXPECT_TRUE(seen.saw("oversized:300000"));
  EXPECT_TRUE(seen.saw("message:" + std::string(100'000, 'y')));
  EXPECT_FALSE(seen.closed.has_value());
}

TEST_F(WebSocketClientSim, SendFromAHandlerIsQueuedOnTheSessionThread) {
  std::shared_ptr<WebSocketClient> client;
  WebSocketHandlers handlers = seen.handlers();
  handlers.on_open = [&] {
    client->send_text("{\"type\":\"ready\"}");
    seen.add("open");
  };
  client = std::make_shared<WebSocketClient>(portal.ws_url(), options_for(device), handlers);
  std::thread thread([&] { client->run(); });
  ASSERT_TRUE(portal.wait_for_ws_message("ready", 1, 5s));
  client->close();
  thread.join();
  EXPECT_TRUE(seen.closed.has_value());
}

TEST(WebSocketClientRaw, CloseWhileTheUpgradeHangsEndsTheRunAtOnce) {
  std::promise<void> arrived;
  std::atomic<bool> once{false};
  test::RawHttpServer server([&](test::RawConnection& connection) {
    if (!once.exchange(true)) arrived.set_value();
    connection.wait_for_close();
  });
  Recorder seen;
  // Far beyond the wait below: only the close can end this run in time.
  WebSocketOptions options;
  options.handshake_timeout_seconds = 600;
  auto client = std::make_shared<WebSocketClient>("ws://127.0.0.1:" + std::to_string(server.port()) + "/ws", options,
                                                  seen.handlers());
  std::thread thread([&] { client->run(); });
  ASSERT_EQ(arrived.get_future().wait_for(10s), std::future_status::ready);
  client->close();
  ASSERT_TRUE(seen.wait_closed());
  thread.join();
  EXPECT_FALSE(seen.saw("open"));
}

// A server that upgrades, takes the first ping and then reads nothing more:
// the client's next large write stays under way beside its read when the
// pong time-out ends the session, and the end must not trip over either.
TEST(WebSocketClientRaw, AMissingPongWhileAWriteIsStuckEndsTheSession) {
  std::promise<void> finished;
  auto finished_future = finished.get_future().share();
  test::RawHttpServer server([&](test::RawConnection& connection) {
    const auto request = connection.read_request();
    if (!request) return;
    boost::beast::websocket::detail::sec_ws_accept_type accept;
    boost::beast::websocket::detail::make_sec_ws_accept(accept, request->header("Sec-WebSocket-Key"));
    connection.send(
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        std::string(accept.data(), accept.size()) + "\r\n\r\n");
    // A masked ping with "orvo-ping": two header bytes, the mask, nine bytes.
    if (!connection.read_bytes(2 + 4 + 9)) return;
    connection.send(std::string("\x81\x02go", 4));
    finished_future.wait_for(20s);
  });
  Recorder seen;
  WebSocketOptions options;
  options.ping_interval_seconds = 0.01;
  options.pong_timeout_seconds = 0.3;
  WebSocketHandlers handlers = seen.handlers();
  std::shared_ptr<WebSocketClient> client;
  handlers.on_message = [&](const std::string& text, bool) {
    seen.add("message:" + text);
    // Far more than the socket buffers hold while nobody reads.
    if (text == "go") client->send_text(std::string(64 << 20, 'x'));
  };
  client =
      std::make_shared<WebSocketClient>("ws://127.0.0.1:" + std::to_string(server.port()) + "/ws", options, handlers);
  std::thread thread([&] { client->run(); });
  EXPECT_TRUE(seen.wait_closed());
  finished.set_value();
  thread.join();
  EXPECT_TRUE(seen.saw("message:go"));
  EXPECT_NE(seen.first_error().find("No pong within 0.3 seconds"), std::string::npos) << seen.first_error();
}

// A close can come at any moment of connecting (the manager's stop does):
// before the resolve ends, between its result and the connect, during the
// upgrade. Each run must end, never go on to open a session nobody closes.
TEST_F(WebSocketClientSim, CloseAtAnyMomentOfConnectingEndsTheRun) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    SCOPED_TRACE(attempt);
    Recorder seen_here;
    // Only the close may end a run that is still connecting.
    WebSocketOptions options = options_for(device);
    options.handshake_timeout_seconds = 600;
    auto client = std::make_shared<WebSocketClient>(portal.ws_url(), options, seen_here.handlers());
    std::thread thread([client] { client->run(); });
    if (attempt % 2 == 1) std::this_thread::yield();
    client->close();
    ASSERT_TRUE(seen_here.wait_closed());
    thread.join();
  }
}

TEST(WebSocketClientRaw, UpgradeThatNeverAnswersTimesOut) {
  test::RawHttpServer server([](test::RawConnection& connection) { connection.wait_for_close(); });
  Recorder seen;
  WebSocketOptions options;
  options.handshake_timeout_seconds = 0.3;
  WebSocketClient client("ws://127.0.0.1:" + std::to_string(server.port()) + "/ws", options, seen.handlers());
  client.run();
  EXPECT_NE(seen.first_error().find("Timed out"), std::string::npos) << seen.first_error();
  EXPECT_TRUE(seen.closed.has_value());
}

TEST(WebSocketClientRaw, RefusedConnectionAndBadUrlsAreErrors) {
  struct Row {
    const char* name;
    std::string url;
    std::string expected;
  };
  const test::ClosedPort closed;
  const std::vector<Row> rows = {
      {"nothing listens", "ws://127.0.0.1:" + std::to_string(closed.port()) + "/ws", "Cannot connect"},
      {"http scheme", "http://127.0.0.1/ws", "Invalid WebSocket URL"},
      {"user in the URL", "ws://me@127.0.0.1/ws", "Invalid WebSocket URL"},
      {"port out of range", "ws://127.0.0.1:70000/ws", "Invalid WebSocket URL"},
      {"no host", "wss:///ws", "Invalid WebSocket URL"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Recorder seen;
    WebSocketClient client(row.url, WebSocketOptions{}, seen.handlers());
    client.run();
    EXPECT_NE(seen.first_error().find(row.expected), std::string::npos) << seen.first_error();
    EXPECT_TRUE(seen.closed.has_value());
  }
}

TEST(WebSocketUrl, PartsOfTheUrl) {
  const auto plain = parse_websocket_url("ws://127.0.0.1:8080/api/device/ws?x=1#frag");
  EXPECT_FALSE(plain.secure);
  EXPECT_EQ(plain.host, "127.0.0.1");
  EXPECT_EQ(plain.port, 8080);
  EXPECT_EQ(plain.target, "/api/device/ws?x=1");
  const auto secure = parse_websocket_url("WSS://[::1]");
  EXPECT_TRUE(secure.secure);
  EXPECT_EQ(secure.host, "::1");
  EXPECT_EQ(secure.port, 443);
  EXPECT_EQ(secure.target, "/");
}

// --- TLS: the same trust as the HTTP client.

class WebSocketClientTls : public ::testing::Test {
 protected:
  void SetUp() override {
    SimOptions options;
    options.tls = true;
    portal = std::make_unique<PortalSimulator>(options);
    portal->start();
    device = portal->add_device();
  }
  ScopedEnv no_https_proxy{"https_proxy", std::nullopt};
  ScopedEnv no_https_proxy_upper{"HTTPS_PROXY", std::nullopt};
  ScopedEnv no_all_proxy{"all_proxy", std::nullopt};
  ScopedEnv no_all_proxy_upper{"ALL_PROXY", std::nullopt};
  std::unique_ptr<PortalSimulator> portal;
  sim::DeviceInfo device;
};

TEST_F(WebSocketClientTls, TrustsTheExtraBundleAndRefusesAnUnknownCertificate) {
  {
    SCOPED_TRACE("extra bundle names the simulator's CA");
    ScopedEnv bundle(EXTRA_CA_BUNDLE_ENV, portal->cert_file());
    Recorder seen;
    Running session(portal->ws_url(), options_for(device), seen.handlers());
    ASSERT_TRUE(seen.wait_event("message:{\"type\":\"hello\""));
  }
  {
    SCOPED_TRACE("system store only: the self-signed simulator is refused");
    ScopedEnv bundle(EXTRA_CA_BUNDLE_ENV, std::nullopt);
    Recorder seen;
    WebSocketClient client(portal->ws_url(), options_for(device), seen.handlers());
    client.run();
    EXPECT_NE(seen.first_error().find("TLS handshake with 127.0.0.1 failed"), std::string::npos) << seen.first_error();
    EXPECT_FALSE(seen.saw("open"));
  }
  {
    SCOPED_TRACE("a bundle that holds no certificate refuses every connection");
    test::TestCertificates certificates;
    ScopedEnv bundle(EXTRA_CA_BUNDLE_ENV, certificates.junk_file());
    Recorder seen;
    WebSocketClient client(portal->ws_url(), options_for(device), seen.handlers());
    client.run();
    EXPECT_NE(seen.first_error().find("holds no certificate"), std::string::npos) << seen.first_error();
  }
}

TEST(WebSocketClientTlsName, CertificateForAnotherNameIsRefused) {
  test::TestCertificates certificates("DNS:elsewhere.example");
  test::RawServerOptions tls;
  tls.tls = true;
  tls.cert_file = certificates.server_cert_file();
  tls.key_file = certificates.server_key_file();
  test::RawHttpServer server([](test::RawConnection& connection) { connection.read_request(); }, tls);
  ScopedEnv bundle(EXTRA_CA_BUNDLE_ENV, certificates.ca_file());
  ScopedEnv no_proxy{"https_proxy", std::nullopt};
  Recorder seen;
  WebSocketClient client("wss://127.0.0.1:" + std::to_string(server.port()) + "/ws", WebSocketOptions{},
                         seen.handlers());
  client.run();
  EXPECT_NE(seen.first_error().find("TLS handshake with 127.0.0.1 failed"), std::string::npos) << seen.first_error();
}

// --- the environment's proxy, through HTTP CONNECT.

TEST_F(WebSocketClientTls, SecureSessionGoesThroughTheHttpsProxy) {
  test::ConnectProxy proxy;
  ScopedEnv bundle(EXTRA_CA_BUNDLE_ENV, portal->cert_file());
  ScopedEnv via("https_proxy", "http://user:p%40ss@127.0.0.1:" + std::to_string(proxy.port()));
  ScopedEnv exempt("no_proxy", std::nullopt);
  ScopedEnv exempt_upper("NO_PROXY", std::nullopt);
  Recorder seen;
  {
    Running session(portal->ws_url(), options_for(device), seen.handlers());
    ASSERT_TRUE(seen.wait_event("message:{\"type\":\"hello\""));
  }
  const auto tunnels = proxy.tunnels();
  ASSERT_EQ(tunnels.size(), 1u);
  EXPECT_EQ(tunnels[0].target, "127.0.0.1:" + std::to_string(portal->port()));
  EXPECT_EQ(tunnels[0].proxy_authorization, "Basic dXNlcjpwQHNz");  // user:p@ss
}

TEST_F(WebSocketClientTls, ProxyThatRefusesTheTunnelIsAnError) {
  test::ConnectProxy proxy(407);
  ScopedEnv bundle(EXTRA_CA_BUNDLE_ENV, portal->cert_file());
  ScopedEnv via("HTTPS_PROXY", proxy.url());
  ScopedEnv exempt("no_proxy", std::nullopt);
  ScopedEnv exempt_upper("NO_PROXY", std::nullopt);
  Recorder seen;
  WebSocketClient client(portal->ws_url(), options_for(device), seen.handlers());
  client.run();
  EXPECT_NE(seen.first_error().find("Proxy refused the tunnel"), std::string::npos) << seen.first_error();
  EXPECT_NE(seen.first_error().find("HTTP 407"), std::string::npos) << seen.first_error();
}

TEST_F(WebSocketClientSim, NoProxyExemptsTheHostAndPlainSessionsUseHttpProxy) {
  test::ConnectProxy proxy;
  {
    SCOPED_TRACE("http_proxy for ws://");
    ScopedEnv via("http_proxy", proxy.url());
    ScopedEnv exempt("no_proxy", std::nullopt);
    ScopedEnv exempt_upper("NO_PROXY", std::nullopt);
    Recorder local;
    Running session(portal.ws_url(), options_for(device), local.handlers());
    ASSERT_TRUE(local.wait_event("open"));
  }
  EXPECT_EQ(proxy.tunnels().size(), 1u);
  {
    SCOPED_TRACE("no_proxy names the host");
    ScopedEnv via("http_proxy", proxy.url());
    ScopedEnv exempt("no_proxy", "example.com, 127.0.0.1");
    Recorder local;
    Running session(portal.ws_url(), options_for(device), local.handlers());
    ASSERT_TRUE(local.wait_event("open"));
  }
  EXPECT_EQ(proxy.tunnels().size(), 1u);
}

}  // namespace
}  // namespace orvo
