#pragma once

// The two ways in which the text files a person may open (the activity log,
// the failure report) follow the system's conventions.

#include <ctime>
#include <string_view>

namespace orvo::platform {

// The line ending the system's own text editor expects: "\r\n" on Windows
// (older Notepads show a file of bare "\n" as one line), "\n" elsewhere.
std::string_view text_line_end();

// `when` in the system's local time zone; safe to call from any thread.
std::tm local_time(std::time_t when);

}  // namespace orvo::platform
