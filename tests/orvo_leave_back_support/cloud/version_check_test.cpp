/*
 * Tests how a version text is judged too old and which page the user is then sent to. Texts are
 * split into digit groups, compared group by group, and the outcome decides whether a portal
 * answer or a hello message blocks the application; a download address is resolved against the
 * portal's origin and replaced by a default page if unsuitable. Tables fix these rules, and seeded
 * random texts check the properties behind them. The last tests send real requests to a portal
 * simulator and run the periodic check with callbacks that write into a shared record instead of
 * acting.
 */
#include "orvo_leave_back_support/cloud/version_check.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "orvo_leave_back_support/app_constants.h"
#include "orvo_leave_back_support/cloud/http_client.h"
#include "platform/browser.h"
#include "portal_sim.h"
#include "support/http_errors.h"

namespace orvo {
namespace {

using Parts = std::vector<std::string>;

// Groups stay text with leading zeros removed, so their length is not bound by an integer type. A
// text without digits gives the single group "0", which means callers get at least one group in
// these cases.
TEST(VersionParts, FirstRunOfDigitGroupsOnly) {
  struct Row {
    const char* name;
    std::string text;
    Parts parts;
  };
  // Reading starts at the first digit and goes on while single full stops join digit groups.
  // "v2.10-rc3" gives 2 and 10: the hyphen ends the run, so the 3 of rc3 is not a group. In "2..1"
  // the second full stop ends it after 2.
  const std::vector<Row> rows = {
      {"plain", "2.1.5", {"2", "1", "5"}},
      {"prefix and suffix", "v2.10-rc3", {"2", "10"}},
      {"no digits", "beta", {"0"}},
      {"empty", "", {"0"}},
      {"leading zeros", "02.001.0", {"2", "1", "0"}},
      {"full stop without digits after it ends the run", "2.1.", {"2", "1"}},
      {"double full stop", "2..1", {"2"}},
      {"blanks around", " 2.1.6 ", {"2", "1", "6"}},
      {"number longer than any integer", "2.123456789012345678901234567890", {"2", "123456789012345678901234567890"}},
      {"digits later in the text", "release-7.3 build 9", {"7", "3"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(version_parts(row.text), row.parts);
  }
}

TEST(VersionIsOlder, TheCasesUsersHit) {
  struct Row {
    const char* name;
    std::string current;
    std::string required;
    bool older;
  };
  // No built-in integer holds 5000 digits, so a conversion to numbers would overflow or throw. In
  // the last row the two numbers differ only in their 5001st digit, which rules out comparing a
  // shortened or rounded value.
  const std::string huge(5000, '9');
  const std::vector<Row> rows = {
      {"trailing zero group is equal", "2.1.5", "2.1.5.0", false},
      {"numeric, not textual, order", "2.1.5", "2.1.10", true},
      {"shorter required", "2.1.5", "2.2", true},
      {"major", "2.1.5", "10", true},
      {"required without digits", "2.1.5", "latest", false},
      {"equal", "2.1.5", "2.1.5", false},
      {"newer current", "2.1.6", "2.1.5", false},
      {"pre-release suffix ignored", "2.1.5", "2.1.5-beta", false},
      {"v prefix", "2.1.5", "v2.2", true},
      {"blanks", "2.1.5", " 2.1.6 ", true},
      {"more groups", "2.1.5", "2.1.5.0.1", true},
      {"empty required", "2.1.5", "", false},
      {"only letters required", "2.1.5", "abc", false},
      {"empty current against a version", "", "0.0.1", true},
      {"very long required number", "2.1.5", "2.1.99999999999999999999999999", true},
      {"very long numbers differing in the last digit", "2.1.99999999999999999998", "2.1.99999999999999999999", true},
      {"very long current number", "2.1.99999999999999999999", "2.2", true},
      {"very long current is newer", "99999999999999999999999", "2.1.6", false},
      {"leading zeros are the same number", "2.1.5", "2.1.0005", false},
      {"thousands of digits", "2.1.5", "2." + huge, true},
      {"thousands of digits each", huge + "8", huge + "9", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(version_is_older(row.current, row.required), row.older);
  }
}

// An answer blocks when updateRequired is the JSON value true or when the installed version is
// older than the minimum. Each of minimum and latest stands in for the other when it is absent or
// blank, and both are trimmed.
TEST(JudgeVersionAnswer, MinimumFromLatestWhenAbsentAndTheFlag) {
  struct Row {
    const char* name;
    Json answer;
    bool blocked;
    std::string minimum;
    std::string latest;
  };
  // The row with minimum 2.1.0 and latest 2.2.0 shows the priority: 2.1.5 is not below 2.1.0, so a
  // newer latest alone does not block once a minimum is given. With latest " 2.1.6 " alone, the
  // minimum becomes 2.1.6 and 2.1.5 is blocked.
  const std::vector<Row> rows = {
      {"current", {{"ok", true}, {"updateRequired", false}, {"latestVersion", "2.1.5"}}, false, "2.1.5", "2.1.5"},
      {"flag alone", {{"ok", true}, {"updateRequired", true}}, true, "", ""},
      {"minimum above without the flag",
       {{"ok", true}, {"updateRequired", false}, {"minimumVersion", "2.1.6"}},
       true,
       "2.1.6",
       "2.1.6"},
      {"only latest above", {{"ok", true}, {"latestVersion", " 2.1.6 "}}, true, "2.1.6", "2.1.6"},
      {"minimum below, latest above",
       {{"ok", true}, {"minimumVersion", "2.1.0"}, {"latestVersion", "2.2.0"}},
       false,
       "2.1.0",
       "2.2.0"},
      {"blank minimum falls to latest", {{"minimumVersion", "  "}, {"latestVersion", "3"}}, true, "3", "3"},
      {"flag as text does not count", {{"updateRequired", "true"}}, false, "", ""},
      {"not an object", Json::array({1, 2}), false, "", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The installed version is 2.1.5 for all rows. An answer that is an array instead of an object
    // has to yield an empty verdict that does not block, not an exception.
    const VersionVerdict verdict = judge_version_answer(row.answer, "2.1.5");
    EXPECT_EQ(verdict.blocked, row.blocked);
    EXPECT_EQ(verdict.minimum, row.minimum);
    EXPECT_EQ(verdict.latest, row.latest);
  }
}

TEST(HelloUpdateInfo, OnlyLatestBlocksAndTheRecordInItsOrder) {
  // The hello message uses longer key names than the portal's version answer. Only the latest
  // version is given here, so it also serves as the minimum, and 2.1.5 < 2.1.6 makes an update
  // necessary.
  const auto info = hello_update_info({{"type", "hello"}, {"latestApplicationVersion", "2.1.6"}}, "2.1.5");
  ASSERT_TRUE(info);
  // Comparing the dumped text fixes the order of the keys too, which a comparison of JSON values
  // need not do. The download address is the default path, as the message named none.
  EXPECT_EQ(info->dump(), R"({"updateRequired":true,"currentVersion":"2.1.5","minimumVersion":"2.1.6",)"
                          R"("latestVersion":"2.1.6","downloadUrl":"/download/application"})");

  // An empty result means no update is needed: the minimum 2.1.0 is met although 2.2.0 exists. The
  // two cases below give no usable version at all and must not block either.
  EXPECT_FALSE(hello_update_info(
      {{"type", "hello"}, {"minimumApplicationVersion", "2.1.0"}, {"latestApplicationVersion", "2.2.0"}}, "2.1.5"));
  EXPECT_FALSE(hello_update_info({{"type", "hello"}}, "2.1.5"));
  EXPECT_FALSE(hello_update_info({{"type", "hello"}, {"minimumApplicationVersion", ""}}, "2.1.5"));

  const auto both =
      hello_update_info({{"minimumApplicationVersion", " 2.2 "}, {"latestApplicationVersion", "2.3.1"}}, "2.1.5");
  ASSERT_TRUE(both);
  // The blanks around " 2.2 " are gone in the record, so it can be shown or compared as it stands.
  EXPECT_EQ(both->at("minimumVersion"), "2.2");
  EXPECT_EQ(both->at("latestVersion"), "2.3.1");
}

// Each field takes its own value first, then the other one's, and at last the word "latest". That
// word has no digits, so as a required version it would count as 0 and not block.
TEST(UpdateVersions, LatestThenMinimumThenTheWordLatest) {
  EXPECT_EQ(update_versions({{"latestVersion", "2.2"}, {"minimumVersion", "2.1.9"}}).latest, "2.2");
  EXPECT_EQ(update_versions({{"latestVersion", "2.2"}, {"minimumVersion", "2.1.9"}}).minimum, "2.1.9");
  EXPECT_EQ(update_versions({{"minimumVersion", "2.1.9"}}).latest, "2.1.9");
  EXPECT_EQ(update_versions({{"latestVersion", "2.2"}}).minimum, "2.2");
  EXPECT_EQ(update_versions(Json::object()).latest, "latest");
  EXPECT_EQ(update_versions(Json::object()).minimum, "latest");
}

// The normal and abnormal examples of RFC 3986, section 5.4.
TEST(ResolveUriReference, TheExamplesOfTheStandard) {
  const std::string base = "http://a/b/c/d;p?q";
  // Surplus ".." steps stop at the root, and dots inside a query or fragment are left alone.
  // "http:g" stays as it is because a reference with a scheme counts as absolute even when the
  // scheme equals the base's; such an address has no host.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"g#s", "http://a/b/c/g#s"},
      {"g?y#s", "http://a/b/c/g?y#s"},
      {";x", "http://a/b/c/;x"},
      {"g;x?y#s", "http://a/b/c/g;x?y#s"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../", "http://a/"},
      {"../../g", "http://a/g"},
      {"../../../g", "http://a/g"},
      {"../../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {".g", "http://a/b/c/.g"},
      {"g..", "http://a/b/c/g.."},
      {"..g", "http://a/b/c/..g"},
      {"./../g", "http://a/b/g"},
      {"./g/.", "http://a/b/c/g/"},
      {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"},
      {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"g?y/./x", "http://a/b/c/g?y/./x"},
      {"g?y/../x", "http://a/b/c/g?y/../x"},
      {"g#s/./x", "http://a/b/c/g#s/./x"},
      {"g#s/../x", "http://a/b/c/g#s/../x"},
      {"http:g", "http:g"},
  };
  for (const auto& [reference, expected] : rows) {
    SCOPED_TRACE(reference);
    EXPECT_EQ(resolve_uri_reference(base, reference), expected);
  }
}

// An absent, blank or non-text address falls back to the default page silently. A text that was
// given but cannot be used also falls back, but with a reason, so the caller can report it.
TEST(ResolveDownloadUrl, UnderThePortalOriginAndOnlyWebAddresses) {
  struct Row {
    const char* name;
    Json info;
    std::string url;
    bool refused;
  };
  const std::string origin = "https://portal.example";
  const std::string fallback = "https://portal.example/download/application";
  // "//cdn.example/a" takes its scheme from the origin and becomes https. "https:orvo.exe" has the
  // right scheme but no host and is refused, as is "C:\Windows\notepad.exe", where the drive
  // letter reads like a scheme. Blanks and quotes inside an address are refused, not encoded.
  const std::vector<Row> rows = {
      {"no downloadUrl", {{"updateRequired", true}}, fallback, false},
      {"empty", {{"downloadUrl", ""}}, fallback, false},
      {"blank", {{"downloadUrl", "   "}}, fallback, false},
      {"not text", {{"downloadUrl", 42}}, fallback, false},
      {"root path", {{"downloadUrl", "/files/orvo-2.2.exe"}}, "https://portal.example/files/orvo-2.2.exe", false},
      {"relative path", {{"downloadUrl", "files/new"}}, "https://portal.example/files/new", false},
      {"dot segments stay under the origin", {{"downloadUrl", "/../../etc/x"}}, "https://portal.example/etc/x", false},
      {"trimmed", {{"downloadUrl", "  /download/v2.2 \n"}}, "https://portal.example/download/v2.2", false},
      {"absolute https", {{"downloadUrl", "https://cdn.example/orvo.msi"}}, "https://cdn.example/orvo.msi", false},
      {"absolute http, any case", {{"downloadUrl", "HTTP://cdn.example/a"}}, "HTTP://cdn.example/a", false},
      {"network-path reference", {{"downloadUrl", "//cdn.example/a"}}, "https://cdn.example/a", false},
      {"query kept", {{"downloadUrl", "/d?v=2.2&os=win"}}, "https://portal.example/d?v=2.2&os=win", false},
      {"file", {{"downloadUrl", "file:///C:/Windows/System32/calc.exe"}}, fallback, true},
      {"javascript", {{"downloadUrl", "javascript:alert(1)"}}, fallback, true},
      {"program path", {{"downloadUrl", "C:\\Windows\\notepad.exe"}}, fallback, true},
      {"custom scheme", {{"downloadUrl", "ms-settings:windowsupdate"}}, fallback, true},
      {"https without a host", {{"downloadUrl", "https:orvo.exe"}}, fallback, true},
      {"blank inside", {{"downloadUrl", "https://cdn.example/a b"}}, fallback, true},
      {"quote breaking out", {{"downloadUrl", "/a\" --x"}}, fallback, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const DownloadTarget target = resolve_download_url(row.info, origin);
    EXPECT_EQ(target.url, row.url);
    // An empty reason means that the address was accepted or that none was given; url is usable in
    // both cases, so callers need not test the reason before using it.
    EXPECT_EQ(!target.refused_reason.empty(), row.refused) << target.refused_reason;
  }
}

// The address comes from outside and is quoted in the reason. Trimming removes line breaks at the
// ends only, so one in the middle must be dealt with separately, or "forged line" would appear as
// a line of its own in a log.
TEST(ResolveDownloadUrl, TheReasonNamesTheAddressAndStaysOneLine) {
  const DownloadTarget target =
      resolve_download_url({{"downloadUrl", "file:///etc/passwd\r\nforged line"}}, "http://127.0.0.1:8765");
  EXPECT_EQ(target.url, "http://127.0.0.1:8765/download/application");
  EXPECT_NE(target.refused_reason.find("file:///etc/passwd"), std::string::npos);
  EXPECT_NE(target.refused_reason.find("not an http or https address"), std::string::npos);
  EXPECT_EQ(target.refused_reason.find('\n'), std::string::npos);
  EXPECT_EQ(target.refused_reason.find('\r'), std::string::npos);
}

// Seeded random texts built from the characters that matter to both parsers:
// whatever the cloud sends, the page handed on is a web address and the
// comparison stays an order.
TEST(VersionCheckProperties, RandomTextsFromTheCloud) {
  // The full stop appears four times, so it is drawn more often than the other characters and runs
  // such as ".." turn up frequently.
  const std::string alphabet = "0123456789..../?#:@%[]-v ab\\\"\t";
  const std::vector<std::string> starts = {"", "/", "//", "http://", "https://", "file:", "..", "?", "#", "HTTPS:"};
  // The seed is fixed and the output of mt19937 is defined by the C++ standard. Taking the
  // remainder directly, not through a library distribution, keeps the texts the same on all
  // platforms, so a failing round can be repeated.
  std::mt19937 random(20261218);
  // Builds a start that steers towards one kind of reference, followed by 0 to 23 random
  // characters. The empty start leaves the kind to chance, and a length of 0 tests the bare
  // starts.
  const auto text = [&] {
    std::string out = starts[random() % starts.size()];
    const std::size_t length = random() % 24;
    for (std::size_t i = 0; i < length; ++i) out.push_back(alphabet[random() % alphabet.size()]);
    return out;
  };
  const std::string origin = "https://portal.example";
  for (int round = 0; round < 20000; ++round) {
    const std::string a = text();
    const std::string b = text();
    SCOPED_TRACE(a + " | " + b);
    const DownloadTarget target = resolve_download_url({{"downloadUrl", a}}, origin);
    // The resolver and the platform's browser check judge addresses separately. Whatever the
    // input, a result from the first has to pass the second, or the update page could not be
    // opened.
    ASSERT_TRUE(platform::is_browser_url(target.url)) << target.url;
    if (!target.refused_reason.empty()) {
      ASSERT_EQ(target.url, origin + "/download/application");
    }
    // No version is older than itself, and two versions cannot each be older than the other. Both
    // comparisons being false is allowed: it means the versions are equal, like 2.1 and 2.1.0.
    ASSERT_FALSE(version_is_older(a, a));
    ASSERT_FALSE(version_is_older(a, b) && version_is_older(b, a));
  }
}

// The version request against the simulator.
class VersionRequestSim : public ::testing::Test {
 protected:
  // The simulator has to run before a test asks for its origin. GoogleTest builds a new fixture
  // for each test, so recorded requests and planned faults do not carry over.
  void SetUp() override { portal.start(); }
  sim::PortalSimulator portal;
};

TEST_F(VersionRequestSim, GetWithTheEncodedVersionAndNoAuthorization) {
  const Json answer = application_version_info(HttpClient::as_json_request(), portal.origin(), "2.1.5 beta/1");
  EXPECT_EQ(answer.at("ok"), true);
  const auto requests = portal.requests("version");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  // The version goes into a query value, so the blank becomes %20 and the slash %2F, while the
  // full stops stay as they are. An unencoded blank would break the request line.
  EXPECT_EQ(requests[0].target, "/api/application/version?current=2.1.5%20beta%2F1");
  EXPECT_EQ(requests[0].header("Authorization"), "");
  EXPECT_EQ(requests[0].body, "");
}

TEST_F(VersionRequestSim, TheRunningVersionByDefault) {
  application_version_info(HttpClient::as_json_request(), portal.origin());
  const auto requests = portal.requests("version");
  ASSERT_EQ(requests.size(), 1u);
  // Compares with APP_VERSION unencoded, which holds as long as that constant has no character
  // that needs encoding.
  EXPECT_EQ(requests[0].target, std::string("/api/application/version?current=") + APP_VERSION);
}

TEST_F(VersionRequestSim, AnAnswerWithoutOkIsAFailure) {
  // The status is a success but "ok" is missing, so the answer counts as a failure although it
  // carries update information. Without a message in the answer, the general text is used.
  portal.add_fault("version", sim::Fault::json_answer({{"updateRequired", true}}));
  const auto error =
      test::plain_error_of([&] { application_version_info(HttpClient::as_json_request(), portal.origin()); });
  EXPECT_EQ(error, "Request failed.");
}

// The half-hourly check, its waits counted instead of slept through.
struct LoopRecord {
  // The callbacks of the loop write here by reference, so the record has to outlive the loop built
  // from it.
  std::vector<std::string> lines;
  std::vector<Json> reported;
  std::vector<double> waits;
  // Stands in for the application's stop signal: the stop callback sets it and the stopped
  // callback reads it.
  bool stop_set = false;
  int closes = 0;
};

// Builds a loop with real requests and recorded side effects. max_waits is captured by value
// because the parameter is gone by the time the loop runs, while the record is shared with the
// test.
VersionCheckLoop recording_loop(const std::string& origin, LoopRecord& record, std::size_t max_waits) {
  VersionCheckLoop loop;
  loop.json_request = HttpClient::as_json_request();
  loop.origin = origin;
  loop.log = [&record](const std::string& line) { record.lines.push_back(line); };
  loop.update_state = [&record](const Json& info) { record.reported.push_back(info); };
  loop.stopped = [&record] { return record.stop_set; };
  loop.stop = [&record] { record.stop_set = true; };
  // Counts the call and then throws, so the tests also show that a session which fails to close
  // does not break the loop's ending.
  loop.close_session = [&record] {
    ++record.closes;
    throw std::runtime_error("already closed");
  };
  // Returns at once; true means that a stop arrived during the wait. The wait is recorded before
  // the comparison, so with max_waits of 2 the first call returns false and the second ends the
  // loop.
  loop.wait_for_stop = [&record, max_waits](double seconds) {
    record.waits.push_back(seconds);
    return record.waits.size() >= max_waits;
  };
  loop.interval_seconds = 1800;
  return loop;
}

TEST_F(VersionRequestSim, TheCheckLoopRetriesFailuresAndEndsTheConnectionOnABlock) {
  // The planned faults are used up in the order they are added, one per check: a 502, a 426, an
  // answer that is up to date, and one that blocks.
  portal.add_fault("version", sim::Fault::raw(502, "Bad gateway"));
  // An error status with update info is only a failure for this check.
  portal.add_fault("version",
                   sim::Fault::http_status(
                       426, {{"ok", false}, {"code", "APPLICATION_UPDATE_REQUIRED"}, {"message", "Update now."}}));
  portal.add_fault("version", sim::Fault::json_answer({{"ok", true}, {"latestVersion", APP_VERSION}}));
  // The flag is false, but the minimum 99.0 lies above the installed version, and that alone
  // blocks.
  portal.add_fault("version",
                   sim::Fault::json_answer({{"ok", true}, {"updateRequired", false}, {"minimumVersion", "99.0"}}));
  LoopRecord record;
  // The 100 waits are a backstop: if a block failed to end the loop, the test would fail on its
  // counts instead of running for ever.
  run_version_check_loop(recording_loop(portal.origin(), record, 100));

  EXPECT_EQ(portal.requests("version").size(), 4u);
  // Four checks have three waits between them; there is none after the block. A failed check waits
  // the same 1800 seconds as a good one.
  EXPECT_EQ(record.waits, std::vector<double>(3, 1800.0));
  ASSERT_EQ(record.lines.size(), 3u);
  // Only the two failures and the block write a line. The third check found the version current
  // and left no trace in the log.
  EXPECT_EQ(record.lines[0], "Version check unavailable; retrying later: Bad gateway");
  EXPECT_EQ(record.lines[1], "Version check unavailable; retrying later: Update now.");
  // The answer held no latestVersion, so the version shown as latest is the minimum, 99.0.
  EXPECT_EQ(record.lines[2], std::string("Application update required: installed v") + APP_VERSION + ", latest v99.0.");
  ASSERT_EQ(record.reported.size(), 1u);
  EXPECT_EQ(record.reported[0].at("minimumVersion"), "99.0");
  // A block has three effects: it is reported once, the stop is set for the rest of the
  // application, and the session is closed once even though closing throws.
  EXPECT_TRUE(record.stop_set);
  EXPECT_EQ(record.closes, 1);
}

TEST_F(VersionRequestSim, TheCheckLoopEndsWithTheStop) {
  LoopRecord record;
  run_version_check_loop(recording_loop(portal.origin(), record, 2));
  // The loop checks first and waits afterwards: check, wait, check, then the second wait reports
  // the stop. An answer that does not block adds neither a line nor a report.
  EXPECT_EQ(portal.requests("version").size(), 2u);
  EXPECT_TRUE(record.reported.empty());
  EXPECT_TRUE(record.lines.empty());

  LoopRecord stopped;
  // The stop is set before the loop starts, so no request may go out; the simulator's total below
  // stays at the 2 from the first run.
  stopped.stop_set = true;
  run_version_check_loop(recording_loop(portal.origin(), stopped, 2));
  EXPECT_EQ(portal.requests("version").size(), 2u);
}

}  // namespace
}  // namespace orvo
