#include "orvo_leave_back_support/cloud/http_answer.h"

#include <cctype>
#include <stdexcept>

#include "orvo_leave_back_support/cloud/utf8_decode.h"
#include "orvo_leave_back_support/text.h"

namespace orvo {

namespace {

// HTTP's own white space (and the line ends curl hands over): a vertical tab
// or form feed is part of a value.
std::string_view trim(std::string_view text) {
  return text::trim_view(text, " \t\r\n");
}

// "HTTP/1.1 204 No Content", "HTTP/2 200": the three digits after the first
// space; 0 when they are not there.
int status_of_line(std::string_view line) {
  const auto space = line.find(' ');
  if (space == std::string_view::npos) return 0;
  std::string_view rest = line.substr(space + 1);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  if (rest.size() < 3) return 0;
  int status = 0;
  for (int i = 0; i < 3; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(rest[i]))) return 0;
    status = status * 10 + (rest[i] - '0');
  }
  if (rest.size() > 3 && rest[3] != ' ' && rest[3] != '\r' && rest[3] != '\n') return 0;
  return status;
}

// Counts the nesting of arrays and objects outside strings without parsing,
// so that a reply nested too deep is turned away before a value is built.
bool nests_too_deep(const std::string& text) {
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > MAX_JSON_DEPTH) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

std::string http_status_text(int status) {
  return "HTTP " + std::to_string(status);
}

// An error's text ends at its first NUL for everyone who reads it through
// what(); a NUL from the body would cut the message short, even to nothing.
std::string as_message(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == '\0') {
      out.append("\xEF\xBF\xBD");
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// A non-empty string "message" of an object, else the fallback.
std::string message_or(const Json& object, const std::string& fallback) {
  const auto it = object.find("message");
  if (it != object.end() && it->is_string()) {
    const auto& message = it->get_ref<const std::string&>();
    if (!message.empty()) return as_message(message);
  }
  return fallback;
}

}  // namespace

void HttpHeaderCollector::add_line(std::string_view line) {
  if (line.rfind("HTTP/", 0) == 0) {
    status_ = status_of_line(line);
    headers_.clear();
    return;
  }
  std::string_view content = line;
  while (!content.empty() && (content.back() == '\r' || content.back() == '\n')) content.remove_suffix(1);
  if (content.empty()) return;  // the blank line that ends a block
  if (content.front() == ' ' || content.front() == '\t') {
    // obsolete line folding: the line continues the previous field's value
    if (!headers_.empty()) {
      const std::string_view more = trim(content);
      if (!more.empty()) {
        std::string& value = headers_.back().second;
        if (!value.empty()) value.push_back(' ');
        value.append(more);
      }
    }
    return;
  }
  const auto colon = content.find(':');
  if (colon == std::string_view::npos || colon == 0) return;  // not a field; dropped
  headers_.emplace_back(std::string(trim(content.substr(0, colon))), std::string(trim(content.substr(colon + 1))));
}

std::optional<Json> parse_json_text(const std::string& text) {
  if (nests_too_deep(text)) return std::nullopt;
  try {
    Json parsed = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded()) return std::nullopt;
    return parsed;
  } catch (const Json::exception&) {
    // number overflow and the like, should a version report them by throwing
    return std::nullopt;
  }
}

Json interpret_answer(const HttpAnswer& answer) {
  const std::string text = decode_utf8_lossy(answer.body);
  const bool success = answer.status >= 200 && answer.status <= 299;

  if (success) {
    std::optional<Json> parsed = parse_json_text(text.empty() ? std::string("{}") : text);
    if (!parsed || !parsed->is_object()) throw std::runtime_error(INVALID_RESPONSE_MESSAGE);
    const auto ok = parsed->find("ok");
    if (ok == parsed->end() || !ok->is_boolean() || !ok->get<bool>()) {
      throw std::runtime_error(message_or(*parsed, REQUEST_FAILED_MESSAGE));
    }
    return std::move(*parsed);
  }

  if (trim(text).empty()) throw HttpResponseError(answer.status, Json::object(), http_status_text(answer.status));
  std::optional<Json> parsed = parse_json_text(text);
  if (!parsed) throw HttpResponseError(answer.status, Json::object(), as_message(text));
  if (!parsed->is_object()) {
    throw std::runtime_error("Cloudflare returned an invalid response (" + http_status_text(answer.status) + ").");
  }
  std::string message = message_or(*parsed, http_status_text(answer.status));
  throw HttpResponseError(answer.status, std::move(*parsed), message);
}

}  // namespace orvo
