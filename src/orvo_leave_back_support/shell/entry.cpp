#include "orvo_leave_back_support/shell/entry.h"

#include <QApplication>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <typeinfo>

#if defined(__GNUG__)
#include <cxxabi.h>
#endif

#include "orvo_leave_back_support/app_constants.h"
#include "orvo_leave_back_support/config/app_config.h"
#include "orvo_leave_back_support/shell/single_instance.h"
#include "platform/message_box.h"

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

std::filesystem::path log_path(const EntryOptions& options) {
  if (options.application.data_dir) return *options.application.data_dir / "application.log";
  return LOG_PATH();
}

void report_fatal(const std::exception& error, const std::filesystem::path& path) {
  try {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out << fatal_report(error);
  } catch (...) {
  }
  platform::show_fatal_error(APP_NAME, std::string(error.what()) + "\n\nSee: " + path.string());
}

}  // namespace

std::string fatal_report(const std::exception& error) {
#ifdef _WIN32
  constexpr const char* end = "\r\n";
#else
  constexpr const char* end = "\n";
#endif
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
    std::filesystem::path path;
    try {
      path = log_path(options);
    } catch (...) {
    }
    report_fatal(error, path);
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
