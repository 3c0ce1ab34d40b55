#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "orvo_leave_back_support/cloud/json_request.h"

namespace orvo::test {

// A scripted JSON request operation. Handlers are chosen by the longest
// prefix of the request's path and query (the URL without the origin); a
// request nothing answers fails like a lost connection.
class FakeCloud {
 public:
  struct Call {
    std::string url;
    std::string path;  // without the origin, query included
    std::string method;
    std::optional<Json> body;
    HttpHeaders headers;
    double timeout = 0;
  };
  using Handler = std::function<Json(const Call&)>;

  explicit FakeCloud(std::string origin) : origin_(std::move(origin)) {}

  void on(const std::string& path_prefix, Handler handler) {
    std::lock_guard lock(mutex_);
    handlers_[path_prefix] = std::move(handler);
  }
  void reply(const std::string& path_prefix, Json answer) {
    on(path_prefix, [answer](const Call&) { return answer; });
  }
  void fail(const std::string& path_prefix, int status, Json data, const std::string& message) {
    on(path_prefix, [=](const Call&) -> Json { throw HttpResponseError(status, data, message); });
  }
  void fail_plain(const std::string& path_prefix, const std::string& message) {
    on(path_prefix, [=](const Call&) -> Json { throw std::runtime_error(message); });
  }

  JsonRequest request() {
    return [this](const std::string& url, const std::string& method, const std::optional<Json>& body,
                  const HttpHeaders& headers, double timeout) -> Json {
      Call call{url, url.rfind(origin_, 0) == 0 ? url.substr(origin_.size()) : url, method, body, headers, timeout};
      Handler handler;
      {
        std::lock_guard lock(mutex_);
        calls_.push_back(call);
        std::size_t best = 0;
        for (const auto& [prefix, h] : handlers_) {
          if (call.path.rfind(prefix, 0) == 0 && prefix.size() >= best) {
            best = prefix.size();
            handler = h;
          }
        }
      }
      if (!handler) throw std::runtime_error("Cannot connect to Cloudflare: connection refused");
      return handler(call);
    };
  }

  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<Call> calls_to(const std::string& path_prefix) const {
    std::vector<Call> out;
    for (const Call& c : calls()) {
      if (c.path.rfind(path_prefix, 0) == 0) out.push_back(c);
    }
    return out;
  }
  void clear_calls() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }

 private:
  std::string origin_;
  mutable std::mutex mutex_;
  std::map<std::string, Handler> handlers_;
  std::vector<Call> calls_;
};

}  // namespace orvo::test
