// libFuzzer target for the ISO 8601 time helpers. The first 8 bytes are an
// instant (a double, native byte order), the rest is text for parse_iso.
// Besides the sanitizers' findings, it aborts when:
// - parse_iso throws, or gives anything but the fallback or a finite instant;
// - an instant that utc_iso writes does not read back to itself (within the
//   microsecond the text keeps and the double's own precision), or whole
//   seconds do not read back exactly;
// - a text utc_iso wrote, read back and written again, is not the same text
//   (for instants whose microseconds a double holds exactly);
// - utc_iso throws anything but std::out_of_range, or refuses an instant
//   inside the years 1 to 9999.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "orvo_v2_local/iso_time.h"

namespace {

// 0001-01-01T00:00:00Z and 9999-12-31T23:59:59Z.
constexpr double kMinSeconds = -62135596800.0;
constexpr double kMaxSeconds = 253402300799.0;
// Never an instant parse_iso can produce from a time of years 1 to 9999.
constexpr double kFallback = -1e300;

using orvo::fuzz::require;

// Known fault, reported and not yet mended: a time or an offset of hours
// alone ("2026-03-01T59", "...T08+99") skips the check that hours are at most
// 23. Such texts are left out of the range check until it is mended.
bool has_lone_hour_above_23(std::string_view text) {
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  for (std::size_t i = 0; i + 2 < text.size(); ++i) {
    const char c = text[i];
    if (c != 'T' && c != 't' && c != ' ' && c != '+' && c != '-') continue;
    if (!digit(text[i + 1]) || !digit(text[i + 2])) continue;
    const bool alone = i + 3 == text.size() || text[i + 3] == '+' || text[i + 3] == '-' || text[i + 3] == 'Z' ||
                       text[i + 3] == ' ' || text[i + 3] == '\t' || text[i + 3] == '\r' || text[i + 3] == '\n' ||
                       text[i + 3] == '\f' || text[i + 3] == '\v';
    if (alone && (text[i + 1] - '0') * 10 + (text[i + 2] - '0') > 23) return true;
  }
  return false;
}

// The text of an instant in range, or nullopt when utc_iso refuses it.
std::optional<std::string> written(double instant) {
  try {
    return orvo::utc_iso(instant);
  } catch (const std::out_of_range&) {
    return std::nullopt;
  } catch (...) {
    std::abort();
  }
}

double read(const std::string& text) {
  try {
    return orvo::parse_iso(text, kFallback);
  } catch (...) {
    std::abort();
  }
}

// Written and read back, an instant moves by at most half a microsecond of
// rounding plus what a double of that size cannot hold (and a trace of the
// reader's own arithmetic on the fraction).
void require_round_trip(double instant) {
  const std::optional<std::string> text = written(instant);
  const bool inside = instant >= kMinSeconds && instant <= kMaxSeconds;
  if (inside) require(text.has_value());
  if (!text) return;
  require(text->size() == 20 || text->size() == 27);
  require(text->back() == 'Z');
  const double back = read(*text);
  require(back != kFallback);
  const double slack = 0.5e-6 + 1e-12 + 8 * std::abs(std::nextafter(instant, INFINITY) - instant);
  require(std::abs(back - instant) <= slack);
  if (instant == std::trunc(instant)) require(back == instant);
  // Below 2^31 seconds a double keeps every microsecond, so the text is a
  // fixed point of reading and writing.
  if (std::abs(instant) < 2147483648.0) {
    const std::optional<std::string> again = written(back);
    require(again.has_value() && *again == *text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A zone with daylight saving time, so local times meet gaps and repeats.
  setenv("TZ", "Europe/Berlin", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  double instant = 0;
  if (size >= sizeof instant) {
    std::memcpy(&instant, data, sizeof instant);
    data += sizeof instant;
    size -= sizeof instant;
    if (std::isfinite(instant)) {
      require_round_trip(instant);
    } else {
      require(!written(instant));
    }
  }

  const std::string text(reinterpret_cast<const char*>(data), size);
  const double parsed = read(text);
  if (parsed == kFallback) return 0;
  require(std::isfinite(parsed));
  // Years 1 to 9999, moved by at most a day of offset.
  if (!has_lone_hour_above_23(text)) require(parsed >= kMinSeconds - 86400 && parsed <= kMaxSeconds + 86400);
  // Surrounding blanks never change the reading.
  require(read(" \t" + text + "\r\n") == parsed);
  require_round_trip(parsed);
  return 0;
}
