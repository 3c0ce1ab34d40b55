#include "platform/browser.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

namespace orvo::platform {
namespace {

namespace fs = std::filesystem;

struct UrlRow {
  const char* name;
  const char* url;
  bool accepted;
};

TEST(BrowserUrlTest, OnlyPlainHttpAndHttpsUrlsAreAccepted) {
  const std::vector<UrlRow> rows = {
      {"https portal", "https://portal.orvo-attendance.example/devices/authorize?code=AB12", true},
      {"http with port", "http://127.0.0.1:8765/download", true},
      {"scheme in capitals", "HTTPS://portal.example/", true},
      {"IPv6 host", "http://[::1]:8080/x", true},
      {"user info", "https://user@portal.example/", true},
      {"percent-escaped text", "https://portal.example/a%20b?q=%22x%22#top", true},
      {"empty", "", false},
      {"file URL", "file:///C:/Windows/System32/calc.exe", false},
      {"program path", "C:\\Windows\\System32\\calc.exe", false},
      {"bare program", "calc", false},
      {"other scheme", "ms-settings:privacy", false},
      {"javascript", "javascript:alert(1)", false},
      {"scheme without slashes", "https:portal.example", false},
      {"no host", "https:///path", false},
      {"only user info", "https://user@/", false},
      {"port without host", "https://:443/", false},
      {"port not a number", "https://portal.example:44x/", false},
      {"blank", "https://portal.example/a b", false},
      {"quote breaking out of a command line", "https://x.example/\" --renderer-cmd-prefix=calc", false},
      {"backslash", "https://portal.example\\@evil.example/", false},
      {"line break", "https://portal.example/\nrest", false},
      {"tab", "https://portal.example/\t", false},
      {"non-ASCII", "https://portal.example/\xc3\xa9", false},
      {"angle bracket", "https://portal.example/<script>", false},
      {"unclosed IPv6", "http://[::1/x", false},
      {"text after IPv6 host", "http://[::1]x/", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(is_browser_url(row.url), row.accepted) << row.url;
  }
}

// xdg-open is looked up on PATH; a stand-in records what it was given.
class BrowserOpenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "orvo-browser-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    record_ = folder_ / "arguments";
    const char* path = std::getenv("PATH");
    saved_path_ = path ? path : "";
    setenv("PATH", folder_.c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", saved_path_.c_str(), 1);
    fs::remove_all(folder_);
  }
  void install_xdg_open() {
    const fs::path script = folder_ / "xdg-open";
    std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << record_.string()
                          << ".tmp'\n/bin/mv '" << record_.string() << ".tmp' '" << record_.string() << "'\n";
    fs::permissions(script, fs::perms::owner_all);
  }
  std::string wait_for_record() {
    for (int i = 0; i < 500 && !fs::exists(record_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream in(record_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path folder_;
  fs::path record_;
  std::string saved_path_;
};

TEST_F(BrowserOpenTest, UrlGoesToXdgOpenAsItsOnlyArgument) {
  install_xdg_open();
  // "$", "(", ";", "'" and "*" are legal in a URL; no shell sees them, so
  // they arrive as they are.
  const std::string url = "https://portal.example/a?x=1&y=$(id);z='1'&w=*";
  ASSERT_TRUE(is_browser_url(url));
  const auto result = system_browser()->open(url);
  ASSERT_TRUE(result.opened) << result.error;
  EXPECT_EQ(wait_for_record(), url + "\n");
}

TEST_F(BrowserOpenTest, RefusedUrlStartsNothing) {
  install_xdg_open();
  const auto result = system_browser()->open("file:///etc/passwd");
  EXPECT_FALSE(result.opened);
  EXPECT_EQ(result.error, "Only http and https addresses are opened in the browser.");
  // A later open is the marker: xdg-open records it alone, never the refused address.
  const std::string marker = "https://portal.example/after";
  ASSERT_TRUE(system_browser()->open(marker).opened);
  EXPECT_EQ(wait_for_record(), marker + "\n");
}

TEST_F(BrowserOpenTest, XdgOpenThatFindsNoBrowserIsReportedLater) {
  const fs::path script = folder_ / "xdg-open";
  std::ofstream(script) << "#!/bin/sh\necho \"xdg-open: no method available for opening '$1'\" >&2\nexit 3\n";
  fs::permissions(script, fs::perms::owner_all);
  std::promise<std::string> reported;
  const auto result = system_browser()->open_reporting(
      "http://127.0.0.1:9/approve", [&reported](const std::string& error) { reported.set_value(error); });
  EXPECT_TRUE(result.opened);  // started; the failure comes later
  auto later = reported.get_future();
  ASSERT_EQ(later.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(later.get(), "xdg-open found no browser to open it (exit status 3)");
}

TEST_F(BrowserOpenTest, MissingXdgOpenIsReported) {
  const auto result = system_browser()->open("https://portal.example/");
  EXPECT_FALSE(result.opened);
  EXPECT_NE(result.error.find("xdg-open"), std::string::npos) << result.error;
}

}  // namespace
}  // namespace orvo::platform
