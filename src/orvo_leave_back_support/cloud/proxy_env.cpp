#include "orvo_leave_back_support/cloud/proxy_env.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

#include "orvo_leave_back_support/config/base64.h"
#include "orvo_leave_back_support/text.h"

namespace orvo {

namespace {

std::string strip_brackets(std::string host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

const char* first_set(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return nullptr;
}

}  // namespace

std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned long port = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<unsigned long>(c - '0');
  }
  if (port == 0 || port > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

bool no_proxy_matches(const std::string& list, const std::string& host) {
  const std::string wanted = text::lower(strip_brackets(host));
  std::size_t start = 0;
  while (start <= list.size()) {
    const std::size_t comma = std::min(list.find(',', start), list.size());
    std::string entry = text::lower(text::trim(std::string_view(list).substr(start, comma - start), " \t"));
    start = comma + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    // An entry may carry a port ("localhost:8080") or brackets ("[::1]"); only the host counts.
    if (entry.front() == '[') {
      entry = entry.substr(1, entry.find(']') == std::string::npos ? std::string::npos : entry.find(']') - 1);
    } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
      entry = entry.substr(0, entry.find(':'));
    }
    if (!entry.empty() && entry.front() == '.') entry.erase(0, 1);
    if (entry.empty()) continue;
    if (wanted == entry) return true;
    if (wanted.size() > entry.size() && wanted.compare(wanted.size() - entry.size(), entry.size(), entry) == 0 &&
        wanted[wanted.size() - entry.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

ProxyTarget parse_proxy_url(const std::string& url) {
  std::string_view rest = url;
  if (const auto scheme_end = rest.find("://"); scheme_end != std::string_view::npos) {
    const std::string scheme = text::lower(std::string(rest.substr(0, scheme_end)));
    if (scheme != "http") throw std::runtime_error("Proxy scheme not supported: " + scheme);
    rest.remove_prefix(scheme_end + 3);
  }
  rest = rest.substr(0, rest.find_first_of("/?#"));
  ProxyTarget target;
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = rest.substr(0, at);
    const auto colon = userinfo.find(':');
    const std::string user = percent_decoded(userinfo.substr(0, colon));
    const std::string password = colon == std::string_view::npos ? "" : percent_decoded(userinfo.substr(colon + 1));
    target.authorization = "Basic " + base64_encode(user + ":" + password);
    rest.remove_prefix(at + 1);
  }
  std::string_view port_text;
  if (!rest.empty() && rest.front() == '[') {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) throw std::runtime_error("Invalid proxy address: " + url);
    target.host = std::string(rest.substr(1, close - 1));
    rest.remove_prefix(close + 1);
    if (!rest.empty() && rest.front() == ':') port_text = rest.substr(1);
  } else {
    const auto colon = rest.rfind(':');
    target.host = std::string(rest.substr(0, colon));
    if (colon != std::string_view::npos) port_text = rest.substr(colon + 1);
  }
  if (target.host.empty()) throw std::runtime_error("Invalid proxy address: " + url);
  if (!port_text.empty()) {
    const auto port = parse_port(port_text);
    if (!port) throw std::runtime_error("Invalid proxy port: " + url);
    target.port = *port;
  }
  return target;
}

std::optional<ProxyTarget> proxy_from_environment(bool secure, const std::string& host) {
  if (const char* exempt = first_set({"no_proxy", "NO_PROXY"}); exempt && no_proxy_matches(exempt, host)) {
    return std::nullopt;
  }
  const char* proxy = secure ? first_set({"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
                             : first_set({"http_proxy", "all_proxy", "ALL_PROXY"});
  if (proxy == nullptr) return std::nullopt;
  return parse_proxy_url(proxy);
}

}  // namespace orvo
