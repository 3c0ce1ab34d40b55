#include "orvo_v2_local/safety_helpers.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "orvo_v2_local/iso_time.h"

namespace orvo::safety {

std::string id8(std::string_view id) {
  // Characters, not bytes: a cut inside a UTF-8 sequence would put invalid
  // text into the log.
  std::size_t end = 0;
  for (int chars = 0; end < id.size() && chars < 8; ++chars) {
    ++end;
    while (end < id.size() && (static_cast<unsigned char>(id[end]) & 0xC0) == 0x80) ++end;
  }
  return std::string(id.substr(0, end));
}

std::string json_text(const Json& object, const char* key) {
  if (!object.is_object()) return {};
  const auto it = object.find(key);
  if (it == object.end()) return {};
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number() || it->is_boolean()) return it->dump();
  return {};
}

bool is_present(const Json& value) {
  if (value.is_null()) return false;
  if (value.is_number()) return value.get<double>() != 0;
  if (value.is_string()) return !trim(value.get<std::string>()).empty();
  return !value.empty();
}

std::string present_text(const Json& payload, const char* key) {
  if (!payload.is_object()) return {};
  const auto it = payload.find(key);
  if (it == payload.end() || !is_present(*it)) return {};
  return trim(json_text(payload, key));
}

bool json_true(const Json& object, const char* key) {
  if (!object.is_object()) return false;
  const auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

void require_ok(const Json& answer) {
  if (json_true(answer, "ok")) return;
  const std::string message = json_text(answer, "message");
  throw std::runtime_error(message.empty() ? "Request failed." : message);
}

Json parse_object(const std::optional<std::string>& text) {
  if (!text || text->empty()) return Json::object();
  Json parsed = Json::parse(*text, nullptr, false);
  return parsed.is_object() ? parsed : Json::object();
}

long long remaining_seconds(double deadline_epoch, double now) {
  if (deadline_epoch == 0) return 0;
  const double left = std::floor(deadline_epoch - now + 0.999);
  if (!(left > 0)) return 0;
  if (left > double(std::numeric_limits<long long>::max() / 2)) return std::numeric_limits<long long>::max() / 2;
  return static_cast<long long>(left);
}

bool iso_writable(double instant) {
  try {
    (void)utc_iso(instant);
    return true;
  } catch (const std::out_of_range&) {
    return false;
  }
}

bool is_safety_active(const TimerRecord& timer) {
  return orvo::is_safety_state(timer.state) || timer.final_armed;
}

double seconds_since(double earlier, double now) {
  return now < earlier ? std::numeric_limits<double>::infinity() : now - earlier;
}

std::string percent_encode(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : text) {
    if (std::isalnum(c) || c == '_' || c == '.' || c == '-' || c == '~' || c == '/') {
      out += char(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
  return out;
}

std::optional<long long> whole_seconds(const Json& value) {
  if (value.is_number_integer()) return value.get<long long>();
  if (value.is_number_float()) {
    const double d = value.get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    // Beyond any clamp the callers apply; keeps the cast defined.
    return static_cast<long long>(std::clamp(std::trunc(d), -1e15, 1e15));
  }
  if (value.is_string()) return text::parse_whole_number(value.get<std::string>());
  return std::nullopt;
}

}  // namespace orvo::safety
