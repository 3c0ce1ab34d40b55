#pragma once

#include <exception>
#include <filesystem>
#include <string>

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

// Appends the report of `error` to `log_path`; when that file cannot be
// written (or no path is known), writes it to the standard error output
// instead. Returns where the report really went, for the "See: " line: the
// log file's path, or the standard error output with the reason.
std::string record_fatal_report(const std::exception& error, const std::filesystem::path& log_path);

}  // namespace orvo
