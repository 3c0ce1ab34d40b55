#pragma once

#include <string>
#include <vector>

#include "orvo_leave_back_support/shutdown/shutdown_types.h"
#include "orvo_leave_back_support/timings.h"

namespace orvo {

// Names a program that takes the place of the system's shutdown command: an
// absolute path to anything that speaks shutdown.exe's command line (the
// demo and the end-to-end tests point it at orvo-shutdown in simulation
// mode). Unset or empty: the system's own command. Read only by a build
// configured with ORVO_ALLOW_SHUTDOWN_OVERRIDE; a released build never reads it.
inline constexpr const char* SHUTDOWN_PROGRAM_VARIABLE = "ORVO_SHUTDOWN_PROGRAM";

// The absolute path of the program that runs for "shutdown": the override
// above, else Windows' shutdown.exe from the system folder, else (Linux)
// orvo-shutdown beside the running program. Throws std::runtime_error for a
// relative override.
std::string shutdown_program();

// The shutdown runner. `args` is the command line beginning with "shutdown";
// the program above runs in its place with the other items as its arguments,
// unchanged, hidden, with no shell in between. Returns the exit code and both
// streams once it has ended, whatever the exit code. Where exit codes carry
// only 8 bits (POSIX), 92 and 166 are read as the 1116 and 1190 whose low
// bits they are, the only codes above 255 that callers rely on. Throws
// platform::ProcessStartError when it cannot start and
// platform::ProcessTimeoutError when it ran past
// `timings.shutdown_run_timeout_seconds` (it has been ended then), and
// std::invalid_argument for a command line that does not begin with
// "shutdown". Keeps no state; any number of threads may call it at once.
ShutdownRunResult _run_shutdown(const std::vector<std::string>& args, const Timings& timings = {});

// The runner as the callback the safety controller and the connection
// manager are given.
RunShutdown shutdown_runner(const Timings& timings = {});

}  // namespace orvo
