#pragma once

#include <optional>
#include <string>

#include "orvo_v2_local/clock.h"

namespace orvo {

// The instant (seconds since the Unix epoch) as UTC ISO 8601 text:
// "2026-03-01T08:30:00Z", or "2026-03-01T08:30:00.500000Z" when the
// microsecond part is not zero. Throws std::out_of_range for an instant that is
// not finite or lies outside the years 1 to 9999.
std::string utc_iso(double instant);

// The current time of the given clock (the system clock by default), written
// as above.
std::string utc_iso(const Clock& clock = *system_clock());

// Reads an ISO 8601 date or date-time ("2026-03-01", "2026-03-01T08:30",
// "2026-03-01T08:30:00.123+07:00", "...Z", basic forms such as
// "20260301T083000"). The text is trimmed; every "Z" counts as "+00:00"; a
// value without an offset is local time of this computer (a bare date is its
// local midnight). Empty, absent or unparsable text gives the fallback, and
// without a fallback the clock's current time. Never throws.
double parse_iso(const std::optional<std::string>& text, std::optional<double> fallback = std::nullopt,
                 const Clock& clock = *system_clock());

}  // namespace orvo
