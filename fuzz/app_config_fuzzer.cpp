// libFuzzer target for reading config.json: the input is written as the file
// and AppConfig::load reads it. Besides the sanitizers' findings, it aborts
// when:
// - load throws (the folder is writable, so nothing may reach the caller);
// - a file that was refused is not kept, byte for byte, as a set-aside copy,
//   or a file that was taken is changed or set aside;
// - a taken file with a non-empty text "device_id" loses that identity;
// - the record, saved and loaded again, differs in any field.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "orvo_leave_back_support/config/app_config.h"

namespace {

constexpr double kNow = 1'780'000'000.0;

using orvo::fuzz::require;

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

const std::filesystem::path& folder() {
  return orvo::fuzz::scratch_folder("config");
}

std::vector<std::filesystem::path> set_aside_files() {
  std::vector<std::filesystem::path> out;
  for (const auto& entry : std::filesystem::directory_iterator(folder())) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("config.broken-", 0) == 0) out.push_back(entry.path());
  }
  return out;
}

void require_same_record(const orvo::AppConfig& a, const orvo::AppConfig& b) {
  require(a.portal_url == b.portal_url);
  require(a.email == b.email);
  require(a.account_name == b.account_name);
  require(a.device_id == b.device_id);
  require(a.encrypted_device_token == b.encrypted_device_token);
  require(a.ws_url == b.ws_url);
  require(a.fallback_command_url == b.fallback_command_url);
  require(a.fallback_ack_url == b.fallback_ack_url);
  require(a.shutdown_seconds == b.shutdown_seconds);
  require(a.shutdown_session_id == b.shutdown_session_id);
  require(a.shutdown_deadline_epoch == b.shutdown_deadline_epoch ||
          (std::isnan(a.shutdown_deadline_epoch) && std::isnan(b.shutdown_deadline_epoch)));
  require(a.recent_commands == b.recent_commands);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::filesystem::remove_all(folder());
  std::filesystem::create_directories(folder());
  const std::filesystem::path path = folder() / "config.json";
  {
    std::ofstream out(path, std::ios::binary);
    out << input;
  }

  std::shared_ptr<orvo::AppConfig> loaded;
  try {
    loaded = orvo::AppConfig::load(path, [] { return kNow; });
  } catch (...) {
    std::abort();
  }
  require(loaded != nullptr);
  require(!loaded->device_id.empty());

  const std::vector<std::filesystem::path> aside = set_aside_files();
  const bool refused = !aside.empty();
  if (refused) {
    require(aside.size() == 1);
    require(read_file(aside.front()) == input);
  } else {
    require(read_file(path) == input);
    const orvo::Json parsed = orvo::Json::parse(input, nullptr, false);
    require(parsed.is_object());
    const auto id = parsed.find("device_id");
    if (id != parsed.end() && id->is_string() && !id->get<std::string>().empty()) {
      require(loaded->device_id == id->get<std::string>());
    }
  }

  try {
    loaded->save();
    const std::shared_ptr<orvo::AppConfig> again = orvo::AppConfig::load(path, [] { return kNow; });
    require(set_aside_files().size() == aside.size());
    require_same_record(*loaded, *again);
  } catch (...) {
    std::abort();
  }
  std::filesystem::remove_all(folder());
  return 0;
}
