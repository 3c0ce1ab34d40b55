#pragma once

#include <string>
#include <string_view>

#include "orvo_leave_back_support/timings.h"

namespace orvo {

// Runs of the real program in tests (the end-to-end build) shorten a few of
// its waits through this variable, "name=seconds" pairs separated by ";". Only
// the end-to-end runs' program (orvo_desktop_program with TIMING_OVERRIDE)
// reads it; the program that ships always runs the product's values.
inline constexpr const char* TIMINGS_OVERRIDE_VARIABLE = "ORVO_TEST_TIMINGS";

// `timings` with the pairs of `text` applied. A name not in the short list of
// waits that may be shortened, a value that is no positive number, or a pair
// without "=" throws std::invalid_argument naming it; nothing is applied then.
Timings apply_timings_override(Timings timings, std::string_view text);

}  // namespace orvo
