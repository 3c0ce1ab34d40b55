#pragma once

// Fixtures of the application tests that talk to the portal simulator: a
// stand-in browser, the product's requests redirected to the simulator, the
// UI loop run until something holds, a file read whole.

#include <QCoreApplication>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "orvo_leave_back_support/app_constants.h"
#include "orvo_leave_back_support/cloud/http_client.h"
#include "platform/browser.h"

namespace orvo::test {

// The browser: records every URL; `works` false stands for a machine without one.
// (Its own name: the tray tests have a recording browser of another shape.)
class PortalRecordingBrowser : public platform::Browser {
 public:
  platform::BrowserOpen open(const std::string& url) override {
    std::lock_guard lock(mutex);
    opened.push_back(url);
    if (!works) return {false, "no browser is installed"};
    return {true, {}};
  }
  std::vector<std::string> urls() {
    std::lock_guard lock(mutex);
    return opened;
  }
  std::mutex mutex;
  std::vector<std::string> opened;
  bool works = true;
};

// The product's requests to the portal origin go to the simulator at
// `origin` instead, through the real client.
inline JsonRequest to_simulator(const std::string& origin) {
  return [origin](const std::string& url, const std::string& method, const std::optional<Json>& body,
                  const HttpHeaders& headers, double timeout) {
    std::string target = url;
    if (target.rfind(PORTAL_URL, 0) == 0) target = origin + target.substr(std::string(PORTAL_URL).size());
    return HttpClient::json_request(target, method, body, headers, timeout);
  };
}

// Runs the UI loop until `done` holds; false after a generous bound.
inline bool pump_until(const std::function<bool()>& done) {
  using namespace std::chrono_literals;
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    QCoreApplication::sendPostedEvents();
    std::this_thread::sleep_for(1ms);
  }
  QCoreApplication::sendPostedEvents();
  return true;
}

inline std::string file_text(const std::filesystem::path& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

}  // namespace orvo::test
