// libFuzzer target for the WebSocket message handling of the connection
// manager: any bytes as a text or a binary frame through _on_ws_message.
// Besides the sanitizers' findings, it aborts when a message breaks the
// rules: an exception that escapes the handler, more than two log lines for
// one message, a log line that is not valid UTF-8, or a session flag that a
// message changed. A "hello" naming a newer minimum version rightly winds the
// manager down; it must report the update first, and the next input gets a
// fresh manager (a manager is never restarted).
//
// Input: one byte whose lowest bit says binary (1) or text (0), then the frame.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "orvo_leave_back_support/cloud/connection_manager.h"
#include "orvo_leave_back_support/config/app_config.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

std::size_t log_lines = 0;
bool update_reported = false;

void check_line(const std::string& line) {
  ++log_lines;
  try {
    (void)orvo::Json(line).dump();
  } catch (const orvo::Json::exception&) {
    std::abort();
  }
}

std::shared_ptr<orvo::ConnectionManager> make_manager() {
  auto config = std::make_shared<orvo::AppConfig>(std::filesystem::temp_directory_path() / "orvo-fuzz-config.json");
  config->device_id = "dev-fuzz";
  orvo::ConnectionManager::Seams seams;
  seams.json_request = [](const std::string&, const std::string&, const std::optional<orvo::Json>&,
                          const orvo::HttpHeaders&, double) -> orvo::Json { throw std::runtime_error("offline"); };
  seams.computer_name = [] { return std::string("FUZZ-PC"); };
  seams.inventory = [] { return orvo::Json::object(); };
  seams.command_handler = [](orvo::ConnectionManager&, const orvo::Json& message, const std::string& source) {
    require(message.is_object() && source == "WEBSOCKET");
  };
  auto made = std::make_shared<orvo::ConnectionManager>(
      config, [](const std::string& line) { check_line(line); }, [](const std::string&, const std::string&) {}, nullptr,
      [](long long) {},
      [](const orvo::Json& info) {
        require(info.is_object());
        update_reported = true;
      },
      nullptr, nullptr, nullptr, seams);
  // No inventory thread per "hello": the send would find no session anyway.
  made->inventory_sent_this_run = true;
  return made;
}

orvo::ConnectionManager& manager() {
  static std::shared_ptr<orvo::ConnectionManager> instance;
  if (!instance || instance->stop_event.is_set()) instance = make_manager();
  return *instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool binary = (data[0] & 1) != 0;
  const std::string frame(reinterpret_cast<const char*>(data + 1), size - 1);
  auto& m = manager();
  log_lines = 0;
  update_reported = false;
  try {
    m._on_ws_message(frame, binary);
  } catch (...) {
    std::abort();
  }
  require(log_lines <= 2);
  require(!m.ws_connected.is_set() && !m.invalid_authorization_reported);
  require(m.stop_event.is_set() == update_reported);
  return 0;
}
