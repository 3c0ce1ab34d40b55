// The JSON request operation as the Windows build has it (libcurl on Winsock
// and Schannel) against the Linux portal simulator over loopback, which
// scripts/test-windows.sh starts and names in ORVO_TEST_SIM_ORIGIN with a
// device ORVO_TEST_SIM_DEVICE ("ID:TOKEN") paired from the start.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "orvo_leave_back_support/app_constants.h"
#include "orvo_leave_back_support/cloud/cloud_endpoints.h"
#include "orvo_leave_back_support/cloud/http_client.h"
#include "support/http_errors.h"

namespace orvo {
namespace {

// An unset variable and an empty one both give an empty string, so callers need one check only.
std::string variable(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

class HttpClientWine : public ::testing::Test {
 protected:
  // Skips instead of failing when the simulator is not named or the device has no colon.
  // GTEST_SKIP returns from SetUp, and the test body then does not run.
  void SetUp() override {
    origin = variable("ORVO_TEST_SIM_ORIGIN");
    const std::string device = variable("ORVO_TEST_SIM_DEVICE");
    if (origin.empty() || device.find(':') == std::string::npos) {
      GTEST_SKIP() << "needs the Linux portal simulator: scripts/test-windows.sh starts it "
                      "(ORVO_TEST_SIM_ORIGIN, ORVO_TEST_SIM_DEVICE)";
    }
    // Splits at the first colon, so "dev:abc" becomes "Device dev.abc" and any later colon stays
    // in the token.
    authorization = "Device " + device.substr(0, device.find(':')) + "." + device.substr(device.find(':') + 1);
  }

  // Takes the header as an argument so that a test can send an altered one while the URL, method
  // and time-out stay those of the endpoint table.
  Json attendance_state(const std::string& with_authorization) const {
    return HttpClient::json_request(endpoints::ATTENDANCE_STATE.url(origin),
                                    {.method = endpoints::ATTENDANCE_STATE.method,
                                     .headers = {{"Authorization", with_authorization}},
                                     .timeout = endpoints::ATTENDANCE_STATE.timeout_seconds});
  }

  std::string origin;
  std::string authorization;
};

TEST_F(HttpClientWine, VersionCheck) {
  const std::string url = endpoints::APPLICATION_VERSION.url(origin, {{endpoints::QUERY_CURRENT, APP_VERSION}});
  // Sends no Authorization header, so the version check has to answer without a paired device.
  const Json reply = HttpClient::json_request(url, {.timeout = endpoints::APPLICATION_VERSION.timeout_seconds});
  EXPECT_EQ(reply.at("ok"), true);
  EXPECT_EQ(reply.at("updateRequired"), false);
  EXPECT_EQ(reply.at("currentVersion"), APP_VERSION);
}

TEST_F(HttpClientWine, APairedDeviceReadsItsAttendanceState) {
  const Json reply = attendance_state(authorization);
  EXPECT_EQ(reply.at("ok"), true) << reply.dump();
}

TEST_F(HttpClientWine, AWrongTokenIsAnHttpErrorWithItsStatusAndBody) {
  // The suffix lands on the token, the last part of the header, so the device ID is still the
  // paired one and only the token is wrong.
  const HttpResponseError error = test::http_error_of([&] { attendance_state(authorization + "-wrong"); });
  EXPECT_EQ(error.status, 401);
  EXPECT_TRUE(error.data.is_object()) << error.data.dump();
}

TEST_F(HttpClientWine, ARefusedConnectionIsAPlainError) {
  // Port 1 on loopback: nothing listens there.
  const std::string message =
      test::plain_error_of([] { HttpClient::json_request("http://127.0.0.1:1/api/application/version"); });
  // Checks only that there is some message, so the test does not depend on its wording.
  EXPECT_FALSE(message.empty());
}

}  // namespace
}  // namespace orvo
