#include "orvo_leave_back_support/shutdown/shutdown_runner.h"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "platform/process_runner.h"

// Built in only where the build asks for it (tests, the demo): a released
// program always runs the system's shutdown.
#ifndef ORVO_ALLOW_SHUTDOWN_OVERRIDE
#define ORVO_ALLOW_SHUTDOWN_OVERRIDE 0
#endif

namespace orvo {

namespace {

// The codes above 255 that callers rely on: 1116 (nothing to abort) and 1190
// (already scheduled). Where exit codes carry only 8 bits, a program speaking
// shutdown.exe's command line (orvo-shutdown on Linux) exits with them all
// the same and its parent sees their low 8 bits, 92 and 166; those are read
// back here.
int full_exit_code(int code) {
  if (platform::EXIT_CODE_BITS >= 32) return code;
  constexpr int mask = (1 << (platform::EXIT_CODE_BITS % 32)) - 1;
  for (const int wide : {1116, 1190}) {
    if (code == (wide & mask)) return wide;
  }
  return code;
}

}  // namespace

std::string shutdown_program() {
#if ORVO_ALLOW_SHUTDOWN_OVERRIDE
  const char* chosen = std::getenv(SHUTDOWN_PROGRAM_VARIABLE);
  if (chosen == nullptr || *chosen == '\0') return platform::native_shutdown_program();
  if (!std::filesystem::path(chosen).is_absolute()) {
    throw std::runtime_error(std::string(SHUTDOWN_PROGRAM_VARIABLE) + " must be an absolute path, not " + chosen);
  }
  return chosen;
#else
  return platform::native_shutdown_program();
#endif
}

ShutdownRunResult _run_shutdown(const std::vector<std::string>& args, const Timings& timings) {
  if (args.empty() || args.front() != "shutdown") {
    throw std::invalid_argument("a shutdown command line begins with \"shutdown\"");
  }
  const std::vector<std::string> arguments(args.begin() + 1, args.end());
  const auto timeout = std::chrono::milliseconds(std::llround(timings.shutdown_run_timeout_seconds * 1000.0));
  auto output = platform::run_hidden_process(shutdown_program(), arguments, timeout);
  return ShutdownRunResult{full_exit_code(output.exit_code), std::move(output.stdout_text),
                           std::move(output.stderr_text)};
}

RunShutdown shutdown_runner(const Timings& timings) {
  return [timings](const std::vector<std::string>& args) { return _run_shutdown(args, timings); };
}

}  // namespace orvo
