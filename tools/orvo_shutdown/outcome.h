#pragma once

#include <string>

namespace orvo::shutdown_helper {

// What one run answers: the exit code, the line shutdown.exe would print for
// it (on standard error; empty on success) and a short name of what happened,
// kept in the simulation's invocation log.
struct Outcome {
  int exit_code = 0;
  std::string error_text;
  std::string result;
};

Outcome scheduled_outcome();
Outcome already_scheduled_outcome();
Outcome aborted_outcome();
Outcome nothing_to_abort_outcome();
Outcome invalid_outcome(const std::string& reason);
Outcome access_denied_outcome();
Outcome failed_outcome(const std::string& reason);

}  // namespace orvo::shutdown_helper
