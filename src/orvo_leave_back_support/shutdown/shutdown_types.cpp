#include "orvo_leave_back_support/shutdown/shutdown_types.h"

#include <string_view>

namespace orvo {

namespace {

std::string trimmed(std::string_view text) {
  constexpr std::string_view blanks = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return std::string(text.substr(first, text.find_last_not_of(blanks) - first + 1));
}

}  // namespace

std::string ShutdownRunResult::message() const {
  std::string out = trimmed(stdout_text);
  return out.empty() ? trimmed(stderr_text) : out;
}

}  // namespace orvo
