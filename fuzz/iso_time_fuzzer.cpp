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
  require(parsed >= kMinSeconds - 86400 && parsed <= kMaxSeconds + 86400);
  // Surrounding blanks never change the reading.
  require(read(" \t" + text + "\r\n") == parsed);
  require_round_trip(parsed);
  return 0;
}
