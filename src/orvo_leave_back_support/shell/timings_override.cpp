#include "orvo_leave_back_support/shell/timings_override.h"

#include <array>
#include <charconv>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "orvo_leave_back_support/text.h"

namespace orvo {
namespace {

// The waits a test of the whole program may need to shorten: those that would
// make it sit through a real interval the program has no other way to skip.
constexpr std::array<std::pair<std::string_view, double Timings::*>, 4> kOverridable{{
    {"FALLBACK_POLL_SECONDS", &Timings::FALLBACK_POLL_SECONDS},
    {"fallback_poll_min_seconds", &Timings::fallback_poll_min_seconds},
    {"recovery_active_interval_seconds", &Timings::recovery_active_interval_seconds},
    {"recovery_idle_interval_seconds", &Timings::recovery_idle_interval_seconds},
}};

double positive_seconds(std::string_view name, std::string_view value) {
  double seconds = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), seconds);
  if (error != std::errc() || end != value.data() + value.size() || !std::isfinite(seconds) || seconds <= 0) {
    throw std::invalid_argument(std::string(TIMINGS_OVERRIDE_VARIABLE) + ": " + std::string(name) +
                                " needs a positive number of seconds, not \"" + std::string(value) + "\"");
  }
  return seconds;
}

}  // namespace

Timings apply_timings_override(Timings timings, std::string_view text) {
  while (!text.empty()) {
    const std::size_t end = text.find(';');
    const std::string_view pair = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    const std::string name_and_value = text::trim(pair);
    if (name_and_value.empty()) continue;
    const std::size_t equals = name_and_value.find('=');
    if (equals == std::string::npos) {
      throw std::invalid_argument(std::string(TIMINGS_OVERRIDE_VARIABLE) + ": \"" + name_and_value +
                                  "\" is not name=seconds");
    }
    const std::string name = text::trim(std::string_view(name_and_value).substr(0, equals));
    const std::string value = text::trim(std::string_view(name_and_value).substr(equals + 1));
    bool known = false;
    for (const auto& [field_name, field] : kOverridable) {
      if (field_name != name) continue;
      timings.*field = positive_seconds(name, value);
      known = true;
    }
    if (!known) {
      throw std::invalid_argument(std::string(TIMINGS_OVERRIDE_VARIABLE) + ": " + name +
                                  " is not a wait that may be shortened");
    }
  }
  return timings;
}

}  // namespace orvo
