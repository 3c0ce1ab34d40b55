#pragma once

#include <functional>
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

  // Called at most once, on some other thread, when the opener gave up only
  // after open had returned (on Linux: xdg-open found no browser at all).
  using LateFailure = std::function<void(const std::string& error)>;
  // open, and `late_failure` for that later failure; a browser that can only
  // fail at once ignores it.
  virtual BrowserOpen open_reporting(const std::string& url, LateFailure late_failure) {
    (void)late_failure;
    return open(url);
  }
};

std::shared_ptr<Browser> system_browser();

}  // namespace orvo::platform
