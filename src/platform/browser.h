#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace orvo::platform {

// True for the only URLs we hand to the browser: absolute http or https URLs
// with a host, written in printable ASCII without blanks, quotes or the other
// characters a URL never holds unescaped. URLs come from the cloud too, and a
// "file:" URL, a program path or text that breaks out of the browser's command
// line must not start anything.
bool is_browser_url(std::string_view url);

struct BrowserOpen {
  bool opened = false;
  std::string error;  // why not, when not opened
};

class Browser {
 public:
  virtual ~Browser() = default;
  // Opens the URL in the user's default browser without waiting for it. A URL
  // that is_browser_url refuses is not opened.
  virtual BrowserOpen open(const std::string& url) = 0;
};

std::shared_ptr<Browser> system_browser();

}  // namespace orvo::platform
