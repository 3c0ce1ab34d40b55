#pragma once

// A WebSocket client's handlers that record what they saw, and a client run
// on a thread of its own, for the WebSocket client's tests on every platform.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "orvo_leave_back_support/cloud/websocket_client.h"

namespace orvo::test {

using namespace std::chrono_literals;

// What the handlers saw, in order, with a way to wait for it.
struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> events;  // "open", "message:{text}", "binary:{text}", "oversized:{n}", "pong", ...
  std::vector<std::string> errors;
  std::optional<std::pair<int, std::string>> closed;

  void add(std::string event) {
    std::lock_guard lock(mu);
    events.push_back(std::move(event));
    cv.notify_all();
  }
  bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, timeout, done);
  }
  bool saw(const std::string& prefix) {
    for (const auto& e : events)
      if (e.rfind(prefix, 0) == 0) return true;
    return false;
  }
  bool wait_event(const std::string& prefix) {
    return wait_for([&] { return saw(prefix); });
  }
  bool wait_closed() {
    return wait_for([&] { return closed.has_value(); }, 15s);
  }

  WebSocketHandlers handlers() {
    WebSocketHandlers h;
    h.on_open = [this] { add("open"); };
    h.on_message = [this](const std::string& text, bool binary) { add((binary ? "binary:" : "message:") + text); };
    h.on_oversized = [this](std::size_t bytes) { add("oversized:" + std::to_string(bytes)); };
    h.on_pong = [this] { add("pong"); };
    h.on_error = [this](const std::string& error) {
      std::lock_guard lock(mu);
      errors.push_back(error);
      cv.notify_all();
    };
    h.on_close = [this](int code, const std::string& reason) {
      std::lock_guard lock(mu);
      closed = std::make_pair(code, reason);
      cv.notify_all();
    };
    return h;
  }
  std::string first_error() {
    std::lock_guard lock(mu);
    return errors.empty() ? "" : errors.front();
  }
};

// A client running on a thread of its own, as the connection manager runs it.
struct Running {
  std::shared_ptr<WebSocketClient> client;
  std::thread thread;
  Running(std::string url, WebSocketOptions options, WebSocketHandlers handlers)
      : client(std::make_shared<WebSocketClient>(std::move(url), std::move(options), std::move(handlers))),
        thread([c = client] { c->run(); }) {}
  ~Running() {
    client->close();
    thread.join();
  }
};

}  // namespace orvo::test
