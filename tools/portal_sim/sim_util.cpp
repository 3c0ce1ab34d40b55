#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <random>
#include <regex>

#include "sim_internal.h"

namespace orvo::sim {

std::string utc_iso(double epoch) {
  double whole = std::floor(epoch);
  auto secs = static_cast<std::time_t>(whole);
  long micros = std::lround((epoch - whole) * 1e6);
  if (micros >= 1000000) {
    secs += 1;
    micros -= 1000000;
  }
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (micros != 0) {
    char frac[32];
    std::snprintf(frac, sizeof frac, ".%06ld", micros);
    out += frac;
  }
  return out + "Z";
}

std::optional<double> parse_iso(const std::string& text) {
  static const std::regex re(
      R"(^\s*(\d{4})-(\d{2})-(\d{2})[T ](\d{2}):(\d{2})(?::(\d{2})(?:\.(\d{1,9}))?)?\s*(Z|z|[+-]\d{2}:?\d{2})?\s*$)");
  std::smatch m;
  if (!std::regex_match(text, m, re)) return std::nullopt;
  std::tm tm{};
  tm.tm_year = std::stoi(m[1]) - 1900;
  tm.tm_mon = std::stoi(m[2]) - 1;
  tm.tm_mday = std::stoi(m[3]);
  tm.tm_hour = std::stoi(m[4]);
  tm.tm_min = std::stoi(m[5]);
  tm.tm_sec = m[6].matched ? std::stoi(m[6]) : 0;
  if (tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 ||
      tm.tm_sec > 60)
    return std::nullopt;
  double value = static_cast<double>(timegm(&tm));
  if (m[7].matched) {
    std::string frac = m[7];
    value += std::stod("0." + frac);
  }
  if (m[8].matched) {
    std::string off = m[8];
    if (off != "Z" && off != "z") {
      int sign = off[0] == '-' ? -1 : 1;
      std::string digits;
      for (char c : off.substr(1))
        if (std::isdigit(static_cast<unsigned char>(c))) digits += c;
      int hh = std::stoi(digits.substr(0, 2));
      int mm = std::stoi(digits.substr(2, 2));
      value -= sign * (hh * 3600 + mm * 60);
    }
  }
  return value;
}

std::string random_hex(std::size_t bytes) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes * 2);
  for (std::size_t i = 0; i < bytes; ++i) {
    auto b = static_cast<unsigned>(rng() & 0xff);
    out += digits[b >> 4];
    out += digits[b & 0xf];
  }
  return out;
}

std::string uuid4() {
  std::string h = random_hex(16);
  h[12] = '4';
  h[16] = "89ab"[std::stoi(h.substr(16, 1), nullptr, 16) & 3];
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20, 12);
}

std::string percent_decode(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else if (c == '+') {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::map<std::string, std::string> parse_query(const std::string& query) {
  std::map<std::string, std::string> out;
  std::size_t pos = 0;
  while (pos <= query.size()) {
    auto amp = query.find('&', pos);
    if (amp == std::string::npos) amp = query.size();
    std::string part = query.substr(pos, amp - pos);
    if (!part.empty()) {
      auto eq = part.find('=');
      if (eq == std::string::npos)
        out[percent_decode(part)] = "";
      else
        out[percent_decode(part.substr(0, eq))] = percent_decode(part.substr(eq + 1));
    }
    pos = amp + 1;
  }
  return out;
}

std::vector<int> version_parts(const std::string& text) {
  static const std::regex re(R"((\d+(?:\.\d+)*))");
  std::smatch m;
  if (!std::regex_search(text, m, re)) return {0};
  std::vector<int> parts;
  std::string run = m[1];
  std::size_t pos = 0;
  while (pos <= run.size()) {
    auto dot = run.find('.', pos);
    if (dot == std::string::npos) dot = run.size();
    try {
      parts.push_back(std::stoi(run.substr(pos, dot - pos)));
    } catch (...) {
      parts.push_back(0);
    }
    pos = dot + 1;
  }
  return parts;
}

bool version_is_older(const std::string& current, const std::string& required) {
  auto a = version_parts(current);
  auto b = version_parts(required);
  std::size_t n = std::max(a.size(), b.size());
  a.resize(n, 0);
  b.resize(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return a[i] < b[i];
  }
  return false;
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::string trim(const std::string& text) {
  auto b = text.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  auto e = text.find_last_not_of(" \t\r\n");
  return text.substr(b, e - b + 1);
}

std::string wire_dump(const Json& value) {
  return value.dump(-1, ' ', true, Json::error_handler_t::replace);
}

std::string fault_kind_name(FaultKind kind) {
  switch (kind) {
    case FaultKind::Real:
      return "real";
    case FaultKind::Json:
      return "json";
    case FaultKind::Raw:
      return "raw";
    case FaultKind::Malformed:
      return "malformed";
    case FaultKind::Drop:
      return "drop";
    case FaultKind::Truncated:
      return "truncated";
    case FaultKind::WsRefuse:
      return "ws_refuse";
    case FaultKind::WsClose:
      return "ws_close";
  }
  return "real";
}

std::optional<FaultKind> fault_kind_from_name(const std::string& name) {
  static const std::pair<const char*, FaultKind> table[] = {{"real", FaultKind::Real},
                                                            {"delay", FaultKind::Real},
                                                            {"json", FaultKind::Json},
                                                            {"status", FaultKind::Json},
                                                            {"raw", FaultKind::Raw},
                                                            {"malformed", FaultKind::Malformed},
                                                            {"drop", FaultKind::Drop},
                                                            {"truncated", FaultKind::Truncated},
                                                            {"ws_refuse", FaultKind::WsRefuse},
                                                            {"ws_close", FaultKind::WsClose}};
  std::string n = lower(name);
  for (auto& [k, v] : table)
    if (n == k) return v;
  return std::nullopt;
}

namespace {
// Header names compare without regard to case; the first one sent counts.
std::string header_value(const std::vector<std::pair<std::string, std::string>>& headers, const std::string& name) {
  std::string want = lower(name);
  for (auto& [k, v] : headers)
    if (lower(k) == want) return v;
  return "";
}
}  // namespace

std::string Incoming::header(const std::string& name) const {
  return header_value(headers, name);
}

std::string RecordedRequest::header(const std::string& name) const {
  return header_value(headers, name);
}

Json RecordedRequest::json() const {
  Json parsed = Json::parse(body, nullptr, false);
  if (parsed.is_discarded()) return nullptr;
  return parsed;
}

const char* to_string(BootstrapState state) {
  switch (state) {
    case BootstrapState::Pending:
      return "PENDING";
    case BootstrapState::Approved:
      return "APPROVED";
    case BootstrapState::Expired:
      return "EXPIRED";
    case BootstrapState::Denied:
      return "DENIED";
  }
  return "PENDING";
}

// --- Fault shorthands

Fault Fault::http_status(int status, Json body, int count) {
  Fault f;
  f.kind = FaultKind::Json;
  f.status = status;
  if (body.is_object() && body.empty())
    body = Json{{"ok", false}, {"message", "Simulated HTTP " + std::to_string(status)}};
  f.json = std::move(body);
  f.count = count;
  return f;
}

Fault Fault::raw(int status, std::string body, std::string content_type, int count) {
  Fault f;
  f.kind = FaultKind::Raw;
  f.status = status;
  f.body = std::move(body);
  f.content_type = std::move(content_type);
  f.count = count;
  return f;
}

Fault Fault::json_answer(Json body, int status, int count) {
  Fault f;
  f.kind = FaultKind::Json;
  f.status = status;
  f.json = std::move(body);
  f.count = count;
  return f;
}

Fault Fault::malformed(int count) {
  Fault f;
  f.kind = FaultKind::Malformed;
  f.status = 200;
  f.count = count;
  return f;
}

Fault Fault::drop(int count) {
  Fault f;
  f.kind = FaultKind::Drop;
  f.count = count;
  return f;
}

Fault Fault::truncated(int count) {
  Fault f;
  f.kind = FaultKind::Truncated;
  f.status = 200;
  f.count = count;
  return f;
}

Fault Fault::delay_ms(int ms, int count) {
  Fault f;
  f.kind = FaultKind::Real;
  f.delay = std::chrono::milliseconds(ms);
  f.count = count;
  return f;
}

Fault Fault::ws_refuse(int status, Json body, int count) {
  Fault f;
  f.kind = FaultKind::WsRefuse;
  f.status = status;
  f.json = std::move(body);
  f.count = count;
  return f;
}

Fault Fault::ws_close(std::uint16_t code, std::string reason, int count) {
  Fault f;
  f.kind = FaultKind::WsClose;
  f.ws_code = code;
  f.ws_reason = std::move(reason);
  f.count = count;
  return f;
}

Fault Fault::verify_confirm(int count) {
  Fault f = json_answer(Json{{"ok", true}, {"active", true}, {"sessionId", ""}}, 200, count);
  f.echo_session_id = true;
  return f;
}

Fault Fault::verify_deny(int count) {
  Fault f = json_answer(Json{{"ok", true}, {"active", false}, {"sessionId", ""}}, 200, count);
  f.echo_session_id = true;
  return f;
}

Fault Fault::verify_other_session(int count) {
  return json_answer(Json{{"ok", true}, {"active", true}, {"sessionId", "sess-other-" + random_hex(6)}}, 200, count);
}

}  // namespace orvo::sim
