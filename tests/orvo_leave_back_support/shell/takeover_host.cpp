// The application's entry with test seams: its files in ORVO_TEST_DATA_DIR, a
// cloud that is never reachable, no browser, and the takeover time-out from
// ORVO_TEST_TAKEOVER_TIMEOUT. Everything else is the product's own path.

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "orvo_leave_back_support/shell/entry.h"

namespace {

class NoBrowser : public orvo::platform::Browser {
 public:
  orvo::platform::BrowserOpen open(const std::string&) override { return {true, {}}; }
};

}  // namespace

int main(int argc, char** argv) {
  orvo::EntryOptions options;
  if (const char* dir = std::getenv("ORVO_TEST_DATA_DIR")) options.application.data_dir = dir;
  if (const char* timeout = std::getenv("ORVO_TEST_TAKEOVER_TIMEOUT")) {
    options.application.timings.takeover_timeout_seconds = std::stod(timeout);
  }
  options.application.browser = std::make_shared<NoBrowser>();
  options.application.json_request = [](const std::string&, const std::string&, const std::optional<orvo::Json>&,
                                        const orvo::HttpHeaders&, double) -> orvo::Json {
    throw std::runtime_error("Cannot connect to the cloud: offline in this test");
  };
  options.application.run_shutdown = [](const std::vector<std::string>&) { return orvo::ShutdownRunResult{}; };
  const int code = orvo::orvo_main(argc, argv, options);
  std::fflush(nullptr);
  std::_Exit(code);
}
