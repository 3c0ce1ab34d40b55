#include "orvo_shutdown_cli.h"

#include "simulation.h"

namespace orvo::shutdown_helper {

namespace {

constexpr const char* help_text = R"(orvo-shutdown: schedules and cancels a power-off of this computer with the
command line and answers of Windows' shutdown.exe.

Usage:
  orvo-shutdown /s [/t N] [/c COMMENT]   power off in N seconds (0 to 315360000,
                                         default 30); COMMENT (at most 512
                                         characters) is shown to logged-in users
  orvo-shutdown /a                       cancel the scheduled power-off
  orvo-shutdown --query                  print what is scheduled, as JSON
  orvo-shutdown /? | --help              this text

Options may begin with "/" or "-" and are read in any case and any order.

Exit codes and the lines printed on standard error (Windows' own English texts):
  0     done; nothing printed
  1190  A system shutdown has already been scheduled.(1190)
        (/s while one is scheduled: the scheduled one stays as it was)
  1116  Unable to abort the system shutdown because no shutdown was in progress.(1116)
        (/a while nothing is scheduled)
  87    The parameter is incorrect.(87)      (a command line not understood)
  5     Access is denied.(5)                 (the system refused)
  1     any other failure, with its reason
Linux passes on only the low 8 bits of an exit code, so a parent sees 1190 as
166 and 1116 as 92; the application's shutdown runner reads them back.

The power-off goes through systemd-logind on the system bus: ScheduleShutdown
("poweroff", due time), CancelScheduledShutdown, SetWallMessage for the
comment; whether one is scheduled is logind's ScheduledShutdown property.
The Windows build stands in for shutdown.exe in tests: it only simulates,
and without ORVO_SHUTDOWN_SIMULATION_STATE it refuses every request (exit 1).
There the exit codes reach the parent whole.

Simulation mode: with ORVO_SHUTDOWN_SIMULATION_STATE set to the path of a
state file, nothing is powered off and logind is never asked; the file keeps
the simulated timer and the answers are the same as above. Set but empty, the
variable is refused (exit 1) rather than read as "not set". A missing or empty
state file means nothing is scheduled. Each run that schedules, aborts or is
not understood updates the file whole under an exclusive lock on the file
"<state>.lock" (flock; LockFileEx on Windows) and replaces it by rename, so a reader without the lock
always sees a complete state. --query and --help do not change it. Format:

  {
    "scheduled": true,                 a power-off is scheduled
    "due_epoch": 1767225600.25,        when, seconds since the Unix epoch (0 when none)
    "seconds": 60,                     the N it was scheduled with (0 when none)
    "comment": "...",                  its comment ("" when none)
    "scheduled_at_epoch": 1767225540.25,
    "fired": [                         power-offs whose due time came (newest last,
      {"due_epoch": ..., "comment": "...", "noticed_at_epoch": ...}   at most 100)
    ],
    "invocations": [                   every run that changed or tried to change
      {"seq": 1,                       the state, oldest first, at most the
       "at_epoch": 1767225540.25,      newest 1000; seq counts on from 1
       "pid": 4242,
       "args": ["/s", "/t", "60", "/c", "..."],
       "exit_code": 0,
       "result": "scheduled"}          scheduled, already_scheduled, aborted,
    ]                                  nothing_to_abort or invalid
  }

A power-off whose due time has passed counts as carried out: the next run
moves it to "fired" and finds nothing scheduled.
)";

CommandLineRun finish(const Outcome& outcome) {
  CommandLineRun run;
  run.exit_code = outcome.exit_code;
  if (!outcome.error_text.empty()) run.err = outcome.error_text + "\n";
  return run;
}

}  // namespace

CommandLineRun run_command_line(const std::vector<std::string>& args, const std::optional<std::string>& state_path,
                                const SystemTimer& system, double now) {
  const Request request = parse_command_line(args);
  if (std::holds_alternative<HelpRequest>(request)) return CommandLineRun{EXIT_OK, help_text, ""};

  if (state_path && state_path->empty()) {
    return finish(failed_outcome(std::string(SIMULATION_STATE_VARIABLE) +
                                 " is set but empty; refusing to touch the real shutdown timer"));
  }
  const bool simulated = state_path.has_value();

  if (std::holds_alternative<QueryRequest>(request)) {
    try {
      return CommandLineRun{EXIT_OK, (simulated ? simulation_status(*state_path, now) : system.status()) + "\n", ""};
    } catch (const std::exception& e) {
      return finish(failed_outcome(e.what()));
    }
  }
  if (simulated) return finish(simulate(*state_path, request, args, now));
  if (const auto* invalid = std::get_if<InvalidRequest>(&request)) return finish(invalid_outcome(invalid->reason));
  if (const auto* schedule = std::get_if<ScheduleRequest>(&request)) return finish(system.schedule(*schedule));
  return finish(system.abort());
}

}  // namespace orvo::shutdown_helper
