#pragma once

// The device's identity and its small hardware and operating-system inventory,
// as the cloud receives them: the computer name in every handshake, the whole
// record with the pairing request and once per connection run. Values are read
// through the platform layer; this file decides what they mean.

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "orvo_leave_back_support/json.h"
#include "orvo_v2_local/clock.h"
#include "platform/system_info.h"

namespace orvo {

// A complete record is read again once a day; an incomplete one as often as
// the connection's heartbeat (20 s) asks for it, so a source that was late at
// start (a drive not yet mounted) still gets in.
inline constexpr double INVENTORY_COMPLETE_REFRESH_SECONDS = 86400.0;
inline constexpr double INVENTORY_INCOMPLETE_REFRESH_SECONDS = 20.0;

// COMPUTERNAME when non-empty, else the host name, else "Windows PC".
std::string computer_name(platform::SystemInfo& info);
std::string computer_name();

// A copy of the process-wide inventory record, refreshed when due, with
// "collectedAt" last. Never throws because of a source.
Json system_metadata();

// A value counts once its trimmed text is non-empty and does not begin with
// "unknown" in any letter case.
bool _inventory_value_ready(const std::string& value);
// "cpuName", "ramGb", "storageGb" and "osVersion" are all ready.
bool _inventory_complete(const Json& record);

// The single sources. Each gives empty texts where the system cannot tell.
std::string _cpu_name(platform::SystemInfo& info);  // "Unknown CPU" when nothing names it
std::string _gpu_name();                            // no source: always empty

struct RamInfo {
  std::string ram_gb;  // "15.6", no unit
  std::string ram_free_gb;
};
RamInfo _ram_info(platform::SystemInfo& info);

struct FixedDriveStorage {
  std::string storage_gb;  // "{size} GB"
  std::string storage_free_gb;
  std::string storage_details;  // "C: 237.9 GB / 120.4 GB free | E: ..."
  std::string system_drive;
};
FixedDriveStorage _fixed_drive_storage(platform::SystemInfo& info);

// "{domain}\{login name}" for a domain account, the login name alone for a
// local one.
std::string _windows_username(platform::SystemInfo& info);

// Bytes as GB of 1073741824 bytes, exactly one decimal.
std::string _gigabytes(std::uint64_t bytes);

// The candidate fields of one collection, in record order, empty ones included.
Json _collect_inventory(platform::SystemInfo& info);

// The cache behind system_metadata. One per process in the product; tests make
// their own over a scripted system and a clock they move.
class InventoryCache {
 public:
  InventoryCache(std::shared_ptr<platform::SystemInfo> info, std::shared_ptr<const Clock> clock);

  // The check, the collection and the replacement are one step under the
  // cache's lock, so callers on several threads collect once between them.
  Json system_metadata();

  static InventoryCache& process();

 private:
  std::shared_ptr<platform::SystemInfo> info_;
  std::shared_ptr<const Clock> clock_;
  std::mutex mutex_;
  std::optional<Json> record_;
  double refreshed_at_ = 0.0;
};

}  // namespace orvo
