#pragma once

#include <string>
#include <variant>
#include <vector>

namespace orvo::shutdown_helper {

// Exit codes and texts of Windows' shutdown.exe that orvo-shutdown answers
// with. The texts are Windows' own English messages, the system error's text
// followed by its number in parentheses, as shutdown.exe prints them.
inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_ACCESS_DENIED = 5;               // ERROR_ACCESS_DENIED
inline constexpr int EXIT_INVALID_PARAMETER = 87;          // ERROR_INVALID_PARAMETER
inline constexpr int EXIT_NO_SHUTDOWN_IN_PROGRESS = 1116;  // ERROR_NO_SHUTDOWN_IN_PROGRESS
inline constexpr int EXIT_SHUTDOWN_IS_SCHEDULED = 1190;    // ERROR_SHUTDOWN_IS_SCHEDULED
inline constexpr int EXIT_FAILURE_OTHER = 1;

inline constexpr const char* TEXT_ACCESS_DENIED = "Access is denied.(5)";
inline constexpr const char* TEXT_INVALID_PARAMETER = "The parameter is incorrect.(87)";
inline constexpr const char* TEXT_NO_SHUTDOWN_IN_PROGRESS =
    "Unable to abort the system shutdown because no shutdown was in progress.(1116)";
inline constexpr const char* TEXT_SHUTDOWN_IS_SCHEDULED = "A system shutdown has already been scheduled.(1190)";

// shutdown.exe's limits: /t at most ten years, /c at most 512 characters;
// /s without /t waits 30 seconds.
inline constexpr long long MAX_DELAY_SECONDS = 315360000;
inline constexpr std::size_t MAX_COMMENT_CHARACTERS = 512;
inline constexpr long long DEFAULT_DELAY_SECONDS = 30;

struct ScheduleRequest {  // /s [/t N] [/c comment]
  long long seconds = DEFAULT_DELAY_SECONDS;
  std::string comment;
};
struct AbortRequest {};  // /a
struct HelpRequest {};   // /?, --help or no arguments
struct QueryRequest {};  // --query (ours, not shutdown.exe's)
struct InvalidRequest {  // anything else: shutdown.exe answers 87
  std::string reason;
};

using Request = std::variant<ScheduleRequest, AbortRequest, HelpRequest, QueryRequest, InvalidRequest>;

// Reads a command line the way shutdown.exe does: options begin with "/" or
// "-", in any case and any order; each may appear once; /t and /c take the
// next item as their value.
Request parse_command_line(const std::vector<std::string>& args);

// The number of characters (code points) of a UTF-8 text.
std::size_t character_count(const std::string& utf8);

}  // namespace orvo::shutdown_helper
