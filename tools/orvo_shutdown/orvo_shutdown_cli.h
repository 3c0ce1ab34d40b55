#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "outcome.h"
#include "shutdown_command.h"

namespace orvo::shutdown_helper {

// The system's own shutdown timer, for runs outside simulation mode.
struct SystemTimer {
  std::function<Outcome(const ScheduleRequest&)> schedule;
  std::function<Outcome()> abort;
  std::function<std::string()> status;  // one line of JSON; throws std::runtime_error
};

// What one run prints and ends with.
struct CommandLineRun {
  int exit_code = 0;
  std::string out;
  std::string err;
};

// One run of orvo-shutdown: `args` without the program name, `state_path`
// the value of SIMULATION_STATE_VARIABLE (nothing when unset), `now` in
// seconds since the epoch.
CommandLineRun run_command_line(const std::vector<std::string>& args, const std::optional<std::string>& state_path,
                                const SystemTimer& system, double now);

}  // namespace orvo::shutdown_helper
