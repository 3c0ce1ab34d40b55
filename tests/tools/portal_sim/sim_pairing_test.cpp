// The approval page for people and the pairing controls: what the page shows
// of a request, that it escapes what the computer sent, and that its plain
// forms and the control API decide the request.

#include <gtest/gtest.h>

#include "portal_sim.h"
#include "sim_client.h"

using namespace simtest;
using orvo::sim::BootstrapState;
using orvo::sim::PortalSimulator;

namespace {

// Each test gets its own simulator, started before the body and stopped after it. The port is read
// after start() and put into the target that all requests go through.
class SimPairingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim.start();
    t.port = sim.port();
  }
  void TearDown() override { sim.stop(); }

  // A pairing request as the application makes it; gives the request ID.
  std::string start_request(const Json& inventory) {
    Json body = {{"deviceId", "dev-page"}};
    // Inventory entries are laid over the body, so a deviceId among them would replace dev-page.
    for (auto it = inventory.begin(); it != inventory.end(); ++it) body[it.key()] = *it;
    const Json answer = post(t, "/api/device/bootstrap/start", body).json();
    // An answer without a requestId gives an empty string rather than a failure here.
    return answer.value("requestId", "");
  }
  Json poll(const std::string& request_id) {
    // The secret comes from the newest bootstrap, not from a search by request_id. So poll only
    // fits the request started last, and start_request must have run before, as back() needs a
    // non-empty list.
    const auto state = sim.bootstraps().back();
    return post(t, "/api/device/bootstrap/status", Json{{"requestId", request_id}, {"secret", state.secret}}).json();
  }
  HttpResult submit(const std::string& form_body) {
    return http_call(t, "POST", "/__sim/approve", form_body, {{"content-type", "application/x-www-form-urlencoded"}});
  }

  PortalSimulator sim;
  Target t;
};

TEST_F(SimPairingTest, PageShowsTheRequestAndEscapesWhatTheComputerSent) {
  const std::string id = start_request(
      Json{{"computerName", "<b>WS-1</b>"}, {"cpuName", "\"Quoted\" & <script>alert(1)</script>"}, {"ramGb", "15.6"}});
  const auto page = get(t, "/__sim/approve?requestId=" + id);
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("dev-page"), std::string::npos);
  EXPECT_NE(page.body.find("&lt;b&gt;WS-1&lt;/b&gt;"), std::string::npos);
  EXPECT_NE(page.body.find("&quot;Quoted&quot; &amp; &lt;script&gt;"), std::string::npos);
  EXPECT_NE(page.body.find("<td>15.6</td>"), std::string::npos);
  // Looks for the opening of a script tag anywhere, so the page's own markup may not contain one
  // either.
  EXPECT_EQ(page.body.find("<script"), std::string::npos);
  EXPECT_NE(page.body.find("id=\"approve\""), std::string::npos);
  EXPECT_NE(page.body.find("id=\"deny\""), std::string::npos);

  // An ID that was never issued is an error, not an empty page.
  EXPECT_EQ(get(t, "/__sim/approve?requestId=req-none").status, 404);
}

TEST_F(SimPairingTest, FormsApproveOrDenyOnce) {
  const std::string approved = start_request(Json::object());
  auto result =
      submit("requestId=" + approved + "&decision=approve&email=a%40example.com&accountName=Ana+B&shutdownSeconds=600");
  EXPECT_EQ(result.status, 200);
  EXPECT_NE(result.body.find("Approved as device dev-page"), std::string::npos);
  Json answer = poll(approved);
  EXPECT_EQ(answer["approved"], true);
  EXPECT_EQ(answer["email"], "a@example.com");
  EXPECT_EQ(answer["accountName"], "Ana B");
  EXPECT_EQ(answer["shutdownSeconds"], 600);
  EXPECT_EQ(submit("requestId=" + approved + "&decision=deny").status, 409);  // decided already

  const std::string denied = start_request(Json::object());
  // Both refused forms must leave the request undecided: a bad number of seconds and an unknown
  // decision give 400, and the deny that follows still expects 200 rather than the 409 of a
  // decided request.
  EXPECT_EQ(submit("requestId=" + denied + "&decision=approve&shutdownSeconds=ten").status, 400);
  EXPECT_EQ(submit("requestId=" + denied + "&decision=maybe").status, 400);
  EXPECT_EQ(submit("requestId=" + denied + "&decision=deny").status, 200);
  // Posts directly instead of using poll, which returns only the JSON and drops the status this
  // check needs.
  EXPECT_EQ(
      post(t, "/api/device/bootstrap/status", Json{{"requestId", denied}, {"secret", sim.bootstraps().back().secret}})
          .status,
      403);
  EXPECT_NE(get(t, "/__sim/approve?requestId=" + denied).body.find("This request is denied."), std::string::npos);
}

TEST_F(SimPairingTest, ControlsLeavePendingExpireAndApprove) {
  sim.set_auto_approve(true);
  const std::string held = start_request(Json::object());
  // The hold has to come before the first poll, since automatic approval is on for this simulator.
  EXPECT_EQ(post(t, "/__sim/bootstrap/pending", Json{{"requestId", held}}).json()["ok"], true);
  EXPECT_EQ(poll(held)["approved"], false);  // held back from the automatic approval
  // The second poll shows that the hold lasts and is not used up by the first one.
  EXPECT_EQ(poll(held)["approved"], false);
  EXPECT_EQ(post(t, "/__sim/bootstrap/approve", Json{{"requestId", held}}).status, 200);
  EXPECT_EQ(poll(held)["approved"], true);
  EXPECT_EQ(post(t, "/__sim/bootstrap/pending", Json{{"requestId", held}}).status, 404);  // no longer pending

  // With automatic approval off, the next request stays undecided until the expire control reaches
  // it.
  sim.set_auto_approve(false);
  const std::string expired = start_request(Json::object());
  EXPECT_EQ(post(t, "/__sim/bootstrap/expire", Json{{"requestId", expired}}).status, 200);
  EXPECT_EQ(
      post(t, "/api/device/bootstrap/status", Json{{"requestId", expired}, {"secret", sim.bootstraps().back().secret}})
          .status,
      410);
  EXPECT_EQ(sim.bootstraps().back().state, BootstrapState::Expired);
}

}  // namespace
