#pragma once

// An application in a folder of its own, with its questions and warnings
// answered by the test, for the tray and window lifecycle tests.

#include <gtest/gtest.h>

#include <unistd.h>

#include <QCoreApplication>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "orvo_leave_back_support/config/app_config.h"
#include "orvo_leave_back_support/shell/orvo_application.h"
#include "orvo_v2_local/iso_time.h"
#include "orvo_v2_local/v2_local_controller.h"
#include "platform/browser.h"
#include "support/controller_internals.h"
#include "support/fake_clock.h"

namespace orvo::test {

class RecordingBrowser : public platform::Browser {
 public:
  platform::BrowserOpen open(const std::string& url) override {
    opened.push_back(url);
    return {true, {}};
  }
  std::vector<std::string> opened;
};

// One modal box the application showed.
struct Shown {
  std::string kind;  // "question", "warning", "information" or "error"
  std::string title;
  std::string text;
};

class TrayRig {
 public:
  explicit TrayRig(const std::string& name) {
    dir = std::filesystem::temp_directory_path() / ("orvo-tray-" + std::to_string(::getpid()) + "-" + name);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
  }
  ~TrayRig() {
    application.reset();
    for (auto& thread : safety_threads) thread.join();
    // The start-up's authorization thread may still write its last line
    // there; a folder left behind in the temporary directory is harmless.
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }

  // A configuration file written before the start.
  void configure(double deadline, const std::string& session) {
    AppConfig config(dir / "config.json");
    config.shutdown_deadline_epoch = deadline;
    config.shutdown_session_id = session;
    config.save();
  }

  OrvoApplication& start() {
    OrvoApplication::Options options;
    options.data_dir = dir;
    options.clock = clock;
    options.browser = browser;
    // A cloud that is never there: the safety thread keeps everything local.
    options.json_request = [](const std::string&, const std::string&, const std::optional<Json>&, const HttpHeaders&,
                              double) -> Json { throw std::runtime_error("offline"); };
    options.run_shutdown = [](const std::vector<std::string>&) { return ShutdownRunResult{}; };
    options.start_thread = [this](std::function<void()> body) { safety_threads.emplace_back(std::move(body)); };
    options.ask_yes_no = [this](const std::string& title, const std::string& text) {
      shown.push_back({"question", title, text});
      if (during_question) during_question();
      return answer_yes;
    };
    options.show_warning = [this](const std::string& title, const std::string& text) {
      shown.push_back({"warning", title, text});
    };
    options.show_information = [this](const std::string& title, const std::string& text) {
      shown.push_back({"information", title, text});
    };
    options.show_error = [this](const std::string& title, const std::string& text) {
      shown.push_back({"error", title, text});
    };
    application = std::make_unique<OrvoApplication>(nullptr, options);
    return *application;
  }

  // The application in a state: `before` writes the files it starts from,
  // `after` changes what it then holds. Either may be empty.
  OrvoApplication& start_in(const std::function<void(TrayRig&)>& before, const std::function<void(TrayRig&)>& after) {
    if (before) before(*this);
    OrvoApplication& a = start();
    if (after) after(*this);
    return a;
  }

  // The journal to arrange; the application itself only reads it.
  ActionJournal& journal() { return ControllerInternals(*application->v2_controller).journal(); }

  // A Leave the cloud has confirmed, counting down.
  void begin_confirmed_leave(double seconds = 600) {
    ActionJournal& journal = this->journal();
    const double now = clock->now();
    journal.begin_leave_timer("leave-1", "r", utc_iso(now), static_cast<long long>(seconds), "en");
    const Json reply = {{"sessionId", "session-1"},
                        {"shutdownDueAt", utc_iso(now + seconds)},
                        {"durationSeconds", static_cast<long long>(seconds)}};
    ASSERT_TRUE(journal.confirm_leave_timer("leave-1", reply).has_value());
  }

  std::vector<std::string> log_lines() const {
    std::ifstream in(dir / "application.log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line.substr(line.find("  ") + 2));
    return lines;
  }
  std::size_t log_count(const std::string& message) const {
    std::size_t n = 0;
    for (const auto& line : log_lines()) n += line == message;
    return n;
  }

  static void process_posts() {
    for (int i = 0; i < 3; ++i) QCoreApplication::sendPostedEvents();
  }

  std::filesystem::path dir;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1'780'000'000.0);
  std::shared_ptr<RecordingBrowser> browser = std::make_shared<RecordingBrowser>();
  std::unique_ptr<OrvoApplication> application;
  std::vector<std::thread> safety_threads;
  std::vector<Shown> shown;
  bool answer_yes = false;
  std::function<void()> during_question;
};

inline constexpr const char* CLOSE_REFUSAL =
    "Orvo Attendance cannot close while Leave or automatic shutdown is active. Use Emergency Back + Cancel Shutdown "
    "first.";
inline constexpr const char* CLOSE_QUESTION =
    "Fully close Orvo Attendance? Leave / Back safety will be unavailable until it is opened again.";
inline constexpr const char* TAKEOVER_LINE =
    "A newer Orvo Attendance instance opened. Closing this instance and handing over safely.";

}  // namespace orvo::test
