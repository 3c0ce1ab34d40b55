#include "orvo_leave_back_support/cloud/version_check.h"

#include <algorithm>
#include <cctype>

#include "orvo_leave_back_support/cloud/cloud_endpoints.h"
#include "orvo_leave_back_support/text.h"
#include "platform/browser.h"

namespace orvo {
namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

std::string_view trim(std::string_view text) {
  constexpr std::string_view blanks = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// A field as text: strings as they are and numbers as JSON writes them (a
// cloud that sends 2.2 unquoted still names a version); anything else is empty.
std::string field_text(const Json& object, const char* field) {
  if (!object.is_object()) return {};
  const auto it = object.find(field);
  if (it == object.end()) return {};
  if (it->is_string()) return std::string(trim(it->get_ref<const std::string&>()));
  if (it->is_number()) return it->dump();
  return {};
}

bool flag_true(const Json& object, const char* field) {
  if (!object.is_object()) return false;
  const auto it = object.find(field);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

// Compares two numbers written as digits without leading zeros.
int compare_numbers(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

// A URI reference split as RFC 3986, appendix B, splits it; each optional
// component remembers whether it was there at all ("?" alone is an empty query).
struct UriParts {
  std::optional<std::string> scheme, authority, query, fragment;
  std::string path;
};

UriParts split_uri(std::string_view text) {
  UriParts parts;
  const auto scheme_end = text.find_first_of(":/?#");
  if (scheme_end != std::string_view::npos && scheme_end > 0 && text[scheme_end] == ':') {
    parts.scheme = std::string(text.substr(0, scheme_end));
    text.remove_prefix(scheme_end + 1);
  }
  if (text.substr(0, 2) == "//") {
    text.remove_prefix(2);
    const auto end = text.find_first_of("/?#");
    parts.authority = std::string(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end);
  }
  const auto path_end = text.find_first_of("?#");
  parts.path = std::string(text.substr(0, path_end));
  text.remove_prefix(path_end == std::string_view::npos ? text.size() : path_end);
  if (!text.empty() && text.front() == '?') {
    const auto end = text.find('#');
    parts.query = std::string(text.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end);
  }
  if (!text.empty() && text.front() == '#') parts.fragment = std::string(text.substr(1));
  return parts;
}

// RFC 3986, section 5.2.4.
std::string remove_dot_segments(std::string_view input) {
  std::string output;
  while (!input.empty()) {
    if (input.substr(0, 3) == "../") {
      input.remove_prefix(3);
    } else if (input.substr(0, 2) == "./") {
      input.remove_prefix(2);
    } else if (input.substr(0, 3) == "/./") {
      input.remove_prefix(2);
    } else if (input == "/.") {
      input = "/";
    } else if (input.substr(0, 4) == "/../" || input == "/..") {
      if (input == "/..") {
        input = "/";
      } else {
        input.remove_prefix(3);
      }
      const auto last = output.rfind('/');
      output.erase(last == std::string::npos ? 0 : last);
    } else if (input == "." || input == "..") {
      input = {};
    } else {
      const auto next = input.find('/', input.front() == '/' ? 1 : 0);
      const auto segment = input.substr(0, next);
      output.append(segment);
      input.remove_prefix(segment.size());
    }
  }
  return output;
}

// RFC 3986, section 5.2.3.
std::string merge_paths(const UriParts& base, const std::string& reference_path) {
  if (base.authority && base.path.empty()) return "/" + reference_path;
  const auto last = base.path.rfind('/');
  return (last == std::string::npos ? std::string() : base.path.substr(0, last + 1)) + reference_path;
}

// RFC 3986, section 5.3.
std::string recompose(const UriParts& parts) {
  std::string out;
  if (parts.scheme) out += *parts.scheme + ":";
  if (parts.authority) out += "//" + *parts.authority;
  out += parts.path;
  if (parts.query) out += "?" + *parts.query;
  if (parts.fragment) out += "#" + *parts.fragment;
  return out;
}

// What the log shows of an address the cloud sent: enough to recognise it.
std::string for_log(std::string_view url) {
  constexpr std::size_t shown = 200;
  std::string out;
  for (const char c : url.substr(0, shown)) {
    const auto byte = static_cast<unsigned char>(c);
    out.push_back(byte < 0x20 || byte == 0x7F ? '?' : c);
  }
  if (url.size() > shown) out += "...";
  return out;
}

}  // namespace

std::vector<std::string> version_parts(std::string_view text) {
  const auto start = std::find_if(text.begin(), text.end(), is_digit);
  if (start == text.end()) return {"0"};
  std::vector<std::string> parts;
  auto it = start;
  while (true) {
    const auto number_end = std::find_if_not(it, text.end(), is_digit);
    auto first_significant = std::find_if(it, number_end, [](char c) { return c != '0'; });
    parts.emplace_back(first_significant == number_end ? std::string("0") : std::string(first_significant, number_end));
    // Another group only when a full stop is followed by a digit.
    if (number_end == text.end() || *number_end != '.' || number_end + 1 == text.end() || !is_digit(number_end[1])) {
      break;
    }
    it = number_end + 1;
  }
  return parts;
}

bool version_is_older(std::string_view current, std::string_view required) {
  const auto a = version_parts(current);
  const auto b = version_parts(required);
  const std::string zero = "0";
  for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    const int order = compare_numbers(i < a.size() ? a[i] : zero, i < b.size() ? b[i] : zero);
    if (order != 0) return order < 0;
  }
  return false;
}

Json application_version_info(const JsonRequest& request, std::string_view origin, std::string_view current) {
  const Endpoint& endpoint = endpoints::APPLICATION_VERSION;
  return request_endpoint(request, endpoint, endpoint.url(origin, {{endpoints::QUERY_CURRENT, std::string(current)}}));
}

std::string trimmed_text(const Json& object, const char* field) {
  return field_text(object, field);
}

VersionVerdict judge_version_answer(const Json& answer, std::string_view current) {
  VersionVerdict verdict;
  const std::string minimum = field_text(answer, "minimumVersion");
  const std::string latest = field_text(answer, "latestVersion");
  // A service that names only its latest version lets nothing older work.
  verdict.minimum = !minimum.empty() ? minimum : latest;
  verdict.latest = !latest.empty() ? latest : verdict.minimum;
  verdict.blocked =
      flag_true(answer, "updateRequired") || (!verdict.minimum.empty() && version_is_older(current, verdict.minimum));
  return verdict;
}

std::optional<Json> hello_update_info(const Json& hello, std::string_view current) {
  const std::string minimum_field = field_text(hello, "minimumApplicationVersion");
  const std::string latest_field = field_text(hello, "latestApplicationVersion");
  const std::string minimum = !minimum_field.empty() ? minimum_field : latest_field;
  if (minimum.empty() || !version_is_older(current, minimum)) return std::nullopt;
  Json info = Json::object();
  info["updateRequired"] = true;
  info["currentVersion"] = std::string(current);
  info["minimumVersion"] = minimum;
  info["latestVersion"] = !latest_field.empty() ? latest_field : minimum;
  info["downloadUrl"] = endpoints::DEFAULT_DOWNLOAD_PATH;
  return info;
}

void run_version_check_loop(const VersionCheckLoop& loop) {
  while (!loop.stopped()) {
    try {
      const Json answer = application_version_info(loop.json_request, loop.origin);
      const VersionVerdict verdict = judge_version_answer(answer);
      if (verdict.blocked) {
        loop.log(std::string("Application update required: installed v") + APP_VERSION + ", latest v" + verdict.latest +
                 ".");
        loop.update_state(answer);
        loop.stop();
        try {
          loop.close_session();
        } catch (...) {
          // The session ends with the stop either way.
        }
        return;
      }
    } catch (const std::exception& error) {
      loop.log(std::string("Version check unavailable; retrying later: ") + error.what());
    } catch (...) {
      loop.log("Version check unavailable; retrying later: Request failed.");
    }
    if (loop.wait_for_stop(loop.interval_seconds)) return;
  }
}

UpdateVersions update_versions(const Json& info) {
  UpdateVersions versions;
  const std::string latest = field_text(info, "latestVersion");
  const std::string minimum = field_text(info, "minimumVersion");
  versions.latest = !latest.empty() ? latest : !minimum.empty() ? minimum : "latest";
  versions.minimum = !minimum.empty() ? minimum : versions.latest;
  return versions;
}

std::string resolve_uri_reference(std::string_view base_text, std::string_view reference_text) {
  const UriParts base = split_uri(base_text);
  const UriParts reference = split_uri(reference_text);
  UriParts target;
  if (reference.scheme) {
    target = reference;
    target.path = remove_dot_segments(reference.path);
  } else {
    target.scheme = base.scheme;
    if (reference.authority) {
      target.authority = reference.authority;
      target.path = remove_dot_segments(reference.path);
      target.query = reference.query;
    } else {
      target.authority = base.authority;
      if (reference.path.empty()) {
        target.path = base.path;
        target.query = reference.query ? reference.query : base.query;
      } else {
        target.path =
            remove_dot_segments(reference.path.front() == '/' ? reference.path : merge_paths(base, reference.path));
        target.query = reference.query;
      }
    }
    target.fragment = reference.fragment;
  }
  return recompose(target);
}

std::string default_download_url(std::string_view origin) {
  std::string base(origin);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + endpoints::DEFAULT_DOWNLOAD_PATH;
}

DownloadTarget resolve_download_url(const Json& info, std::string_view origin) {
  std::string reference;
  if (info.is_object()) {
    const auto it = info.find("downloadUrl");
    if (it != info.end() && it->is_string()) reference = std::string(trim(it->get_ref<const std::string&>()));
  }
  if (reference.empty()) reference = endpoints::DEFAULT_DOWNLOAD_PATH;

  std::string base(origin);
  while (!base.empty() && base.back() == '/') base.pop_back();
  const std::string resolved = resolve_uri_reference(base + "/", reference);

  DownloadTarget target;
  const auto scheme = split_uri(resolved).scheme;
  const std::string scheme_lower = scheme ? text::lower(*scheme) : std::string();
  if (scheme_lower != "http" && scheme_lower != "https") {
    target.refused_reason = "the download address " + for_log(resolved) + " is not an http or https address";
  } else if (!platform::is_browser_url(resolved)) {
    target.refused_reason = "the download address " + for_log(resolved) + " is not a usable web address";
  }
  target.url = target.refused_reason.empty() ? resolved : default_download_url(origin);
  return target;
}

}  // namespace orvo
