#include "orvo_v2_local/iso_time.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <stdexcept>
#include <string_view>

namespace orvo {
namespace {

// Proleptic Gregorian calendar conversions (Howard Hinnant's algorithms), so
// that no C library call with a time_t range or a time zone gets involved in
// the UTC side.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

Civil civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2), m, d};
}

bool is_leap(std::int64_t y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

unsigned days_in_month(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// 0001-01-01T00:00:00Z and 9999-12-31T23:59:59Z.
constexpr std::int64_t kMinSeconds = -62135596800LL;
constexpr std::int64_t kMaxSeconds = 253402300799LL;

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// A cursor over the text being parsed; every reader either consumes what it
// reads or fails without moving.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}

  bool done() const { return pos_ == text_.size(); }
  char peek() const { return done() ? '\0' : text_[pos_]; }
  bool take(char c) {
    if (peek() != c) return false;
    ++pos_;
    return true;
  }
  // Exactly n digits.
  bool digits(int n, int& value) {
    if (text_.size() - pos_ < static_cast<std::size_t>(n)) return false;
    int v = 0;
    for (int i = 0; i < n; ++i) {
      const char c = text_[pos_ + i];
      if (!is_digit(c)) return false;
      v = v * 10 + (c - '0');
    }
    pos_ += n;
    value = v;
    return true;
  }
  // One or more digits read as the fraction of a unit.
  bool fraction(double& value) {
    const std::size_t start = pos_;
    double scale = 0.1;
    double v = 0;
    while (is_digit(peek())) {
      v += (text_[pos_] - '0') * scale;
      scale /= 10;
      ++pos_;
    }
    value = v;
    return pos_ > start;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// HH[:MM[:SS[.fff]]] or HH[MM[SS[.fff]]]; the fraction only after seconds.
bool parse_clock(Cursor& in, int& hour, int& minute, int& second, double& fraction, bool allow_fraction) {
  minute = second = 0;
  fraction = 0;
  if (!in.digits(2, hour)) return false;
  const bool extended = in.take(':');
  // Hours alone ("T08", "+05") are as bounded as hours with minutes.
  if (!in.digits(2, minute)) return !extended && hour <= 23;
  if (extended ? in.take(':') : is_digit(in.peek())) {
    if (!in.digits(2, second)) return false;
    if (allow_fraction && (in.take('.') || in.take(','))) {
      if (!in.fraction(fraction)) return false;
    }
  }
  return hour <= 23 && minute <= 59 && second <= 59;
}

struct Parsed {
  std::int64_t year = 0;
  unsigned month = 0;
  unsigned day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
  double fraction = 0;
  bool has_offset = false;
  int offset_seconds = 0;  // east of UTC positive
  double offset_fraction = 0;
};

bool parse_text(std::string_view text, Parsed& out) {
  Cursor in(text);
  int y = 0, m = 0, d = 0;
  if (!in.digits(4, y)) return false;
  if (in.take('-')) {
    if (!in.digits(2, m) || !in.take('-') || !in.digits(2, d)) return false;
  } else if (!in.digits(2, m) || !in.digits(2, d)) {
    return false;
  }
  if (y < 1 || m < 1 || m > 12 || d < 1 || static_cast<unsigned>(d) > days_in_month(y, m)) return false;
  out.year = y;
  out.month = static_cast<unsigned>(m);
  out.day = static_cast<unsigned>(d);
  if (in.done()) return true;

  if (!(in.take('T') || in.take('t') || in.take(' '))) return false;
  if (!parse_clock(in, out.hour, out.minute, out.second, out.fraction, true)) return false;
  if (in.done()) return true;

  const char sign = in.peek();
  if (sign != '+' && sign != '-') return false;
  in.take(sign);
  int oh = 0, om = 0, os = 0;
  double of = 0;
  if (!parse_clock(in, oh, om, os, of, true)) return false;
  if (!in.done()) return false;
  const int magnitude = oh * 3600 + om * 60 + os;
  out.has_offset = true;
  out.offset_seconds = sign == '-' ? -magnitude : magnitude;
  out.offset_fraction = sign == '-' ? -of : of;
  return true;
}

// Seconds since the epoch of a wall-clock time in this computer's zone.
bool local_to_epoch(const Parsed& p, double& result) {
  std::tm tm{};
  tm.tm_year = static_cast<int>(p.year - 1900);
  tm.tm_mon = static_cast<int>(p.month) - 1;
  tm.tm_mday = static_cast<int>(p.day);
  tm.tm_hour = p.hour;
  tm.tm_min = p.minute;
  tm.tm_sec = p.second;
  tm.tm_isdst = -1;
  const std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1)) {
    // Also the valid second before the epoch: a real failure is one that does
    // not convert back to the normalised fields.
    std::tm back{};
#ifdef _WIN32
    if (localtime_s(&back, &t) != 0) return false;
#else
    if (localtime_r(&t, &back) == nullptr) return false;
#endif
    if (back.tm_year != tm.tm_year || back.tm_mon != tm.tm_mon || back.tm_mday != tm.tm_mday ||
        back.tm_hour != tm.tm_hour || back.tm_min != tm.tm_min || back.tm_sec != tm.tm_sec) {
      return false;
    }
  }
  result = static_cast<double>(t) + p.fraction;
  return true;
}

}  // namespace

std::string utc_iso(double instant) {
  if (!std::isfinite(instant)) throw std::out_of_range("utc_iso: instant is not finite");
  double whole = 0;
  const double frac = std::modf(instant, &whole);
  // Round to the microsecond half to even, carrying into the seconds.
  double micro = std::nearbyint(frac * 1e6);
  if (whole < static_cast<double>(kMinSeconds) - 1 || whole > static_cast<double>(kMaxSeconds) + 1) {
    throw std::out_of_range("utc_iso: instant outside the years 1 to 9999");
  }
  std::int64_t secs = static_cast<std::int64_t>(whole);
  std::int64_t us = static_cast<std::int64_t>(micro);
  if (us >= 1000000) {
    us -= 1000000;
    ++secs;
  } else if (us < 0) {
    us += 1000000;
    --secs;
  }
  if (secs < kMinSeconds || secs > kMaxSeconds) throw std::out_of_range("utc_iso: instant outside the years 1 to 9999");

  std::int64_t days = secs / 86400;
  std::int64_t rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  const Civil c = civil_from_days(days);
  char buf[40];
  const int h = static_cast<int>(rem / 3600), mi = static_cast<int>(rem % 3600 / 60), s = static_cast<int>(rem % 60);
  if (us != 0) {
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.%06dZ", static_cast<int>(c.year), c.month, c.day, h,
                  mi, s, static_cast<int>(us));
  } else {
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(c.year), c.month, c.day, h, mi,
                  s);
  }
  return buf;
}

std::string utc_iso(const Clock& clock) {
  return utc_iso(clock.now());
}

double parse_iso(const std::optional<std::string>& text, std::optional<double> fallback, const Clock& clock) {
  const auto fail = [&] { return fallback ? *fallback : clock.now(); };
  if (!text) return fail();
  std::string_view view(*text);
  while (!view.empty() && is_space(view.front())) view.remove_prefix(1);
  while (!view.empty() && is_space(view.back())) view.remove_suffix(1);
  if (view.empty()) return fail();

  std::string normalised;
  normalised.reserve(view.size() + 8);
  for (const char c : view) {
    if (c == 'Z') {
      normalised += "+00:00";
    } else {
      normalised += c;
    }
  }

  Parsed p;
  if (!parse_text(normalised, p)) return fail();
  if (!p.has_offset) {
    double local = 0;
    if (!local_to_epoch(p, local)) return fail();
    return local;
  }
  const std::int64_t days = days_from_civil(p.year, p.month, p.day);
  const double wall = static_cast<double>(days * 86400 + p.hour * 3600 + p.minute * 60 + p.second);
  return wall - p.offset_seconds - p.offset_fraction + p.fraction;
}

}  // namespace orvo
