#pragma once

#include <algorithm>
#include <cstdint>

namespace orvo {

// The length of a shutdown countdown: of every newly accepted Leave and of the
// configured timer. The cloud's own figures for a confirmed or recovered Leave
// are taken as they come (only a recovered one is held to the minimum).
inline constexpr std::int64_t MIN_SHUTDOWN_SECONDS = 30;
inline constexpr std::int64_t MAX_SHUTDOWN_SECONDS = 7200;
// The length when nothing else is known: the configured timer's default, and
// a Leave's whose configuration and cloud name none.
inline constexpr std::int64_t DEFAULT_MANUAL_SHUTDOWN_SECONDS = 1800;

inline std::int64_t clamp_shutdown_seconds(std::int64_t seconds) {
  return std::clamp(seconds, MIN_SHUTDOWN_SECONDS, MAX_SHUTDOWN_SECONDS);
}

}  // namespace orvo
