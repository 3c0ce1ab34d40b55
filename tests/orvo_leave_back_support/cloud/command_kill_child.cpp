// The child of the command kill test: takes cloud commands through the real
// command handling and the real safety controller on one journal and one
// config.json, as fast as it can, acknowledging to the simulator over HTTP,
// and says on standard output what it reached. The parent kills it with
// SIGKILL at random moments.
//
// Standard input, one line each:
//   setup JOURNAL_FILE CONFIG_FILE ORIGIN DEVICE_ID TOKEN
//   redeliver N        (any number: commands the cloud delivers again first)
//   run START          (then new commands START, START+1, ... for ever)
// Command N is "c-N" with the action "a-N": a Leave for even N, a Back for odd.
// Standard output: "ready", then per delivery "arrive N US", "exec N US ok" (or
// "refused") once the safety controller returned, "sent N US" when the acknowledgement leaves
// (it is stored by then) and "done N US"; US is a steady clock in
// microseconds.

#include <chrono>
#include <cstdio>
#include <exception>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "orvo_leave_back_support/cloud/connection_manager.h"
#include "orvo_leave_back_support/cloud/http_client.h"
#include "orvo_leave_back_support/config/app_config.h"
#include "orvo_leave_back_support/config/base64.h"
#include "orvo_v2_local/iso_time.h"
#include "orvo_v2_local/v2_local_controller.h"
#include "support/silent_overlay.h"

namespace {

long long micros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void say(const std::string& line) {
  // One write per line, flushed at once.
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

long number_of(const std::string& id) {
  return id.size() > 2 ? std::stol(id.substr(2)) : -1;
}

orvo::Json command(long n) {
  const bool leave = n % 2 == 0;
  const std::string action = "a-" + std::to_string(n);
  orvo::Json payload = {{"requestId", action}, {"actionId", action}, {"capturedAt", orvo::utc_iso()}};
  if (leave) {
    payload["reasonId"] = "kill-test";
    payload["shutdownSeconds"] = 7200;
  }
  return orvo::Json{{"type", "command"},
                    {"commandId", "c-" + std::to_string(n)},
                    {"command", leave ? "V2_LEAVE" : "V2_BACK"},
                    {"payload", payload}};
}

int run() {
  std::string word, journal_file, config_file, origin, device_id, token;
  std::cin >> word >> journal_file >> config_file >> origin >> device_id >> token;
  if (word != "setup") return 2;
  std::vector<long> redeliver;
  long start = 0;
  while (std::cin >> word) {
    long n = 0;
    std::cin >> n;
    if (word == "redeliver") redeliver.push_back(n);
    if (word == "run") {
      start = n;
      break;
    }
  }

  auto config = orvo::AppConfig::load(config_file);
  {
    std::lock_guard lock(config->mutex);
    config->email = "kill@example.test";
    config->device_id = device_id;
    config->encrypted_device_token = "DEV:" + orvo::base64_encode(token);
    config->ws_url = origin + "/api/device/ws";
    config->fallback_command_url = origin + "/api/device/fallback/command";
    config->fallback_ack_url = origin + "/api/device/fallback/ack";
  }
  const orvo::JsonRequest http = orvo::HttpClient::as_json_request();
  orvo::V2LocalController controller(
      [](std::function<void()>) {}, journal_file, config, "2.1.5", origin, [](const std::string&) {},
      [](const std::string&, const std::string&, const std::optional<orvo::Json>&, const orvo::HttpHeaders&,
         double) -> orvo::Json { throw std::runtime_error("offline"); },
      [](const std::vector<std::string>&) { return orvo::ShutdownRunResult{}; }, [](bool, long long) {},
      std::make_shared<orvo::test::SilentOverlay>());

  orvo::ConnectionManager::Seams seams;
  seams.computer_name = [] { return std::string("KILL-PC"); };
  seams.run_shutdown = [](const std::vector<std::string>&) { return orvo::ShutdownRunResult{}; };
  seams.json_request = [http](const std::string& url, const std::string& method, const std::optional<orvo::Json>& body,
                              const orvo::HttpHeaders& headers, double timeout) {
    if (body) say("sent " + std::to_string(number_of(body->value("commandId", ""))) + " " + std::to_string(micros()));
    return http(url, method, body, headers, timeout);
  };
  auto manager = std::make_shared<orvo::ConnectionManager>(
      config, [](const std::string&) {}, [](const std::string&, const std::string&) {}, nullptr, nullptr, nullptr,
      nullptr,
      [&controller](const std::string& action, const orvo::Json& payload) {
        const orvo::OutcomeTriple outcome = controller.accept_cloud_command(action, payload);
        say("exec " + std::to_string(number_of(payload.value("requestId", ""))) + " " + std::to_string(micros()) +
            (outcome.ok ? " ok" : " refused"));
        return outcome;
      },
      [&controller](const std::string& session) { return controller.cancel_from_cloud(session); }, std::move(seams));

  say("ready");
  const auto deliver = [&](long n) {
    say("arrive " + std::to_string(n) + " " + std::to_string(micros()));
    manager->_handle_command(command(n), "HTTP_FALLBACK");
    say("done " + std::to_string(n) + " " + std::to_string(micros()));
  };
  for (const long n : redeliver) deliver(n);
  for (long n = start;; ++n) deliver(n);
}

}  // namespace

int main() {
  try {
    return run();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "child failed: %s\n", error.what());
    return 4;
  }
}
