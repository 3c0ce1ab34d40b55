#pragma once

// Minimal clients for the simulator's own tests: one HTTP exchange per call
// (plain or TLS, with a time-out) and a WebSocket client whose reads wait for
// at most a given time. Built on Boost.Beast (in sim_client*.cpp, one file
// per protocol and stream type so that they compile in parallel),
// independent of the product.

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvo_leave_back_support/json.h"

namespace simtest {

using orvo::Json;
using namespace std::chrono_literals;

struct Target {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
  bool tls = false;
  std::string ca_file;  // TLS: the certificate to trust
};

struct HttpResult {
  int status = 0;  // 0: no answer
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string error;                           // transport failure, "" if none
  double seconds = 0;                          // how long the exchange took

  Json json() const {
    Json j = Json::parse(body, nullptr, false);
    return j.is_discarded() ? Json(nullptr) : j;
  }
};

// One request on its own connection ("Connection: close").
HttpResult http_call(const Target& t, const std::string& method, const std::string& target,
                     const std::optional<std::string>& body = std::nullopt,
                     const std::map<std::string, std::string>& headers = {}, std::chrono::milliseconds timeout = 10s);

inline HttpResult get(const Target& t, const std::string& target, const std::map<std::string, std::string>& h = {},
                      std::chrono::milliseconds timeout = 10s) {
  return http_call(t, "GET", target, std::nullopt, h, timeout);
}

inline HttpResult post(const Target& t, const std::string& target, const Json& body,
                       const std::map<std::string, std::string>& h = {}, std::chrono::milliseconds timeout = 10s) {
  return http_call(t, "POST", target, body.dump(), h, timeout);
}

// A WebSocket client. All operations run on the caller's thread; reads wait
// for at most the time given and leave the connection open on a time-out.
class WsClient {
 public:
  explicit WsClient(Target t);
  ~WsClient();

  // Handshake; on refusal `status` and `body` hold the HTTP answer (status 200
  // and an empty body when none came).
  bool connect(const std::string& path, const std::map<std::string, std::string>& headers = {},
               std::chrono::milliseconds timeout = 10s);
  // The next text message, or nothing after the time-out or when closed.
  std::optional<std::string> next(std::chrono::milliseconds timeout = 5s);
  std::optional<Json> next_json(std::chrono::milliseconds timeout = 5s);  // null when not JSON
  // The next message of this type, skipping others.
  std::optional<Json> next_of_type(const std::string& type, std::chrono::milliseconds timeout = 5s);
  bool send(const std::string& text, std::chrono::milliseconds timeout = 5s);
  bool send_json(const Json& j) { return send(j.dump()); }
  bool ping(const std::string& payload, std::chrono::milliseconds timeout = 5s);
  // Runs the connection for a while (pongs and messages arrive meanwhile).
  void pump(std::chrono::milliseconds d);
  bool wait_closed(std::chrono::milliseconds timeout = 5s);
  int close_code();
  std::string close_reason();
  void close(std::chrono::milliseconds timeout = 3s);

  int status = 0;
  std::string body;
  std::string error;
  bool closed = false;
  bool closed_by_frame = false;  // the server sent a close frame
  std::vector<std::string> pongs;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace simtest
