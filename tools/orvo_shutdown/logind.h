#pragma once

#include <string>

#include "outcome.h"
#include "shutdown_command.h"

namespace orvo::shutdown_helper {

// The real thing: systemd-logind's Manager on the system bus. A schedule
// powers the computer off `seconds` from now (to the second) with the
// comment as the wall message; an abort cancels the scheduled shutdown.
// Whether one is scheduled is logind's ScheduledShutdown property; logind
// itself would silently replace a scheduled shutdown, so a second schedule is
// refused here as Windows refuses it.
Outcome logind_schedule(const ScheduleRequest& request);
Outcome logind_abort();

// ScheduledShutdown as one line of JSON. Throws std::runtime_error when logind
// cannot be asked.
std::string logind_status();

}  // namespace orvo::shutdown_helper
