#include "orvo_leave_back_support/shell/entry.h"

#include <QApplication>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <typeinfo>

#if defined(__GNUG__)
#include <cxxabi.h>
#endif

#include "orvo_leave_back_support/app_constants.h"
#include "orvo_leave_back_support/config/app_config.h"
#include "orvo_leave_back_support/shell/single_instance.h"
#include "platform/local_text.h"
#include "platform/message_box.h"
#include "platform/private_files.h"

namespace orvo {

namespace {

std::string type_name(const std::exception& error) {
  const char* raw = typeid(error).name();
#if defined(__GNUG__)
  int status = 0;
  char* demangled = abi::__cxa_demangle(raw, nullptr, nullptr, &status);
  if (status == 0 && demangled) {
    std::string name(demangled);
    std::free(demangled);
    return name;
  }
#endif
  return raw;
}

// Empty when even the data folder cannot be found.
std::filesystem::path log_path(const EntryOptions& options) {
  try {
    if (options.application.data_dir) return *options.application.data_dir / "application.log";
    return LOG_PATH();
  } catch (...) {
    return {};
  }
}

void report_fatal(const std::exception& error, const std::filesystem::path& path) {
  const std::string where = record_fatal_report(error, path);
  platform::show_fatal_error(APP_NAME, std::string(error.what()) + "\n\nSee: " + where);
}

}  // namespace

std::string record_fatal_report(const std::exception& error, const std::filesystem::path& log_path) {
  const std::string report = fatal_report(error);
  std::string reason = "no log file path";
  if (!log_path.empty()) {
    try {
      platform::append_to_private_file(log_path, report);
      return log_path.string();
    } catch (const std::exception& failure) {
      reason = failure.what();
    } catch (...) {
      reason = "unknown failure";
    }
  }
  std::fwrite(report.data(), 1, report.size(), stderr);
  std::fflush(stderr);
  return "the standard error output (the log file cannot be written: " + reason + ")";
}

std::string fatal_report(const std::exception& error) {
  const std::string end(platform::text_line_end());
  return "Traceback: " + type_name(error) + ": " + error.what() + end + end;
}

int orvo_main(int argc, char** argv, const EntryOptions& options) {
  // The program reads no command line; Qt gets only the program name.
  int qt_argc = argc > 0 ? 1 : 0;
  (void)argv;
  const Timings& timings = options.application.timings;
  SingleInstanceCoordinator coordinator(platform::system_kernel_objects(),
                                        std::chrono::milliseconds(timings.takeover_listener_turn_ms));
  if (!coordinator.acquire_or_takeover(timings.takeover_timeout_seconds)) {
    // The running instance keeps the session; nothing is shown or logged.
    return 0;
  }
  int code = 0;
  try {
    QApplication app(qt_argc, argv);
    OrvoApplication application(&coordinator, options.application);
    application.run();
  } catch (const std::exception& error) {
    report_fatal(error, log_path(options));
    code = 1;
  } catch (...) {
    const std::runtime_error unknown("unknown failure");
    report_fatal(unknown, log_path(options));
    code = 1;
  }
  coordinator.close();
  return code;
}

}  // namespace orvo
