#include "shutdown_command.h"

#include <algorithm>
#include <cctype>
#include <optional>

namespace orvo::shutdown_helper {

namespace {

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

std::optional<long long> parse_seconds(const std::string& text) {
  if (text.empty() || text.size() > 12) return std::nullopt;
  long long value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

}  // namespace

std::size_t character_count(const std::string& utf8) {
  return static_cast<std::size_t>(
      std::count_if(utf8.begin(), utf8.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

Request parse_command_line(const std::vector<std::string>& args) {
  if (args.empty()) return HelpRequest{};
  bool schedule = false, abort = false, help = false, query = false;
  std::optional<long long> seconds;
  std::optional<std::string> comment;

  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string option = lower(args[i]);
    if (option == "--help") {
      help = true;
      continue;
    }
    if (option == "--query") {
      query = true;
      continue;
    }
    if (option.size() != 2 || (option[0] != '/' && option[0] != '-')) {
      return InvalidRequest{"unknown argument: " + args[i]};
    }
    const bool repeated_flag = (option[1] == 's' && schedule) || (option[1] == 'a' && abort) ||
                               (option[1] == 't' && seconds) || (option[1] == 'c' && comment);
    if (repeated_flag) return InvalidRequest{"option given twice: " + args[i]};
    switch (option[1]) {
      case '?':
        help = true;
        break;
      case 's':
        schedule = true;
        break;
      case 'a':
        abort = true;
        break;
      case 't': {
        if (i + 1 >= args.size()) return InvalidRequest{"/t needs a number of seconds"};
        seconds = parse_seconds(args[++i]);
        if (!seconds || *seconds > MAX_DELAY_SECONDS) {
          return InvalidRequest{"/t takes a whole number of seconds from 0 to 315360000, not " + args[i]};
        }
        break;
      }
      case 'c':
        if (i + 1 >= args.size()) return InvalidRequest{"/c needs a comment"};
        comment = args[++i];
        if (character_count(*comment) > MAX_COMMENT_CHARACTERS) {
          return InvalidRequest{"the comment is longer than 512 characters"};
        }
        break;
      default:
        return InvalidRequest{"unknown option: " + args[i]};
    }
  }

  const int actions = int{schedule} + int{abort} + int{help} + int{query};
  if (actions != 1) return InvalidRequest{actions == 0 ? "no action given (/s or /a)" : "more than one action given"};
  if (help) return HelpRequest{};
  if (schedule) return ScheduleRequest{seconds.value_or(DEFAULT_DELAY_SECONDS), comment.value_or("")};
  if (seconds || comment) return InvalidRequest{"/t and /c go with /s only"};
  if (abort) return AbortRequest{};
  return QueryRequest{};
}

}  // namespace orvo::shutdown_helper
