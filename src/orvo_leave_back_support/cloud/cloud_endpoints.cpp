#include "orvo_leave_back_support/cloud/cloud_endpoints.h"

#include <stdexcept>

namespace orvo {

std::string url_encode(std::string_view text) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                            (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' || byte == '~';
    if (unreserved) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(HEX[byte >> 4]);
      out.push_back(HEX[byte & 0x0F]);
    }
  }
  return out;
}

std::string Endpoint::url(std::string_view origin, const UrlQuery& query) const {
  if (path == nullptr) throw std::logic_error("this endpoint's URL is the one stored at pairing");
  std::string result(origin);
  while (!result.empty() && result.back() == '/') result.pop_back();
  result.append(path);
  char separator = '?';
  for (const auto& [name, value] : query) {
    result.push_back(separator);
    result.append(url_encode(name));
    result.push_back('=');
    result.append(url_encode(value));
    separator = '&';
  }
  return result;
}

Json request_endpoint(const JsonRequest& request, const Endpoint& endpoint, const std::string& url,
                      const std::optional<Json>& body, const HttpHeaders& headers) {
  return request(url, endpoint.method, body, headers, endpoint.timeout_seconds);
}

}  // namespace orvo
