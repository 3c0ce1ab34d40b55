#pragma once

#include <functional>
#include <string>
#include <vector>

namespace orvo {

struct ShutdownRunResult {
  int exit_code = 0;
  std::string stdout_text;
  std::string stderr_text;

  // The caller's view of a run: standard output when it holds more than white
  // space, else standard error, trimmed either way.
  std::string message() const;
};

// Runs the shutdown command whose items are given (the first is "shutdown").
// A non-zero exit code is returned; a failure to start and the time-out throw.
using RunShutdown = std::function<ShutdownRunResult(const std::vector<std::string>& args)>;

// Shutdown-state callback: (true, seconds) after a shutdown was armed,
// (false, 0) after one was aborted or found absent.
using ShutdownStateCallback = std::function<void(bool active, long long seconds)>;

}  // namespace orvo
