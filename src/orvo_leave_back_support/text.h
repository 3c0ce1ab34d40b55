#pragma once

// Small text helpers shared by the core: one trim, one case mapping and one
// whole-number reader, so that every part reads a value the same way.

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvo::text {

// What trimming removes unless told otherwise: the white space of C's
// isspace in the "C" locale.
inline constexpr std::string_view BLANKS = " \t\r\n\v\f";

constexpr std::string_view trim_view(std::string_view text, std::string_view blanks = BLANKS) {
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

inline std::string trim(std::string_view text, std::string_view blanks = BLANKS) {
  return std::string(trim_view(text, blanks));
}

// ASCII letters only; every other byte (UTF-8 included) stays as it is.
inline std::string upper(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return char(std::toupper(c)); });
  return out;
}

inline std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return out;
}

// A whole number written in decimal: blanks around it, one optional sign,
// then digits and nothing else. nullopt for anything else and for a value
// outside the 64-bit range.
inline std::optional<std::int64_t> parse_whole_number(std::string_view text) {
  text = trim_view(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // from_chars would take a second sign ("+-5") and a leading "-" itself.
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  std::uint64_t magnitude = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(INT64_MAX);
  if (magnitude > kMax + (negative ? 1 : 0)) return std::nullopt;
  if (!negative) return static_cast<std::int64_t>(magnitude);
  return magnitude == kMax + 1 ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
}

}  // namespace orvo::text
