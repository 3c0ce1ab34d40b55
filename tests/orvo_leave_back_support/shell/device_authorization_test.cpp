// Pairing through the browser against the portal simulator over loopback: the
// real JSON client, configuration file, keyring and journal; a stand-in
// browser that records what it was asked to open.

#include "orvo_leave_back_support/shell/device_authorization.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <QApplication>
#include <QLabel>
#include <QPushButton>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "orvo_leave_back_support/app_constants.h"
#include "orvo_leave_back_support/cloud/http_client.h"
#include "orvo_leave_back_support/config/app_config.h"
#include "orvo_leave_back_support/config/config_test_support.h"
#include "orvo_leave_back_support/config/system_inventory.h"
#include "orvo_leave_back_support/shell/main_window.h"
#include "orvo_leave_back_support/shell/orvo_application.h"
#include "orvo_leave_back_support/shell/portal_test_support.h"
#include "orvo_leave_back_support/shell/shell_test_app.h"
#include "orvo_v2_local/action_journal.h"
#include "orvo_v2_local/iso_time.h"
#include "orvo_v2_local/v2_local_controller.h"
#include "portal_sim.h"
#include "support/fake_clock.h"
#include "support/scoped_env.h"

namespace orvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::file_text;
using test::pump_until;
using RecordingBrowser = test::PortalRecordingBrowser;

// Holds one portal simulator, one hand-moved clock, one recording browser and the application
// under test. Tests call start(), which builds the application with its outside effects replaced,
// and then wait on conditions through pump_until, since the flow works on another thread and
// reports back to the window. Questions put to the user are recorded in questions_ and answered
// with answer_.
class DeviceAuthorizationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::shell_test_app();
    dir_ = fs::temp_directory_path() / ("orvo-pair-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // The simulator has to run before start(), which reads its origin to direct the requests
    // there.
    sim_.start();
  }
  // The application goes first, while the simulator still answers, so that its threads do not lose
  // the server in the middle of a request.
  void TearDown() override {
    application_.reset();
    sim_.stop();
    // A connection or authorization thread may still append its last log line.
    std::error_code ignored;
    // The overload with an error code does not throw. A file that appears while the folder is
    // being emptied can make the removal fail, and that must not fail the test.
    fs::remove_all(dir_, ignored);
  }

  // The default of 1,000,000 ms is more than 16 minutes, so the startup step does not fire during
  // a test and the test begins the flow itself. Tests of the startup step pass 1 instead.
  OrvoApplication& start(int runtime_start_ms = 1'000'000) {
    OrvoApplication::Options options;
    options.data_dir = dir_;
    // Time for the application stands still until a test advances this clock, so a polling
    // deadline cannot pass by accident.
    options.clock = clock_;
    options.browser = browser_;
    options.json_request = test::to_simulator(sim_.origin());
    // Replaces the command that would shut the computer down; the test may hold an armed timer.
    options.run_shutdown = [](const std::vector<std::string>&) { return ShutdownRunResult{}; };
    options.show_warning = [](const std::string&, const std::string&) {};
    // The lambda uses the fixture, which is valid because TearDown destroys the application before
    // the fixture's members go.
    options.ask_yes_no = [this](const std::string& title, const std::string& text) {
      questions_.push_back(title + "|" + text);
      return answer_;
    };
    options.timings.runtime_start_ms = runtime_start_ms;
    options.timings.portal_open_ms = 1'000'000;
    // The pauses between polls and between keyring reads pass in real time even though the clock
    // stands still, hence these few hundredths of a second.
    options.timings.authorization_poll_seconds = 0.01;
    options.timings.token_read_retry_first_seconds = 0.01;
    options.timings.token_read_retry_cap_seconds = 0.05;
    // No safety loop: the journal and the shutdown fields stay as the test
    // leaves them, whatever the simulator says of the Leave.
    options.start_thread = [](std::function<void()>) {};
    // The new application is built before the assignment destroys an old one. A test that starts
    // twice must therefore reset application_ first, or two applications share one folder for a
    // moment.
    application_ = std::make_unique<OrvoApplication>(nullptr, options);
    application_->v2_controller->stop();
    return *application_;
  }

  // The condition is also true before a flow has begun. Call it after the flow was begun, or after
  // pending_request() has seen its start.
  bool flow_ended() {
    return pump_until([this] { return !application_->bootstrap_in_progress; });
  }

  std::string log_text() { return file_text(dir_ / "application.log"); }
  // Looks for a part of the log, so callers leave out the stamp and may give just the beginning of
  // a message.
  bool logged(const std::string& line) { return log_text().find(line) != std::string::npos; }
  // Reads the file anew on each call, so the result shows what was saved and not what the
  // application holds in memory.
  Json config_file() { return Json::parse(file_text(dir_ / "config.json")); }

  // Counts since the simulator was last reset, which lets a loop over rows expect 1 in each row.
  std::size_t requests(const std::string& endpoint) { return sim_.requests(endpoint).size(); }

  // The newest bootstrap request, once the application has made it.
  sim::BootstrapInfo pending_request() {
    // Uses EXPECT because the ASSERT macros return without a value and this function has one to
    // return.
    EXPECT_TRUE(pump_until([this] { return !sim_.bootstraps().empty(); }));
    return sim_.bootstraps().back();
  }

  fs::path dir_;
  sim::PortalSimulator sim_;
  // Tests that need a time relative to now repeat this number; the two must stay equal.
  std::shared_ptr<test::ManualClock> clock_ = std::make_shared<test::ManualClock>(1'780'000'000.0);
  std::shared_ptr<RecordingBrowser> browser_ = std::make_shared<RecordingBrowser>();
  std::vector<std::string> questions_;
  bool answer_ = true;
  std::unique_ptr<OrvoApplication> application_;
  // Keeps a proxy named in the environment from taking the loopback requests.
  test::ScopedEnv no_proxy_{"no_proxy", std::string("127.0.0.1,localhost")};
};

TEST_F(DeviceAuthorizationTest, UnpairedStartIsPairedThroughTheBrowser) {
  ORVO_REQUIRE_TEST_KEYRING();
  // With 1 ms the application finds itself unpaired and opens the flow alone; the test never calls
  // _begin_auto_authorization.
  auto& app = start(/*runtime_start_ms=*/1);
  // An unpaired application already has a device ID. The start request carries it, and the
  // approval below replaces it with another one, which shows that the portal's answer wins.
  const std::string device_id = app.config->device_id;
  const auto request = pending_request();

  // The start request carries the device ID and the inventory at the top level.
  const Json body = sim_.requests("bootstrap_start").front().json();
  EXPECT_EQ(body["deviceId"], device_id);
  // The inventory is read again here and compared key by key, so a field added to system_metadata
  // is checked without a change to this test.
  const Json inventory = system_metadata();
  for (auto it = inventory.begin(); it != inventory.end(); ++it) {
    SCOPED_TRACE(it.key());
    if (it.key() == "ramFreeGb" || it.key() == "storageFreeGb") {
      EXPECT_TRUE(body.contains(it.key()));  // they move between two readings
    } else {
      EXPECT_EQ(body[it.key()], *it);
    }
  }
  // There is no token yet, so the request must go out without an authorization header; the
  // simulator gives an empty text for a missing one.
  EXPECT_FALSE(sim_.requests("bootstrap_start").front().header("authorization").size());

  ASSERT_TRUE(pump_until([this] { return !browser_->urls().empty(); }));
  EXPECT_EQ(browser_->urls(), std::vector<std::string>{request.approval_url});
  ASSERT_TRUE(pump_until([&] { return app.status_var == "Waiting for portal authorization"; }));
  EXPECT_TRUE(app.bootstrap_in_progress);
  // The button stays off for as long as a flow runs and is on again after it, as checked further
  // down.
  EXPECT_FALSE(app.window()->reauthorize_button->isEnabled());

  sim::ApprovalSpec approval;
  approval.email = "ana@example.com";
  approval.account_name = "";  // the e-mail is shown instead
  approval.device_id = "dev-approved-1";
  approval.token = "tok-approved-secret-1";
  approval.shutdown_seconds = 5;
  ASSERT_TRUE(sim_.approve_bootstrap(request.request_id, approval));
  ASSERT_TRUE(flow_ended());
  // The label is awaited on its own, because the end of the flow does not prove that the window
  // has already been brought up to date.
  ASSERT_TRUE(pump_until([&] { return app.account_var == "ana@example.com"; }));

  const Json file = config_file();
  std::vector<std::string> keys;
  // Collects the keys in file order. The expected list is not alphabetical, so the comparison
  // fixes the order in which they are saved as well as the absence of any other key.
  for (auto it = file.begin(); it != file.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"portal_url", "email", "account_name", "device_id", "encrypted_device_token",
                                      "ws_url", "fallback_command_url", "fallback_ack_url", "shutdown_seconds",
                                      "shutdown_session_id", "shutdown_deadline_epoch", "recent_commands"}));
  EXPECT_EQ(file["portal_url"], PORTAL_URL);
  EXPECT_EQ(file["email"], "ana@example.com");
  EXPECT_EQ(file["account_name"], "ana@example.com");
  EXPECT_EQ(file["device_id"], "dev-approved-1");
  EXPECT_EQ(file["ws_url"], sim_.ws_url());
  EXPECT_EQ(file["fallback_command_url"], sim_.fallback_command_url());
  EXPECT_EQ(file["fallback_ack_url"], sim_.fallback_ack_url());
  EXPECT_EQ(file["shutdown_seconds"], 30);  // 5 came with the approval; the clamp saved again
  // rfind with position 0 tests for a prefix: the file holds a reference into the keyring, and the
  // next line reads the token back through it.
  EXPECT_EQ(file["encrypted_device_token"].get<std::string>().rfind("KEYRING:", 0), 0u);
  EXPECT_EQ(app.config->device_token(), "tok-approved-secret-1");
  EXPECT_TRUE(app.config->paired());
  EXPECT_EQ(app.device_var, "dev-approved-1");
  // The approval starts the connection.
  EXPECT_EQ(app.window()->connection_button->text(), "Disconnect");
  EXPECT_TRUE(app.connection_running);
  EXPECT_TRUE(app.window()->reauthorize_button->isEnabled());

  EXPECT_TRUE(logged("Automatic authorization request created."));
  EXPECT_TRUE(logged("Opening employee portal. Log in once if the browser is not already logged in."));
  EXPECT_TRUE(logged("Application authorized automatically for ana@example.com."));
  // Neither secret reaches a file.
  for (const auto& file_name : {"config.json", "application.log"}) {
    // The token and the request secret are different secrets, so both are looked for in both
    // files.
    SCOPED_TRACE(file_name);
    const std::string text = file_text(dir_ / file_name);
    EXPECT_EQ(text.find("tok-approved-secret-1"), std::string::npos);
    EXPECT_EQ(text.find(request.secret), std::string::npos);
  }
  // The status polls sent the request ID and the secret as received.
  const Json poll = sim_.requests("bootstrap_status").front().json();
  // Compares the whole object, so a field sent in addition to these two would fail the test.
  EXPECT_EQ(poll, (Json{{"requestId", request.request_id}, {"secret", request.secret}}));
}

// What a browser does with the page's form: its action and its fields.
struct HtmlForm {
  std::string action;
  std::vector<std::pair<std::string, std::string>> fields;
};

// "&amp;" comes last in the list. If it came first, "&amp;lt;" would turn into "&lt;" and then
// into "<", although the page meant the text "&lt;".
std::string html_unescape(std::string text) {
  for (const auto& [entity, plain] : std::vector<std::pair<std::string, std::string>>{
           {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&amp;", "&"}}) {
    // The search goes on behind the character just put in, so the "&" made from "&amp;" is not
    // read as the start of another entity.
    for (auto at = text.find(entity); at != std::string::npos; at = text.find(entity, at + plain.size())) {
      text.replace(at, entity.size(), plain);
    }
  }
  return text;
}

// Expects the attributes in the order method, action, id, and returns nothing when no such form is
// on the page; tests use that to prove a form is gone. The id goes into the pattern unescaped, so
// it must be a plain word.
std::optional<HtmlForm> find_form(const std::string& html, const std::string& id) {
  // [\s\S] also matches line breaks, which the dot does not, and the lazy *? stops at the first
  // closing tag, so two forms on a page are not taken as one.
  const std::regex form_re("<form method=\"post\" action=\"([^\"]*)\" id=\"" + id + "\">([\\s\\S]*?)</form>");
  std::smatch form;
  if (!std::regex_search(html, form, form_re)) return std::nullopt;
  HtmlForm result{html_unescape(form[1]), {}};
  // The copy must live as long as the loop, because the regex iterator keeps positions inside this
  // string.
  const std::string inside = form[2];
  // Takes inputs whose name follows directly or after type="hidden". An input with another type in
  // that place is passed over.
  const std::regex input_re("<input(?: type=\"hidden\")? name=\"([^\"]*)\" value=\"([^\"]*)\"");
  for (std::sregex_iterator it(inside.begin(), inside.end(), input_re), end; it != end; ++it) {
    result.fields.emplace_back(html_unescape((*it)[1]), html_unescape((*it)[2]));
  }
  return result;
}

// Joins the pairs with "&" and "=" and escapes each byte outside letters, digits and "-_.~". A
// blank becomes %20, so "Page <Approved> & Co" is sent as "Page%20%3CApproved%3E%20%26%20Co".
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    if (!out.empty()) out += '&';
    // Going by pointers lets the test below tell the name from the value by address, even when
    // both hold the same text.
    for (const std::string* part : {&name, &value}) {
      // The byte must be unsigned: isalnum is undefined for negative values, and a negative char
      // would print as more than two hex digits.
      for (unsigned char c : *part) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
          out += static_cast<char>(c);
        } else {
          // Room for the percent sign, two digits and the final zero.
          char hex[4];
          std::snprintf(hex, sizeof hex, "%%%02X", c);
          out += hex;
        }
      }
      if (part == &name) out += '=';
    }
  }
  return out;
}

TEST_F(DeviceAuthorizationTest, ApprovingOnThePageAsABrowserDoesPairsTheWaitingApplication) {
  ORVO_REQUIRE_TEST_KEYRING();
  auto& app = start();
  app._begin_auto_authorization(false);
  ASSERT_TRUE(pump_until([this] { return !browser_->urls().empty(); }));
  // The page address is taken from what the application asked the browser to open, so the test
  // follows the same way as a user.
  const std::string url = browser_->urls().front();

  const HttpAnswer page = HttpClient::exchange(url, "GET", std::nullopt, {{"accept", "text/html"}}, 10);
  ASSERT_EQ(page.status, 200);
  const std::string html = page.body;
  EXPECT_NE(html.find(app.config->device_id), std::string::npos);
  EXPECT_NE(html.find(computer_name()), std::string::npos);
  EXPECT_EQ(html.find("<script"), std::string::npos);  // works with scripts off
  // The same id scheme is used for both decisions, so finding "deny" here also shows that its
  // later absence would mean something.
  ASSERT_TRUE(find_form(html, "deny"));
  auto form = find_form(html, "approve");
  ASSERT_TRUE(form);
  // Only the two visible choices are changed. The other fields go back as the page supplied them,
  // as a browser would send them.
  for (auto& [name, value] : form->fields) {
    if (name == "email") value = "page@example.com";
    if (name == "accountName") value = "Page <Approved> & Co";
  }
  const std::string origin = sim_.origin();
  // The form's action is a path, so the origin is put in front of it.
  const HttpAnswer result =
      HttpClient::exchange(origin + form->action, "POST", form_encode(form->fields),
                           {{"content-type", "application/x-www-form-urlencoded"}, {"accept", "text/html"}}, 10);
  EXPECT_EQ(result.status, 200);
  EXPECT_NE(result.body.find("Approved as device"), std::string::npos) << result.body;

  ASSERT_TRUE(flow_ended());
  EXPECT_TRUE(app.config->paired());
  EXPECT_EQ(app.config->email, "page@example.com");
  // The name holds characters that HTML and form encoding both treat specially, and has to come
  // through both unchanged.
  EXPECT_EQ(app.config->account_name, "Page <Approved> & Co");
  EXPECT_EQ(app.config->shutdown_seconds, 1800);

  // The page now says so, and offers no decision any more.
  const HttpAnswer after = HttpClient::exchange(url, "GET", std::nullopt, {}, 10);
  EXPECT_NE(after.body.find("This request is approved."), std::string::npos);
  // The approving form must be gone, so a page left open cannot decide the request a second time.
  EXPECT_FALSE(find_form(after.body, "approve"));
}

TEST_F(DeviceAuthorizationTest, WithoutABrowserTheLogNamesThePageButNeverTheSecret) {
  // Must be set before the flow starts, since the page is opened as soon as the portal has
  // answered.
  browser_->works = false;
  auto& app = start();
  app._begin_auto_authorization(false);
  const auto request = pending_request();
  ASSERT_TRUE(pump_until([this] { return logged("Open this page in a browser"); }));
  EXPECT_TRUE(
      logged("The browser could not be opened (no browser is installed). Open this page in a browser to "
             "approve this computer: " +
             request.approval_url));
  // The log may name the page, as the user needs it, but the secret that the status polls use must
  // stay out.
  EXPECT_FALSE(logged(request.secret));
  // Nobody approves this request and the clock stands still, so the flow would poll on; the exit
  // request ends it before TearDown.
  app.exit_requested = true;
  ASSERT_TRUE(flow_ended());
}

TEST_F(DeviceAuthorizationTest, AStartedFlowIsNeverStartedTwice) {
  auto& app = start();
  app._begin_auto_authorization(false);
  // Waiting for the first request makes sure a flow is under way, so the calls below meet it and
  // not an idle application.
  pending_request();
  app._begin_auto_authorization(false);
  app._begin_auto_authorization(true);
  app.window()->connection_button->click();  // "Authorize", without force
  ASSERT_TRUE(pump_until([this] { return logged("Authorization is already waiting for the employee portal."); }));
  // Neither the forced call nor the button may open a second request at the portal.
  EXPECT_EQ(requests("bootstrap_start"), 1u);
  const std::string text = log_text();
  // The first and the last place being equal means the notice occurs once, although three attempts
  // came after the first.
  EXPECT_EQ(text.find("Authorization is already waiting"), text.rfind("Authorization is already waiting"));

  // An exit while polling ends the flow at the loop's next test, unpaired.
  app.exit_requested = true;
  // An exit leaves the loop the same way as an expired deadline, which is why the log then shows
  // the expiry message.
  ASSERT_TRUE(flow_ended());
  EXPECT_FALSE(app.config->paired());
  EXPECT_TRUE(logged("Automatic authorization: Authorization expired. Press Authorize to open the portal again."));
}

// Every way the flow can fail: the status, the log line, the window brought
// forward, the file untouched, nothing retried.
TEST_F(DeviceAuthorizationTest, FailuresEndTheFlowWithoutRetryAndLeaveTheFileAlone) {
  // A row breaks one endpoint in one way. An empty message accepts whatever text follows the
  // prefix, for failures whose wording comes from the network library. status_polls is 0 when the
  // start answer itself is refused.
  struct Row {
    std::string name;
    std::string endpoint;
    sim::Fault fault;
    std::string message;  // the part of "Automatic authorization: {error}" after the colon
    std::size_t status_polls;
  };
  const Json good_start = {
      {"ok", true}, {"requestId", "req-x"}, {"secret", "sec-x"}, {"approvalUrl", "http://127.0.0.1:1/approve"}};
  // Works on a copy, so one row's missing field does not reach the next row.
  auto without = [&](const char* field) {
    Json answer = good_start;
    answer.erase(field);
    return answer;
  };
  // Starts from a complete approval. A null in extra removes that field and any other value
  // replaces it, so {"deviceToken", nullptr} means an answer without a token.
  auto approved = [&](Json extra) {
    Json answer = {{"ok", true},
                   {"approved", true},
                   {"email", "ana@example.com"},
                   {"deviceId", "dev-x"},
                   {"deviceToken", "tok-x"},
                   {"wsUrl", "ws://127.0.0.1:1/ws"},
                   {"fallbackCommandUrl", "http://127.0.0.1:1/c"},
                   {"fallbackAckUrl", "http://127.0.0.1:1/a"}};
    for (auto it = extra.begin(); it != extra.end(); ++it) {
      if (it->is_null()) {
        answer.erase(it.key());
      } else {
        answer[it.key()] = *it;
      }
    }
    return answer;
  };
  // For a missing field the message is just its name in single quotes. Rows that fail at the start
  // leave the status endpoint without a poll; the status rows stop after exactly one.
  std::vector<Row> rows = {
      {"start: no connection", "bootstrap_start", sim::Fault::drop(), "", 0},
      {"start: HTTP error", "bootstrap_start",
       sim::Fault::http_status(503, Json{{"ok", false}, {"message", "Portal is down."}}), "Portal is down.", 0},
      {"start: ok false", "bootstrap_start", sim::Fault::json_answer(Json{{"ok", false}, {"message", "No."}}), "No.",
       0},
      {"start: not JSON", "bootstrap_start", sim::Fault::malformed(), "Cloudflare returned an invalid response.", 0},
      {"start: no requestId", "bootstrap_start", sim::Fault::json_answer(without("requestId")), "'requestId'", 0},
      {"start: no secret", "bootstrap_start", sim::Fault::json_answer(without("secret")), "'secret'", 0},
      {"start: no approvalUrl", "bootstrap_start", sim::Fault::json_answer(without("approvalUrl")), "'approvalUrl'", 0},
      {"start: approvalUrl not http(s)", "bootstrap_start", sim::Fault::json_answer([&] {
         Json answer = good_start;
         // An address of another scheme must not reach the browser; the check inside the loop
         // looks at that too.
         answer["approvalUrl"] = "file:///etc/passwd";
         return answer;
       }()),
       "The portal's approval page is not an http(s) address.", 0},
      {"start: expiresAt long past", "bootstrap_start", sim::Fault::json_answer([&] {
         Json answer = good_start;
         // The deadline lies 10 seconds after the stated expiry. With an expiry 11 seconds ago it
         // is now - 1 and already past, so the flow ends before its first poll; at 9 seconds ago
         // it would still poll.
         answer["expiresAt"] = utc_iso(1'780'000'000.0 - 11);
         return answer;
       }()),
       "Authorization expired. Press Authorize to open the portal again.", 0},
      {"status: no connection", "bootstrap_status", sim::Fault::drop(), "", 1},
      {"status: not JSON", "bootstrap_status", sim::Fault::malformed(), "Cloudflare returned an invalid response.", 1},
      {"status: expired at the portal", "bootstrap_status",
       sim::Fault::http_status(410, Json{{"ok", false}, {"message", "Authorization request expired."}}),
       "Authorization request expired.", 1},
      {"status: approved without deviceToken", "bootstrap_status",
       sim::Fault::json_answer(approved(Json{{"deviceToken", nullptr}})), "'deviceToken'", 1},
      {"status: approved without email", "bootstrap_status",
       sim::Fault::json_answer(approved(Json{{"email", nullptr}})), "'email'", 1},
      {"status: shutdownSeconds not whole", "bootstrap_status",
       sim::Fault::json_answer(approved(Json{{"shutdownSeconds", 5.5}})),
       "shutdownSeconds is not a whole number of seconds: 5.5", 1},
      {"status: shutdownSeconds text", "bootstrap_status",
       sim::Fault::json_answer(approved(Json{{"shutdownSeconds", "ten"}})),
       "shutdownSeconds is not a whole number of seconds: \"ten\"", 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Clears the faults and the counted requests of the row before; the expected counts rely on
    // it.
    sim_.reset();
    sim_.add_fault(row.endpoint, row.fault);
    auto& app = start();
    // Taken after start(), so that anything the application saves while starting is not counted as
    // a change made by the flow.
    const std::string before = file_text(dir_ / "config.json");
    const std::string device_id = app.config->device_id;
    app._begin_auto_authorization(false);
    ASSERT_TRUE(flow_ended());
    // The status text is awaited separately, as the flag can drop before the window shows the
    // outcome.
    ASSERT_TRUE(pump_until([&] { return app.status_var == "Authorization required"; }));
    const std::string text = log_text();
    const auto line = text.find("Automatic authorization: " + row.message);
    EXPECT_NE(line, std::string::npos) << text;
    EXPECT_EQ(requests("bootstrap_start"), 1u);
    EXPECT_EQ(requests("bootstrap_status"), row.status_polls);
    EXPECT_EQ(file_text(dir_ / "config.json"), before);
    // Checks the memory as well as the file: an answer that lacks one field must not leave the
    // fields read before it in the configuration.
    EXPECT_EQ(app.config->device_id, device_id);  // nothing half-copied in memory either
    EXPECT_TRUE(app.config->email.empty());
    EXPECT_FALSE(app.config->paired());
    EXPECT_EQ(text.find("sec-x"), std::string::npos);
    EXPECT_EQ(text.find("tok-x"), std::string::npos);
    EXPECT_EQ(app.window()->connection_button->text(), "Authorize");
    EXPECT_TRUE(app.window()->reauthorize_button->isEnabled());
    // The recording browser is shared by all rows. The list is still empty here because the rows
    // before this one fail without opening a page; a status row placed ahead of it would open one
    // and break the check.
    if (row.message == "The portal's approval page is not an http(s) address.") {
      EXPECT_TRUE(browser_->urls().empty());
    }
    // Ends this row's application before the next start() builds another in the same folder, and
    // then removes its log so that the next row searches its own lines alone.
    application_.reset();
    fs::remove(dir_ / "application.log");
  }
}

TEST_F(DeviceAuthorizationTest, NotYetApprovedAnswersKeepPollingUntilTheDeadline) {
  const Json good_start = {
      {"ok", true}, {"requestId", "req-y"}, {"secret", "sec-y"}, {"approvalUrl", "http://127.0.0.1:1/approve"}};
  sim_.add_fault("bootstrap_start", sim::Fault::json_answer(good_start));
  // Null stands for an answer that lacks the field, since a JSON null is left out below. With
  // false, 0 and an empty text that makes four forms of "not yet".
  for (const Json& approved : {Json(false), Json(0), Json(""), Json(nullptr)}) {
    Json answer = {{"ok", true}};
    if (!approved.is_null()) answer["approved"] = approved;
    sim_.add_fault("bootstrap_status", sim::Fault::json_answer(answer));
  }
  // Follows the four single answers and serves the polls after them, so the flow can go on until
  // the deadline.
  sim_.add_fault("bootstrap_status", sim::Fault::json_answer(Json{{"ok", true}, {"approved", false}}, 200, -1));
  auto& app = start();
  app._begin_auto_authorization(false);
  // Six polls go beyond the four special answers, so all of those have been read without ending
  // the flow.
  ASSERT_TRUE(pump_until([this] { return requests("bootstrap_status") >= 6; }));
  EXPECT_TRUE(app.bootstrap_in_progress);
  // The clock has not moved since the flow began, so this lands exactly on the deadline; the loop
  // has to count that moment as expired.
  clock_->advance(620);  // the full window: the cloud named no expiry
  ASSERT_TRUE(flow_ended());
  EXPECT_TRUE(logged("Automatic authorization: Authorization expired. Press Authorize to open the portal again."));
  EXPECT_FALSE(app.config->paired());
}

TEST_F(DeviceAuthorizationTest, ARefusalForThisVersionBlocksInsteadOfFailing) {
  sim::VersionPolicy policy;
  policy.minimum_version = "9.0.0";
  policy.latest_version = "9.1.0";
  sim_.set_version_policy(policy);
  // The refusal repeats the versions of the policy set above, so both sources name the same
  // required update and the status text can be compared exactly.
  sim_.add_fault("bootstrap_start", sim::Fault::http_status(426, Json{{"ok", false},
                                                                      {"code", "APPLICATION_UPDATE_REQUIRED"},
                                                                      {"updateRequired", true},
                                                                      {"minimumVersion", "9.0.0"},
                                                                      {"latestVersion", "9.1.0"}}));
  auto& app = start();
  app._begin_auto_authorization(false);
  ASSERT_TRUE(flow_ended());
  ASSERT_TRUE(pump_until([&] { return app.status_var == "Update Required \u00b7 v9.1.0"; }));
  EXPECT_TRUE(app.update_required);
  // The refusal must not pass through the ordinary failure path, which would write this line and
  // show "Authorization required".
  EXPECT_FALSE(logged("Automatic authorization:"));
  EXPECT_EQ(app.window()->connection_button->text(), "Download Latest Application");
  // While blocked, authorizing opens the download page instead.
  app._begin_auto_authorization(true);
  // The count is still 1 after the second call: while an update is required, even a forced
  // authorization sends no request.
  EXPECT_EQ(requests("bootstrap_start"), 1u);
  EXPECT_EQ(browser_->urls().back(), std::string(PORTAL_URL) + "/download/application");
}

// The cloud refuses the token while a Leave's shutdown is armed: the recovery
// keeps every piece of state, and a new flow pairs the same device again.
TEST_F(DeviceAuthorizationTest, RejectedTokenDuringAnArmedLeaveKeepsEverythingButTheCredentials) {
  ORVO_REQUIRE_TEST_KEYRING();
  // The Leave below began 1755 seconds ago with 1800 seconds to run, so 45 seconds are left.
  const double deadline = 1'780'000'000.0 + 45;
  {
    // The block closes the configuration and the journal before the application opens the same
    // files.
    AppConfig config(dir_ / "config.json");
    config.device_id = "dev-kept-7";
    config.email = "old@example.com";
    config.account_name = "Old Name";
    config.set_device_token("tok-old");
    config.ws_url = sim_.ws_url();
    config.fallback_command_url = sim_.fallback_command_url();
    config.fallback_ack_url = sim_.fallback_ack_url();
    // Deliberately different from the 1800 of the running timer, so a mix-up of the configured
    // countdown and the armed one would show.
    config.shutdown_seconds = 900;
    config.shutdown_session_id = "S-armed";
    config.shutdown_deadline_epoch = deadline;
    config.recent_commands = Json{{"cmd-1", Json{{"ok", true}, {"result", "V2_LEAVE_ACCEPTED"}}}};
    config.save();
    // Writes the journal of a Leave in the order it would arise: the action, its timer, the
    // confirmation with the session, the final stage. start() then finds an active and armed
    // timer, as the assertions below confirm.
    ActionJournal journal(dir_ / "v2_action_journal.db", clock_);
    journal.add_action("leave-1", "LEAVE", "", "leave-1", "BREAK", utc_iso(1'780'000'000.0 - 1755), "en");
    journal.begin_leave_timer("leave-1", "BREAK", utc_iso(1'780'000'000.0 - 1755), 1800, "en");
    journal.confirm_leave_timer("leave-1", Json{{"sessionId", "S-armed"},
                                                {"shutdownSeconds", 1800},
                                                {"leaveStartedAt", utc_iso(1'780'000'000.0 - 1755)},
                                                {"shutdownDueAt", utc_iso(deadline)}});
    journal.set_final_armed(true, deadline);
  }
  // The portal knows the device and its countdown: the connection that
  // follows the new pairing brings the same 900.
  sim::DeviceSpec known;
  known.device_id = "dev-kept-7";
  known.token = "tok-old";
  known.shutdown_seconds = 900;
  sim_.add_device(known);
  auto& app = start();
  // Copied now, so that it can be compared with the record read after the new pairing.
  const TimerRecord timer_before = app.v2_controller->store.timer();
  ASSERT_EQ(timer_before.state, TimerState::Active);
  ASSERT_TRUE(timer_before.final_armed);
  const auto action_before = app.v2_controller->store.get_action("leave-1");
  ASSERT_TRUE(app.config->paired());
  // The application takes up the armed shutdown from the saved state when it starts, before any
  // connection.
  ASSERT_TRUE(app.shutdown_active);

  // From the connection's thread, as the connection manager calls it.
  std::thread([&app] { app._authorization_rejected("Invalid device token."); }).join();
  // The rejection came from another thread, so the rest of the recovery runs when events are
  // handled; waiting for the request does that.
  const auto request = pending_request();
  EXPECT_TRUE(
      logged("Device authorization is being refreshed automatically. Attendance records, device ID, and "
             "shutdown timer state were preserved."));
  EXPECT_EQ(request.device_id, "dev-kept-7");
  EXPECT_EQ(sim_.requests("bootstrap_start").front().json()["deviceId"], "dev-kept-7");

  // The credentials and the addresses that came with them are emptied on disk, while the device
  // ID, the countdown, the armed session with its deadline and the remembered commands stay.
  Json file = config_file();
  EXPECT_EQ(file["device_id"], "dev-kept-7");
  EXPECT_EQ(file["email"], "");
  EXPECT_EQ(file["account_name"], "");
  EXPECT_EQ(file["encrypted_device_token"], "");
  EXPECT_EQ(file["ws_url"], "");
  EXPECT_EQ(file["fallback_command_url"], "");
  EXPECT_EQ(file["fallback_ack_url"], "");
  EXPECT_EQ(file["shutdown_seconds"], 900);
  EXPECT_EQ(file["shutdown_session_id"], "S-armed");
  EXPECT_EQ(file["shutdown_deadline_epoch"], deadline);
  EXPECT_EQ(file["recent_commands"], (Json{{"cmd-1", Json{{"ok", true}, {"result", "V2_LEAVE_ACCEPTED"}}}}));
  EXPECT_EQ(app.account_var, "Waiting for authorization");
  EXPECT_EQ(app.device_var, "dev-kept-7");
  // Losing the credentials must not call off the shutdown that is already armed.
  EXPECT_TRUE(app.shutdown_active);

  // A second rejection, and a manual one, while the recovery runs start nothing.
  app._authorization_rejected("again");
  app._confirm_reauthorize();
  // Delivers calls that were queued for this thread. Without it a second flow could be waiting in
  // the queue and the checks below would pass too early.
  QCoreApplication::sendPostedEvents();
  // The manual request returns before asking, so a question here would mean that it ignored the
  // running recovery.
  EXPECT_TRUE(questions_.empty());
  EXPECT_EQ(requests("bootstrap_start"), 1u);

  sim::ApprovalSpec approval;
  approval.device_id = "dev-kept-7";
  approval.token = "tok-new-8";
  approval.shutdown_seconds = 0;  // none in the answer: the configured 900 stays
  ASSERT_TRUE(sim_.approve_bootstrap(request.request_id, approval));
  ASSERT_TRUE(flow_ended());
  // Once this flag is down, a later rejection can begin a recovery again.
  EXPECT_FALSE(app.authorization_recovery_in_progress);
  file = config_file();
  EXPECT_EQ(file["device_id"], "dev-kept-7");
  EXPECT_EQ(file["shutdown_seconds"], 900);
  EXPECT_EQ(file["shutdown_session_id"], "S-armed");
  EXPECT_EQ(file["shutdown_deadline_epoch"], deadline);
  // The new token takes the place of "tok-old", while the device ID is the same one as before.
  EXPECT_EQ(app.config->device_token(), "tok-new-8");

  const TimerRecord timer_after = app.v2_controller->store.timer();
  EXPECT_EQ(timer_after.state, timer_before.state);
  EXPECT_EQ(timer_after.session_id, timer_before.session_id);
  EXPECT_EQ(timer_after.deadline_epoch, timer_before.deadline_epoch);
  EXPECT_EQ(timer_after.final_armed, timer_before.final_armed);
  EXPECT_EQ(timer_after.final_deadline_epoch, timer_before.final_deadline_epoch);
  // The generation is compared as well, since a timer that was stopped and begun again could match
  // in the other fields.
  EXPECT_EQ(timer_after.generation, timer_before.generation);
  const auto action_after = app.v2_controller->store.get_action("leave-1");
  // Both records are optional, so they are tested before the next line reads through them.
  ASSERT_TRUE(action_after && action_before);
  EXPECT_EQ(action_after->status, action_before->status);
}

TEST_F(DeviceAuthorizationTest, ManualReauthorizationAsksFirst) {
  ORVO_REQUIRE_TEST_KEYRING();
  {
    AppConfig config(dir_ / "config.json");
    // The application must start paired, or it would offer the first authorization instead of a
    // new one.
    config.device_id = "dev-manual";
    config.email = "ana@example.com";
    config.set_device_token("tok-manual");
    config.ws_url = sim_.ws_url();
    config.save();
  }
  // The first click is answered with No.
  answer_ = false;
  auto& app = start();
  const std::string before = file_text(dir_ / "config.json");
  app.window()->reauthorize_button->click();
  ASSERT_EQ(questions_.size(), 1u);
  EXPECT_EQ(questions_[0],
            "Orvo Attendance|Reauthorize this Windows device?\n\nAttendance records and any active shutdown timer "
            "will be preserved. The employee portal will open to approve a fresh device token.");
  // A flow started despite the answer would be queued, so events are delivered before the file and
  // the request count are checked.
  QCoreApplication::sendPostedEvents();
  EXPECT_EQ(file_text(dir_ / "config.json"), before);
  EXPECT_EQ(requests("bootstrap_start"), 0u);

  // The same button with the answer Yes now clears the credentials and starts a flow under the
  // unchanged device ID.
  answer_ = true;
  app.window()->reauthorize_button->click();
  const auto request = pending_request();
  EXPECT_EQ(request.device_id, "dev-manual");
  EXPECT_TRUE(logged("Device authorization is being refreshed manually."));
  // The old account is already gone while the new approval is still awaited.
  EXPECT_TRUE(app.config->email.empty());
  ASSERT_TRUE(pump_until([this] { return !browser_->urls().empty(); }));
  EXPECT_EQ(browser_->urls().back(), request.approval_url);
  // No approval follows, so the exit request ends the polling.
  app.exit_requested = true;
  ASSERT_TRUE(flow_ended());
}

// --- a secret store that is not ready when the application starts

// The stage a keyring test child runs, in a private session of its own
// (locking the shared test keyring would fail other tests running beside).
std::string keyring_child_stage() {
  // An unset variable gives an empty stage, which marks an ordinary run: the child tests then skip
  // themselves and the parent tests start them.
  const char* stage = std::getenv("ORVO_PAIRING_KEYRING_STAGE");
  return stage ? stage : "";
}

// Runs one of the child tests below in a fresh private keyring session; its
// output and exit status come back.
test::ChildResult run_keyring_child(const std::string& stage, const std::string& test_name) {
  // readlink writes no final zero. The zeroed buffer and the size less one make sure the path is
  // terminated.
  char self[4096] = {};
  const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
  // An empty result cannot pass for success, because the callers also look for the PASSED line in
  // the output.
  if (length <= 0) return {};
  const std::string script = std::string(ORVO_REPO_DIR) + "/scripts/with-test-keyring.sh";
  // Runs this same program again under the keyring script, without a display, and with a filter
  // that names exactly one test. The paths are quoted as they may hold blanks; the stage and the
  // test name are plain words.
  return test::run_shell("env -u ORVO_IN_TEST_KEYRING ORVO_PAIRING_KEYRING_STAGE=" + stage +
                         " QT_QPA_PLATFORM=offscreen " + test::shell_quote(script) + " " + test::shell_quote(self) +
                         " --gtest_filter=DeviceAuthorizationTest." + test_name);
}

// A paired configuration whose token sits in the keyring, put there by
// another process, so that this one has no connection to the keyring yet.
void write_paired_config(const fs::path& dir, const sim::PortalSimulator& sim) {
  // Links the two halves: the token is stored under this lookup key, and the configuration refers
  // to it as "KEYRING:" and the same key.
  const std::string key = "0123456789abcdef0123456789abcdef";
  // printf adds no line break, which would otherwise be stored as part of the token.
  ASSERT_EQ(std::system(("printf tok-in-keyring | secret-tool store --label='Orvo device token' xdg:schema "
                         "org.orvo.Attendance.DeviceToken lookup_key " +
                         key)
                            .c_str()),
            0);
  AppConfig config(dir / "config.json");
  config.device_id = "dev-keyring";
  config.email = "ana@example.com";
  config.account_name = "Ana";
  // The reference is written directly. set_device_token would store the token from this process
  // and so open the connection to the keyring that the test needs to be absent.
  config.encrypted_device_token = "KEYRING:" + key;
  config.ws_url = sim.ws_url();
  config.fallback_command_url = sim.fallback_command_url();
  config.fallback_ack_url = sim.fallback_ack_url();
  config.save();
}

TEST_F(DeviceAuthorizationTest, KeyringLockedAtStartIsWaitedForUntilUnlockedChild) {
  // Locks the keyring of its session, so it runs only in the private one that its parent test sets
  // up.
  if (keyring_child_stage() != "locked") GTEST_SKIP() << "run by KeyringLockedAtStartIsWaitedForUntilUnlocked";
  // The token has to be stored before the keyring is locked.
  write_paired_config(dir_, sim_);
  const std::string before = file_text(dir_ / "config.json");
  ASSERT_EQ(std::system("gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets "
                        "--method org.freedesktop.Secret.Service.Lock \"['/org/freedesktop/secrets/aliases/default']\" "
                        ">/dev/null"),
            0);
  auto& app = start(/*runtime_start_ms=*/1);
  // A token that cannot be read yet is a state of its own: the application neither asks for
  // authorization nor counts as unpaired.
  ASSERT_TRUE(pump_until([&] { return app.status_var == "Waiting for the keyring"; }));
  EXPECT_TRUE(
      logged("The device token cannot be read yet: The user's keyring is locked (Secret Service): unlock it "
             "and try again. The pairing is kept; reading it again automatically."));
  // The file must not change while the keyring is locked, since clearing the reference would lose
  // a pairing that is still good.
  EXPECT_EQ(file_text(dir_ / "config.json"), before);
  EXPECT_TRUE(app.config->paired());

  // The user unlocks it: the application goes on by itself, with the same
  // pairing.
  ASSERT_EQ(std::system((test::shell_quote(ORVO_KEYRING_UNLOCK) + " orvo-test").c_str()), 0);
  // The token is read again after pauses that grow from 0.01 to at most 0.05 seconds here, so the
  // unlocking is noticed without any call from the test.
  ASSERT_TRUE(pump_until([this] { return logged("The keyring answers; connecting."); })) << log_text();
  EXPECT_EQ(file_text(dir_ / "config.json"), before);
  EXPECT_EQ(app.config->device_token(), "tok-in-keyring");
  EXPECT_EQ(requests("bootstrap_start"), 0u);  // nothing is paired anew
  const std::string text = log_text();
  // Many reads fail while the keyring is locked, but the notice appears once and does not fill the
  // log.
  EXPECT_EQ(text.find("The device token cannot be read yet"), text.rfind("The device token cannot be read yet"));
}

TEST_F(DeviceAuthorizationTest, KeyringLockedAtStartIsWaitedForUntilUnlocked) {
  ORVO_REQUIRE_TEST_KEYRING();
  // Inside a child run the parent test steps aside, so a child never starts another.
  if (!keyring_child_stage().empty()) GTEST_SKIP();
  const auto result = run_keyring_child("locked", "KeyringLockedAtStartIsWaitedForUntilUnlockedChild");
  EXPECT_EQ(result.exit_code, 0) << result.output;
  // The exit code alone is not enough: a skipped test also ends with 0, but then the output counts
  // no passed test.
  EXPECT_NE(result.output.find("[  PASSED  ] 1 test"), std::string::npos) << result.output;
}

TEST_F(DeviceAuthorizationTest, KeyringStartedLateIsWaitedForChild) {
  if (keyring_child_stage() != "late") GTEST_SKIP() << "run by KeyringStartedLateIsWaitedFor";
  // Must come before the bus address is changed, because secret-tool needs the real bus to store
  // the token.
  write_paired_config(dir_, sim_);
  const std::string before = file_text(dir_ / "config.json");
  // Held in an optional so that the test can put the old address back at a moment of its choice
  // instead of at the end of the scope.
  std::optional<test::ScopedEnv> no_bus;
  // No socket exists at this path, so the connection to the session bus fails, as it does before a
  // session has a secret store.
  no_bus.emplace("DBUS_SESSION_BUS_ADDRESS", std::string("unix:path=/nonexistent/orvo-no-bus"));
  auto& app = start(/*runtime_start_ms=*/1);
  ASSERT_TRUE(pump_until([&] { return app.status_var == "Waiting for the keyring"; }));
  // Only the beginning is compared, as the rest is the error text of the failed connection.
  EXPECT_TRUE(logged("The device token cannot be read yet: "));
  EXPECT_EQ(file_text(dir_ / "config.json"), before);

  no_bus.reset();  // the session's store is there now
  ASSERT_TRUE(pump_until([this] { return logged("The keyring answers; connecting."); }));
  EXPECT_EQ(file_text(dir_ / "config.json"), before);
  // The application must try a new connection for each read; one that remembered the first failure
  // would never get this token.
  EXPECT_EQ(app.config->device_token(), "tok-in-keyring");
  EXPECT_EQ(requests("bootstrap_start"), 0u);
}

TEST_F(DeviceAuthorizationTest, KeyringStartedLateIsWaitedFor) {
  ORVO_REQUIRE_TEST_KEYRING();
  if (!keyring_child_stage().empty()) GTEST_SKIP();
  const auto result = run_keyring_child("late", "KeyringStartedLateIsWaitedForChild");
  EXPECT_EQ(result.exit_code, 0) << result.output;
  EXPECT_NE(result.output.find("[  PASSED  ] 1 test"), std::string::npos) << result.output;
}

// --- reading the answers, without the network

TEST(DeviceAuthorizationAnswers, ApprovedCountsAnyNonEmptyNonZeroValue) {
  struct Row {
    std::string name;
    Json status;
    bool approved;
  };
  const std::vector<Row> rows = {
      {"true", Json{{"approved", true}}, true},      {"one", Json{{"approved", 1}}, true},
      {"text", Json{{"approved", "yes"}}, true},     {"false", Json{{"approved", false}}, false},
      {"zero", Json{{"approved", 0}}, false},        {"zero point zero", Json{{"approved", 0.0}}, false},
      {"empty text", Json{{"approved", ""}}, false}, {"null", Json{{"approved", nullptr}}, false},
      {"missing", Json{{"ok", true}}, false},        {"not an object", Json::array({1}), false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(approval_granted(row.status), row.approved);
  }
}

TEST(DeviceAuthorizationAnswers, PollingDeadline) {
  // The default timings, not the short ones of the fixture, since the window and the allowance
  // after the expiry are what is tested.
  Timings timings;
  const double now = 1'780'000'000.0;
  auto deadline = [&](const std::string& expires) {
    BootstrapStart start;
    start.expires_at = expires;
    return authorization_deadline(start, now, timings);
  };
  EXPECT_EQ(deadline(""), now + 620);
  // An expiry that cannot be read is treated like one that was not given, so the flow keeps its
  // full window.
  EXPECT_EQ(deadline("not a time"), now + 620);
  // The stated expiry is extended by 10 seconds: 60 gives 70, and 3600 gives 3610 although that is
  // beyond the usual 620.
  EXPECT_EQ(deadline(utc_iso(now + 60)), now + 70);  // sooner than the window, still taken
  EXPECT_EQ(deadline(utc_iso(now + 3600)), now + 3610);
  {
    // In this notation the sign counts westwards, so -07:00 lies east.
    test::ScopedEnv tz("TZ", std::string("UTC-07:00"));  // seven hours east of UTC
    // The C library keeps the zone it has read, so it must be told to read the changed variable.
    tzset();
    // No offset: local time. The digits of a UTC time read as local time here
    // fall seven hours earlier.
    const std::string utc = utc_iso(now + 60);
    // Cutting the last character removes the "Z". The result is now + 60 - 25200 + 10, which is
    // now - 25130.
    EXPECT_EQ(deadline(utc.substr(0, utc.size() - 1)), now + 60 - 7 * 3600 + 10);
  }
  // The variable has its old value again at the end of the block; this makes the library follow,
  // so later tests are not left in the other zone.
  tzset();
}

TEST(DeviceAuthorizationAnswers, ApprovalFieldsAreTakenAsTextAndSecondsAsWholeNumbers) {
  const Json base = {{"email", "a@example.com"},  {"deviceId", 42},       {"deviceToken", "t"}, {"wsUrl", "ws://x/ws"},
                     {"fallbackCommandUrl", "c"}, {"fallbackAckUrl", "k"}};
  Approval approval = read_approval(base);
  // A number for the device ID is accepted and turned into text.
  EXPECT_EQ(approval.device_id, "42");
  // Without an account name the e-mail address takes its place.
  EXPECT_EQ(approval.account_name, "a@example.com");
  // Zero stands for "no countdown in the answer"; apply_approval then keeps the configured one.
  EXPECT_EQ(approval.shutdown_seconds, 0);
  struct Row {
    std::string name;
    Json seconds;
    std::optional<std::int64_t> expected;  // nullopt: refused
  };
  // Whole values pass whether they come as a number, a float without a fraction or text. Blank
  // text and null count as not given. The rest throw, among them true, which must not turn into 1,
  // and 1e300, which no 64-bit integer can hold.
  const std::vector<Row> rows = {
      {"number", 900, 900},
      {"whole float", 900.0, 900},
      {"text", "600", 600},
      {"blank text", " ", 0},
      {"null", nullptr, 0},
      {"fraction", 5.5, std::nullopt},
      {"words", "ten", std::nullopt},
      {"boolean", true, std::nullopt},
      {"object", Json::object(), std::nullopt},
      {"huge", 1e300, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row changes a fresh copy, so the seconds are the one thing that differs from a good
    // answer.
    Json status = base;
    status["shutdownSeconds"] = row.seconds;
    if (row.expected) {
      EXPECT_EQ(read_approval(status).shutdown_seconds, *row.expected);
    } else {
      EXPECT_THROW(read_approval(status), std::runtime_error);
    }
  }
}

}  // namespace
}  // namespace orvo

namespace orvo {
namespace {

// The approval alone saves the seconds as they came; only the application's
// update afterwards clamps them.
TEST(DeviceAuthorizationAnswers, AnApprovalSavesTheSecondsUnclampedOrKeepsTheConfiguredOnes) {
  ORVO_REQUIRE_TEST_KEYRING();
  test::TempFolder folder;
  const Json base = {{"email", "a@example.com"},       {"deviceId", "dev-1"},       {"deviceToken", "tok-1"},
                     {"wsUrl", "ws://127.0.0.1:1/ws"}, {"fallbackCommandUrl", "c"}, {"fallbackAckUrl", "k"}};
  struct Row {
    std::string name;
    Json seconds;  // null: not in the answer
    std::int64_t configured;
    std::int64_t saved;
  };
  // Seconds in the answer win over the configured ones. With none or 0 in the answer the
  // configured value is saved, and if that is 0 as well, 1800 is.
  const std::vector<Row> rows = {
      {"five, as it came", 5, 900, 5},
      {"none: the configured ones", nullptr, 900, 900},
      {"zero: the configured ones", 0, 600, 600},
      {"none and none configured", nullptr, 0, 1800},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Opens the file that the row before has saved, so the configured seconds are set anew on the
    // next line.
    AppConfig config(folder / "config.json");
    config.shutdown_seconds = row.configured;
    Json status = base;
    // A null row leaves the field out altogether, unlike the null value tested above.
    if (!row.seconds.is_null()) status["shutdownSeconds"] = row.seconds;
    apply_approval(config, read_approval(status), PORTAL_URL);
    // Reads the file back without a save in this test, which shows that apply_approval writes it.
    const Json file = Json::parse(file_text(folder / "config.json"));
    EXPECT_EQ(file["shutdown_seconds"], row.saved);
    EXPECT_EQ(file["device_id"], "dev-1");
    EXPECT_EQ(file["account_name"], "a@example.com");
    // The token must not appear in the file as plain text, even though this test goes through no
    // application.
    EXPECT_EQ(file_text(folder / "config.json").find("tok-1"), std::string::npos);
  }
}

}  // namespace
}  // namespace orvo
