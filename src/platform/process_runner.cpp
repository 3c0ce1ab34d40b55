#include "platform/process_runner.h"

namespace orvo::platform {

namespace {

// One argument in the Microsoft C runtime's quoting: backslashes are literal
// unless they precede a double quote, so a run of them doubles before a quote
// (and before the closing quote) and stays as it is elsewhere.
void append_quoted_argument(std::string& line, const std::string& arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) {
    line += arg;
    return;
  }
  line += '"';
  for (auto it = arg.begin();; ++it) {
    std::size_t backslashes = 0;
    while (it != arg.end() && *it == '\\') {
      ++it;
      ++backslashes;
    }
    if (it == arg.end()) {
      line.append(backslashes * 2, '\\');
      break;
    }
    if (*it == '"') {
      line.append(backslashes * 2 + 1, '\\');
    } else {
      line.append(backslashes, '\\');
    }
    line += *it;
  }
  line += '"';
}

}  // namespace

std::string windows_command_line(const std::string& program, const std::vector<std::string>& args) {
  // The program name is parsed by other rules: everything up to the next
  // double quote, backslashes included. A Windows path cannot hold a quote.
  if (program.find('"') != std::string::npos) {
    throw std::invalid_argument("a program path cannot contain a double quote: " + program);
  }
  std::string line = "\"" + program + "\"";
  for (const auto& arg : args) {
    line += ' ';
    append_quoted_argument(line, arg);
  }
  return line;
}

}  // namespace orvo::platform
