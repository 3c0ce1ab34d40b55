// The WebSocket client as the Windows build has it (Beast on Winsock, its TLS
// stream OpenSSL's with the roots of the Windows certificate store) against
// the Linux portal simulator over loopback (see remote_portal_sim.cpp).

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "orvo_leave_back_support/app_constants.h"
#include "orvo_leave_back_support/cloud/http_client.h"
#include "orvo_leave_back_support/cloud/websocket_client.h"
#include "platform/system_certificates.h"
#include "portal_sim.h"
#include "support/scoped_env.h"
#include "support/websocket_recorder.h"

namespace orvo {
namespace {

using namespace std::chrono_literals;
using test::Recorder;
using test::Running;
using test::ScopedEnv;

WebSocketOptions options_for(const std::string& authorization) {
  WebSocketOptions options;
  options.headers = {{"Authorization", authorization}, {"X-Device-Version", APP_VERSION}, {"X-Device-Name", "WINE-PC"}};
  options.handshake_timeout_seconds = 10;
  return options;
}

class WebSocketClientWine : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("ORVO_TEST_SIM_ORIGIN") == nullptr) {
      GTEST_SKIP() << "needs the Linux portal simulator: scripts/test-windows.sh starts it (ORVO_TEST_SIM_ORIGIN)";
    }
    portal.start();
    device = portal.add_device();
  }
  ScopedEnv no_http_proxy{"http_proxy", std::nullopt};
  ScopedEnv no_all_proxy{"all_proxy", std::nullopt};
  sim::PortalSimulator portal;
  sim::DeviceInfo device;
  Recorder seen;
};

TEST_F(WebSocketClientWine, OpensWithTheDeviceHeadersSendsFromAnotherThreadAndCloses) {
  Running session(portal.ws_url(), options_for(device.authorization), seen.handlers());
  ASSERT_TRUE(seen.wait_event("message:{\"type\":\"hello\"")) << seen.first_error();
  EXPECT_TRUE(session.client->connected());
  const auto handshakes = portal.requests("websocket");
  ASSERT_EQ(handshakes.size(), 1u);
  EXPECT_EQ(handshakes[0].header("X-Device-Name"), "WINE-PC");
  EXPECT_EQ(handshakes[0].device_id, device.device_id);

  std::thread([&] { session.client->send_text("{\"type\":\"ping\"}"); }).join();
  ASSERT_TRUE(portal.wait_for_ws_message("ping", 1, 10s));
  ASSERT_TRUE(seen.wait_event("message:{\"type\":\"heartbeat_ack\""));

  // A command made in the portal while the session is open arrives at once.
  const std::string command = portal.queue_command(device.device_id, "TEST_COMMAND", Json{{"n", 1}});
  ASSERT_TRUE(seen.wait_event("message:{\"type\":\"command\",\"commandId\":\"" + command + "\""));

  std::thread([&] { session.client->close(); }).join();
  ASSERT_TRUE(seen.wait_closed());
  EXPECT_TRUE(seen.errors.empty()) << seen.first_error();
  EXPECT_FALSE(session.client->connected());
  EXPECT_THROW(session.client->send_text("{}"), std::runtime_error);
}

TEST_F(WebSocketClientWine, RefusedUpgradeCarriesStatusAndBodyInTheError) {
  Recorder local;
  WebSocketClient(portal.ws_url(), options_for("Device " + device.device_id + ".nope"), local.handlers()).run();
  ASSERT_EQ(local.errors.size(), 1u);
  EXPECT_NE(local.errors[0].find("Handshake status 401"), std::string::npos) << local.errors[0];
  EXPECT_NE(local.errors[0].find(sim::kMsgInvalidToken), std::string::npos) << local.errors[0];
  EXPECT_FALSE(local.saw("open"));
  ASSERT_TRUE(local.closed.has_value());
  EXPECT_EQ(local.closed->first, 0);
}

TEST_F(WebSocketClientWine, ServerCloseFrameGivesCodeAndReasonWithoutError) {
  Running session(portal.ws_url(), options_for(device.authorization), seen.handlers());
  ASSERT_TRUE(seen.wait_event("open"));
  ASSERT_TRUE(portal.wait_for_ws(device.device_id, 1, 10s));
  portal.ws_close(device.device_id, 4001, "Device was REVOKED.");
  ASSERT_TRUE(seen.wait_closed());
  EXPECT_EQ(seen.closed->first, 4001);
  EXPECT_EQ(seen.closed->second, "Device was REVOKED.");
  EXPECT_TRUE(seen.errors.empty()) << seen.first_error();
}

TEST_F(WebSocketClientWine, DroppedConnectionEndsAsAnError) {
  Running session(portal.ws_url(), options_for(device.authorization), seen.handlers());
  ASSERT_TRUE(seen.wait_event("open"));
  ASSERT_TRUE(portal.wait_for_ws(device.device_id, 1, 10s));
  portal.ws_drop(device.device_id);
  ASSERT_TRUE(seen.wait_closed());
  EXPECT_EQ(seen.closed->first, 0);
  EXPECT_FALSE(seen.first_error().empty());
}

// Windows' TLS trusts the certificate store; a bundle named beside it would
// be trusted by one link and not the other, so both refuse it.
TEST(WebSocketClientWineTls, TheExtraCaBundleIsRefusedOnWindows) {
  ScopedEnv bundle(EXTRA_CA_BUNDLE_ENV, std::string("C:\\users\\extra-ca.pem"));
  Recorder local;
  WebSocketClient("wss://127.0.0.1:1/api/device/ws", options_for("Device x.y"), local.handlers()).run();
  ASSERT_EQ(local.errors.size(), 1u);
  EXPECT_NE(local.errors[0].find(std::string(EXTRA_CA_BUNDLE_ENV) + " is not supported on Windows"), std::string::npos)
      << local.errors[0];
  EXPECT_FALSE(local.saw("open"));
}

TEST(WebSocketClientWineTls, TheRootsComeFromTheWindowsCertificateStore) {
  const std::vector<std::string> roots = platform::system_root_certificates();
  ASSERT_FALSE(roots.empty()) << "the store ROOT holds no certificate";
  for (const std::string& der : roots) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(der.data());
    X509* certificate = d2i_X509(nullptr, &bytes, static_cast<long>(der.size()));
    ASSERT_NE(certificate, nullptr) << "a root that is not a DER certificate";
    X509_free(certificate);
  }
}

TEST_F(WebSocketClientWine, ASecureSessionToAServerWithoutTlsFailsWithoutOpening) {
  std::string url = portal.ws_url();
  url.replace(0, 2, "wss");
  Recorder local;
  WebSocketClient(url, options_for(device.authorization), local.handlers()).run();
  ASSERT_EQ(local.errors.size(), 1u);
  EXPECT_FALSE(local.saw("open"));
  EXPECT_TRUE(portal.requests("websocket").empty()) << "no upgrade may travel unencrypted";
}

}  // namespace
}  // namespace orvo
