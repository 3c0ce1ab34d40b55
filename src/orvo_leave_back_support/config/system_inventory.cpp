#include "orvo_leave_back_support/config/system_inventory.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <vector>

#include "orvo_leave_back_support/app_constants.h"
#include "orvo_leave_back_support/text.h"

namespace orvo {
namespace {

#ifdef _WIN32
constexpr bool kWindows = true;
#else
constexpr bool kWindows = false;
#endif

constexpr double kBytesPerGb = 1073741824.0;

// A source that fails in an unforeseen way counts as one that cannot tell:
// no fault of a single reading may keep the rest of the record from the cloud.
template <typename Read, typename Value>
Value soft(Read read, Value fallback) {
  try {
    return read();
  } catch (...) {
    return fallback;
  }
}

std::string environment(platform::SystemInfo& info, const std::string& name) {
  return soft([&] { return info.environment_variable(name).value_or(""); }, std::string());
}

// "2026-03-01T08:30:00Z", microseconds only when not zero. The inventory
// lives below the journal's time helpers, so it writes its own stamp.
std::string utc_stamp(double instant) {
  double whole = std::floor(instant);
  long long micros = std::llround((instant - whole) * 1e6);
  if (micros >= 1'000'000) {
    whole += 1;
    micros -= 1'000'000;
  }
  const std::time_t seconds = static_cast<std::time_t>(whole);
  std::tm parts{};
#ifdef _WIN32
  gmtime_s(&parts, &seconds);
#else
  gmtime_r(&seconds, &parts);
#endif
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
  std::string stamp = text;
  if (micros != 0) {
    char fraction[32];
    std::snprintf(fraction, sizeof fraction, ".%06lld", micros);
    stamp += fraction;
  }
  return stamp + "Z";
}

std::string without_trailing_slashes(const std::string& root) {
  std::string drive = root;
  while (!drive.empty() && (drive.back() == '\\' || drive.back() == '/')) drive.pop_back();
  // A POSIX mount point "/" would vanish altogether; its name is "/".
  if (drive.empty() && !root.empty() && root.front() == '/') return "/";
  return drive;
}

// The fallback root when no fixed drive was found.
std::string fallback_root(platform::SystemInfo& info) {
  std::string root = environment(info, "SystemDrive");
  if (root.empty()) {
    if (kWindows) {
      const std::string home = environment(info, "USERPROFILE");
      if (home.size() >= 2 && home[1] == ':') root = home.substr(0, 2);
    } else {
      const std::string home = environment(info, "HOME");
      if (!home.empty() && home.front() == '/') root = "/";
    }
  }
  if (root.empty()) root = "C:";
  if (kWindows && root.back() != '\\') root += '\\';
  return root;
}

const char* const kCoreFields[] = {"ramGb", "cpuName", "gpuName", "osVersion", "storageGb"};

bool is_core_field(const std::string& key) {
  return std::any_of(std::begin(kCoreFields), std::end(kCoreFields), [&](const char* core) { return key == core; });
}

}  // namespace

std::string computer_name(platform::SystemInfo& info) {
  const std::string variable = environment(info, "COMPUTERNAME");
  if (!variable.empty()) return variable;
  const std::string host = soft([&] { return info.host_name(); }, std::string());
  if (!host.empty()) return host;
  return "Windows PC";
}

std::string computer_name() {
  return computer_name(*platform::system_info());
}

bool _inventory_value_ready(const std::string& value) {
  const std::string text = text::trim(value);
  return !text.empty() && text::lower(text).rfind("unknown", 0) != 0;
}

bool _inventory_complete(const Json& record) {
  if (!record.is_object()) return false;
  for (const char* field : {"cpuName", "ramGb", "storageGb", "osVersion"}) {
    const auto it = record.find(field);
    if (it == record.end() || !it->is_string() || !_inventory_value_ready(it->get<std::string>())) return false;
  }
  return true;
}

std::string _cpu_name(platform::SystemInfo& info) {
  // On Windows the platform's processor name is the registry's
  // ProcessorNameString; elsewhere it is the system's own processor
  // description (/proc/cpuinfo).
  const std::string named = text::trim(soft([&] { return info.processor_name().value_or(""); }, std::string()));
  if (!named.empty()) return named;
  const std::string identifier = text::trim(environment(info, "PROCESSOR_IDENTIFIER"));
  if (!identifier.empty()) return identifier;
  return "Unknown CPU";
}

std::string _gpu_name() {
  return {};
}

std::string _gigabytes(std::uint64_t bytes) {
  char text[64];
  std::snprintf(text, sizeof text, "%.1f", static_cast<double>(bytes) / kBytesPerGb);
  return text;
}

RamInfo _ram_info(platform::SystemInfo& info) {
  const auto memory = soft([&] { return info.memory_status(); }, std::optional<platform::MemoryStatus>());
  if (!memory) return {};
  return {_gigabytes(memory->total_bytes), _gigabytes(memory->available_bytes)};
}

FixedDriveStorage _fixed_drive_storage(platform::SystemInfo& info) {
  std::vector<std::string> roots;
  for (const auto& drive : soft([&] { return info.logical_drives(); }, std::vector<platform::LogicalDrive>())) {
    if (drive.type == platform::DriveType::fixed) roots.push_back(drive.root);
  }
  if (roots.empty()) roots.push_back(fallback_root(info));

  std::uint64_t total = 0;
  std::uint64_t free = 0;
  std::vector<std::string> details;
  for (const auto& root : roots) {
    const auto space = soft([&] { return info.volume_space(root); }, std::optional<platform::VolumeSpace>());
    if (!space) continue;
    total += space->total_bytes;
    free += space->free_bytes;
    details.push_back(without_trailing_slashes(root) + " " + _gigabytes(space->total_bytes) + " GB / " +
                      _gigabytes(space->free_bytes) + " GB free");
  }

  FixedDriveStorage storage;
  storage.system_drive = environment(info, "SystemDrive");
  if (storage.system_drive.empty()) storage.system_drive = without_trailing_slashes(roots.front());
  if (total == 0) return storage;
  storage.storage_gb = _gigabytes(total) + " GB";
  storage.storage_free_gb = _gigabytes(free) + " GB";
  for (std::size_t i = 0; i < details.size(); ++i) {
    storage.storage_details += (i ? " | " : "") + details[i];
  }
  return storage;
}

std::string _windows_username(platform::SystemInfo& info) {
  const std::string domain = text::trim(environment(info, "USERDOMAIN"));
  const std::string user = soft([&] { return info.login_name().value_or(""); }, std::string());
  if (!domain.empty() && text::lower(domain) != text::lower(computer_name(info))) return domain + "\\" + user;
  return user;
}

Json _collect_inventory(platform::SystemInfo& info) {
  const std::string name = computer_name(info);
  const auto release = soft([&] { return info.os_release(); }, platform::OsRelease{});
  std::string os_version;
  for (const auto& part : {release.name, release.release, release.version}) {
    if (!text::trim(part).empty()) os_version += (os_version.empty() ? "" : " ") + text::trim(part);
  }
  std::string architecture = text::trim(release.machine);
  if (architecture.empty()) architecture = environment(info, "PROCESSOR_ARCHITECTURE");
  const auto processors = soft([&] { return info.logical_processor_count(); }, std::optional<unsigned>());
  const RamInfo ram = _ram_info(info);
  const FixedDriveStorage storage = _fixed_drive_storage(info);

  Json candidates = Json::object();
  candidates["deviceName"] = name;
  candidates["computerName"] = name;
  candidates["windowsUsername"] = _windows_username(info);
  candidates["appVersion"] = APP_VERSION;
  candidates["helperVersion"] = APP_VERSION;
  candidates["osVersion"] = os_version;
  candidates["osCaption"] = "";
  candidates["osBuild"] = "";
  candidates["architecture"] = architecture;
  candidates["processorCount"] = processors ? std::to_string(*processors) : "";
  candidates["cpuName"] = _cpu_name(info);
  candidates["gpuName"] = _gpu_name();
  candidates["ramGb"] = ram.ram_gb;
  candidates["ramFreeGb"] = ram.ram_free_gb;
  candidates["storageGb"] = storage.storage_gb;
  candidates["storageFreeGb"] = storage.storage_free_gb;
  candidates["storageDetails"] = storage.storage_details;
  candidates["systemDrive"] = storage.system_drive;
  candidates["systemManufacturer"] = "";
  candidates["systemModel"] = "";
  candidates["biosSerial"] = "";
  for (auto& value : candidates) value = text::trim(value.get<std::string>());
  return candidates;
}

InventoryCache::InventoryCache(std::shared_ptr<platform::SystemInfo> info, std::shared_ptr<const Clock> clock)
    : info_(std::move(info)), clock_(std::move(clock)) {}

Json InventoryCache::system_metadata() {
  std::lock_guard lock(mutex_);
  const double now = clock_->now();
  const bool complete = record_ && _inventory_complete(*record_);
  const double interval = complete ? INVENTORY_COMPLETE_REFRESH_SECONDS : INVENTORY_INCOMPLETE_REFRESH_SECONDS;
  if (!record_ || now - refreshed_at_ >= interval) {
    Json merged = record_ ? *record_ : Json::object();
    const Json candidates = _collect_inventory(*info_);
    for (auto it = candidates.begin(); it != candidates.end(); ++it) {
      const std::string& key = it.key();
      const std::string text = it->get<std::string>();
      if (text.empty()) continue;
      // A good reading, once made, outlives a later empty or "unknown" one.
      if (is_core_field(key) && !_inventory_value_ready(text)) continue;
      merged[key] = text;
    }
    if (_inventory_complete(merged)) merged["inventoryUpdatedAt"] = utc_stamp(now);
    record_ = std::move(merged);
    refreshed_at_ = now;
  }
  Json copy = *record_;
  copy["collectedAt"] = record_->value("inventoryUpdatedAt", std::string());
  return copy;
}

InventoryCache& InventoryCache::process() {
  // Never destroyed: the connection's threads may still report while the
  // process exits.
  static auto& cache = *new InventoryCache(platform::system_info(), system_clock());
  return cache;
}

Json system_metadata() {
  return InventoryCache::process().system_metadata();
}

}  // namespace orvo
