#pragma once

#include "orvo_leave_back_support/shell/orvo_application.h"

namespace orvo {

struct EntryOptions {
  // Its timings (the takeover time-out and listener turn among them) are the
  // application's.
  OrvoApplication::Options application;
};

// The process entry: one instance per login session (taking over from an
// older one), then the application until its window is gone. A failure that
// escapes the application is appended to application.log, shown where the
// platform has a message box, and gives exit code 1. Returns the exit code.
int orvo_main(int argc, char** argv, const EntryOptions& options = {});

// The report of a failure as the log file keeps it: its kind and message,
// then one empty line; no time stamp.
std::string fatal_report(const std::exception& error);

}  // namespace orvo
