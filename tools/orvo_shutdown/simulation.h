#pragma once

#include <string>
#include <vector>

#include "outcome.h"
#include "shutdown_command.h"

namespace orvo::shutdown_helper {

// Names the state file of simulation mode. Set: nothing is ever powered off
// and logind is never asked; the file holds the simulated Windows timer.
inline constexpr const char* SIMULATION_STATE_VARIABLE = "ORVO_SHUTDOWN_SIMULATION_STATE";

// The newest entries kept in the state's "invocations" and "fired" lists.
inline constexpr std::size_t MAX_INVOCATIONS_KEPT = 1000;
inline constexpr std::size_t MAX_FIRED_KEPT = 100;

// Carries out a schedule, abort or invalid request against the state file at
// `path`, as one atomic update under an exclusive lock, and logs the run
// (`args` as given, `now` in seconds since the epoch) in the state. A state
// file that cannot be read or written gives a failed outcome and changes
// nothing.
Outcome simulate(const std::string& path, const Request& request, const std::vector<std::string>& args, double now);

// The state as it stands at `now` (a shutdown past its due time counted as
// carried out), as one line of JSON; the file is not changed. Throws
// std::runtime_error when it cannot be read.
std::string simulation_status(const std::string& path, double now);

}  // namespace orvo::shutdown_helper
