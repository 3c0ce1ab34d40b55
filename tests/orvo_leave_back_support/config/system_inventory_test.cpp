#include "orvo_leave_back_support/config/system_inventory.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <climits>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <stdexcept>
#include <thread>

#include "orvo_leave_back_support/app_constants.h"
#include "orvo_leave_back_support/config/config_test_support.h"
#include "support/fake_clock.h"

namespace orvo {
namespace {

using platform::DriveType;

constexpr std::uint64_t GB = 1073741824ull;

// A machine whose every fact the test sets; a source can be made to fail by
// throwing, as a broken system call wrapper might.
class ScriptedSystem final : public platform::SystemInfo {
 public:
  std::optional<platform::MemoryStatus> memory{platform::MemoryStatus{16 * GB, 6 * GB + GB / 2}};
  std::vector<platform::LogicalDrive> drives{{"C:\\", DriveType::fixed}};
  std::map<std::string, platform::VolumeSpace> spaces{{"C:\\", {500 * GB, 200 * GB}}};
  std::optional<std::string> processor{"Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz"};
  std::string host = "ws-0042";
  std::optional<std::string> login{"ana"};
  platform::OsRelease release{"Windows", "10", "10.0.19045", "AMD64"};
  std::optional<unsigned> processors{12};
  std::map<std::string, std::string> environment;
  bool throw_everywhere = false;
  int collections = 0;  // calls of memory_status, one per collection

  std::optional<platform::MemoryStatus> memory_status() override {
    ++collections;
    fail();
    return memory;
  }
  std::vector<platform::LogicalDrive> logical_drives() override {
    fail();
    return drives;
  }
  std::optional<platform::VolumeSpace> volume_space(const std::string& root) override {
    fail();
    queried.push_back(root);
    const auto it = spaces.find(root);
    if (it == spaces.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::string> processor_name() override {
    fail();
    return processor;
  }
  std::string host_name() override {
    fail();
    return host;
  }
  std::optional<std::string> login_name() override {
    fail();
    return login;
  }
  platform::OsRelease os_release() override {
    fail();
    return release;
  }
  std::optional<unsigned> logical_processor_count() override {
    fail();
    return processors;
  }
  std::optional<std::string> environment_variable(const std::string& name) override {
    fail();
    const auto it = environment.find(name);
    if (it == environment.end()) return std::nullopt;
    return it->second;
  }

  std::vector<std::string> queried;

 private:
  void fail() const {
    if (throw_everywhere) throw std::runtime_error("source broken");
  }
};

std::vector<std::string> keys(const Json& record) {
  std::vector<std::string> names;
  for (const auto& [key, value] : record.items()) names.push_back(key);
  return names;
}

TEST(SystemInventory, FullRecordHasEveryFieldInOrderAndNoEmptyOnes) {
  auto system = std::make_shared<ScriptedSystem>();
  system->environment = {{"COMPUTERNAME", "WS-0042"}, {"USERDOMAIN", "CORP"}, {"SystemDrive", "C:"}};
  auto clock = std::make_shared<test::ManualClock>(1'780'000'000.5);
  InventoryCache cache(system, clock);
  const Json record = cache.system_metadata();
  EXPECT_EQ(keys(record),
            (std::vector<std::string>{"deviceName", "computerName", "windowsUsername", "appVersion", "helperVersion",
                                      "osVersion", "architecture", "processorCount", "cpuName", "ramGb", "ramFreeGb",
                                      "storageGb", "storageFreeGb", "storageDetails", "systemDrive",
                                      "inventoryUpdatedAt", "collectedAt"}));
  EXPECT_EQ(record["deviceName"], "WS-0042");
  EXPECT_EQ(record["computerName"], "WS-0042");
  EXPECT_EQ(record["windowsUsername"], "CORP\\ana");
  EXPECT_EQ(record["appVersion"], APP_VERSION);
  EXPECT_EQ(record["helperVersion"], APP_VERSION);
  EXPECT_EQ(record["osVersion"], "Windows 10 10.0.19045");
  EXPECT_EQ(record["architecture"], "AMD64");
  EXPECT_EQ(record["processorCount"], "12");
  EXPECT_EQ(record["cpuName"], "Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz");
  EXPECT_EQ(record["ramGb"], "16.0");  // no unit
  EXPECT_EQ(record["ramFreeGb"], "6.5");
  EXPECT_EQ(record["storageGb"], "500.0 GB");
  EXPECT_EQ(record["storageFreeGb"], "200.0 GB");
  EXPECT_EQ(record["storageDetails"], "C: 500.0 GB / 200.0 GB free");
  EXPECT_EQ(record["systemDrive"], "C:");
  EXPECT_EQ(record["inventoryUpdatedAt"], "2026-05-28T20:26:40.500000Z");
  EXPECT_EQ(record["collectedAt"], record["inventoryUpdatedAt"]);
  for (const auto& [key, value] : record.items()) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(value.is_string());
    const std::string text = value.get<std::string>();
    if (key != "collectedAt") {
      EXPECT_FALSE(text.empty());
    }
    EXPECT_TRUE(text.empty() || (text.front() != ' ' && text.back() != ' '));
  }
}

TEST(SystemInventory, SingleSources) {
  struct Row {
    std::string name;
    std::function<void(ScriptedSystem&)> setup;
    std::string field;
    std::optional<std::string> expected;  // nullopt: the field is absent
  };
  const std::vector<Row> rows = {
      {"no registry name: the processor identifier",
       [](ScriptedSystem& s) {
         s.processor.reset();
         s.environment["PROCESSOR_IDENTIFIER"] = "  Intel64 Family 6 Model 158 ";
       },
       "cpuName", "Intel64 Family 6 Model 158"},
      {"blank registry name: the processor identifier",
       [](ScriptedSystem& s) {
         s.processor = "   ";
         s.environment["PROCESSOR_IDENTIFIER"] = "x86 Family 6";
       },
       "cpuName", "x86 Family 6"},
      {"no CPU source at all: no field", [](ScriptedSystem& s) { s.processor.reset(); }, "cpuName", std::nullopt},
      {"memory query fails: no memory fields", [](ScriptedSystem& s) { s.memory.reset(); }, "ramGb", std::nullopt},
      {"memory query fails: no free memory either", [](ScriptedSystem& s) { s.memory.reset(); }, "ramFreeGb",
       std::nullopt},
      {"one decimal, rounded",
       [](ScriptedSystem& s) {
         s.memory = platform::MemoryStatus{GB * 31 / 4, GB / 20};
       },
       "ramGb", "7.8"},
      {"domain equal to the computer name in another case: the name alone",
       [](ScriptedSystem& s) {
         s.environment["COMPUTERNAME"] = "WS-0042";
         s.environment["USERDOMAIN"] = "ws-0042";
       },
       "windowsUsername", "ana"},
      {"no domain: the name alone", [](ScriptedSystem&) {}, "windowsUsername", "ana"},
      {"computer name from the host when COMPUTERNAME is empty",
       [](ScriptedSystem& s) { s.environment["COMPUTERNAME"] = ""; }, "computerName", "ws-0042"},
      {"no name anywhere", [](ScriptedSystem& s) { s.host.clear(); }, "deviceName", "Windows PC"},
      {"machine type missing: PROCESSOR_ARCHITECTURE",
       [](ScriptedSystem& s) {
         s.release.machine.clear();
         s.environment["PROCESSOR_ARCHITECTURE"] = "ARM64";
       },
       "architecture", "ARM64"},
      {"processor count unknown", [](ScriptedSystem& s) { s.processors.reset(); }, "processorCount", std::nullopt},
      {"os version joined without empty parts",
       [](ScriptedSystem& s) {
         s.release = {"Linux", "", "Debian GNU/Linux 12 (bookworm)", "x86_64"};
       },
       "osVersion", "Linux Debian GNU/Linux 12 (bookworm)"},
      {"optical drive between two fixed ones is left out",
       [](ScriptedSystem& s) {
         s.drives = {{"C:\\", DriveType::fixed}, {"D:\\", DriveType::cdrom}, {"E:\\", DriveType::fixed}};
         s.spaces["D:\\"] = {1 * GB, 0};
         s.spaces["E:\\"] = {100 * GB, 50 * GB};
       },
       "storageDetails", "C: 500.0 GB / 200.0 GB free | E: 100.0 GB / 50.0 GB free"},
      {"totals add up the fixed drives",
       [](ScriptedSystem& s) {
         s.drives = {{"C:\\", DriveType::fixed}, {"D:\\", DriveType::removable}, {"E:\\", DriveType::fixed}};
         s.spaces["D:\\"] = {64 * GB, 64 * GB};
         s.spaces["E:\\"] = {100 * GB, 50 * GB};
       },
       "storageGb", "600.0 GB"},
      {"a drive whose query fails is skipped",
       [](ScriptedSystem& s) {
         s.drives = {{"C:\\", DriveType::fixed}, {"F:\\", DriveType::fixed}};
       },
       "storageDetails", "C: 500.0 GB / 200.0 GB free"},
      {"no drive measurable: no storage fields", [](ScriptedSystem& s) { s.spaces.clear(); }, "storageGb",
       std::nullopt},
      {"no drive measurable: the system drive still given",
       [](ScriptedSystem& s) {
         s.spaces.clear();
         s.environment["SystemDrive"] = "C:";
       },
       "systemDrive", "C:"},
      {"system drive from the first root", [](ScriptedSystem&) {}, "systemDrive", "C:"},
      {"a POSIX root keeps its name",
       [](ScriptedSystem& s) {
         s.drives = {{"/", DriveType::fixed}};
         s.spaces = {{"/", {10 * GB, 5 * GB}}};
       },
       "storageDetails", "/ 10.0 GB / 5.0 GB free"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto system = std::make_shared<ScriptedSystem>();
    row.setup(*system);
    InventoryCache cache(system, std::make_shared<test::ManualClock>());
    const Json record = cache.system_metadata();
    if (row.expected) {
      ASSERT_TRUE(record.contains(row.field));
      EXPECT_EQ(record[row.field], *row.expected);
    } else {
      EXPECT_FALSE(record.contains(row.field)) << record.dump();
    }
  }
}

TEST(SystemInventory, NoFixedDriveMeasuresTheSystemDriveRoot) {
  auto system = std::make_shared<ScriptedSystem>();
  system->drives = {{"D:\\", DriveType::cdrom}};
  system->environment["SystemDrive"] = "C:";
  const FixedDriveStorage storage = _fixed_drive_storage(*system);
  ASSERT_FALSE(system->queried.empty());
#ifdef _WIN32
  EXPECT_EQ(system->queried.front(), "C:\\");
#else
  // Only Windows roots end in a backslash.
  EXPECT_EQ(system->queried.front(), "C:");
#endif
  EXPECT_EQ(storage.system_drive, "C:");
}

TEST(SystemInventory, NoFixedDriveAndNoSystemDriveMeasuresTheHomeFoldersRoot) {
  auto system = std::make_shared<ScriptedSystem>();
  system->drives.clear();
  system->environment["HOME"] = "/home/ana";
  system->environment["USERPROFILE"] = "D:\\Users\\ana";
  system->spaces = {{"/", {10 * GB, 1 * GB}}, {"D:\\", {10 * GB, 1 * GB}}};
  const FixedDriveStorage storage = _fixed_drive_storage(*system);
  ASSERT_EQ(system->queried.size(), 1u);
#ifdef _WIN32
  EXPECT_EQ(system->queried.front(), "D:\\");
#else
  EXPECT_EQ(system->queried.front(), "/");
#endif
  EXPECT_EQ(storage.storage_gb, "10.0 GB");
}

TEST(SystemInventory, ReadinessOfValues) {
  struct Row {
    std::string name;
    std::string value;
    bool ready;
  };
  const std::vector<Row> rows = {
      {"plain", "Intel", true},
      {"empty", "", false},
      {"blanks", "  \t", false},
      {"unknown", "Unknown CPU", false},
      {"UNKNOWN", "UNKNOWN", false},
      {"blanks then unknown", "  unknown-thing", false},
      {"unknown inside", "Not unknown", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(_inventory_value_ready(row.value), row.ready);
  }
}

TEST(SystemInventory, MachineWithoutCpuNameStaysIncompleteAndIsCollectedAgainAfterTheHeartbeat) {
  auto system = std::make_shared<ScriptedSystem>();
  system->processor.reset();
  auto clock = std::make_shared<test::ManualClock>();
  InventoryCache cache(system, clock);
  const Json first = cache.system_metadata();
  EXPECT_FALSE(first.contains("cpuName"));
  EXPECT_FALSE(first.contains("inventoryUpdatedAt"));
  EXPECT_EQ(first["collectedAt"], "");
  EXPECT_EQ(system->collections, 1);

  clock->advance(INVENTORY_INCOMPLETE_REFRESH_SECONDS - 1);
  cache.system_metadata();
  EXPECT_EQ(system->collections, 1);
  clock->advance(1);
  system->processor = "AMD EPYC";
  const Json later = cache.system_metadata();
  EXPECT_EQ(system->collections, 2);
  EXPECT_EQ(later["cpuName"], "AMD EPYC");
  EXPECT_EQ(later["collectedAt"], later["inventoryUpdatedAt"]);
  EXPECT_NE(later["collectedAt"], "");
}

TEST(SystemInventory, GoodCoreValuesSurviveLaterEmptyOrUnknownReadingsWhileOthersFollow) {
  auto system = std::make_shared<ScriptedSystem>();
  auto clock = std::make_shared<test::ManualClock>();
  InventoryCache cache(system, clock);
  const Json first = cache.system_metadata();
  const std::string stamp = first["inventoryUpdatedAt"];

  system->processor = "unknown processor";
  system->memory.reset();
  system->spaces["C:\\"] = {500 * GB, 150 * GB};
  system->release = {"", "", "", ""};
  clock->advance(INVENTORY_COMPLETE_REFRESH_SECONDS - 1);
  EXPECT_EQ(cache.system_metadata()["storageFreeGb"], "200.0 GB");  // not due yet

  clock->advance(1);
  const Json second = cache.system_metadata();
  EXPECT_EQ(second["cpuName"], first["cpuName"]);
  EXPECT_EQ(second["ramGb"], first["ramGb"]);
  EXPECT_EQ(second["osVersion"], first["osVersion"]);
  EXPECT_EQ(second["ramFreeGb"], first["ramFreeGb"]);  // empty readings never enter
  EXPECT_EQ(second["storageFreeGb"], "150.0 GB");      // the rest follows the latest reading
  EXPECT_EQ(keys(second), keys(first));                // replaced in place
  EXPECT_NE(second["inventoryUpdatedAt"], stamp);      // still complete: stamped anew
  EXPECT_EQ(second["collectedAt"], second["inventoryUpdatedAt"]);
}

TEST(SystemInventory, CompleteRecordKeepsItsStampUntilTheDayIsOver) {
  auto system = std::make_shared<ScriptedSystem>();
  auto clock = std::make_shared<test::ManualClock>(1'780'000'000.0);
  InventoryCache cache(system, clock);
  const Json first = cache.system_metadata();
  for (double step : {20.0, 3600.0, 80000.0}) {
    clock->advance(step);
    const Json again = cache.system_metadata();
    EXPECT_EQ(again["collectedAt"], first["collectedAt"]);
  }
  EXPECT_EQ(system->collections, 1);
  clock->advance(INVENTORY_COMPLETE_REFRESH_SECONDS);
  EXPECT_EQ(cache.system_metadata()["collectedAt"], "2026-05-30T19:40:20Z");
  EXPECT_EQ(system->collections, 2);
}

TEST(SystemInventory, BrokenSourcesGiveFallbacksNeverAnException) {
  auto system = std::make_shared<ScriptedSystem>();
  system->throw_everywhere = true;
  InventoryCache cache(system, std::make_shared<test::ManualClock>());
  Json record;
  ASSERT_NO_THROW(record = cache.system_metadata());
  EXPECT_EQ(record["computerName"], "Windows PC");
  EXPECT_EQ(record["appVersion"], APP_VERSION);
  EXPECT_FALSE(record.contains("cpuName"));
  EXPECT_FALSE(record.contains("ramGb"));
  EXPECT_FALSE(record.contains("storageGb"));
  EXPECT_EQ(record["collectedAt"], "");
  EXPECT_EQ(computer_name(*system), "Windows PC");
}

TEST(SystemInventory, ConcurrentCallersCollectOnceAndSeeOneRecord) {
  auto system = std::make_shared<ScriptedSystem>();
  InventoryCache cache(system, std::make_shared<test::ManualClock>());
  std::vector<std::thread> threads;
  std::vector<Json> seen(8);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&, i] { seen[i] = cache.system_metadata(); });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(system->collections, 1);
  for (const auto& record : seen) EXPECT_EQ(record, seen.front());
}

// --- the real machine, each field against an independent read of its source

std::string first_value(const std::string& path, const std::string& key) {
  std::ifstream file(path);
  std::string line;
  while (std::getline(file, line)) {
    if (line.rfind(key, 0) != 0) continue;
    std::string value = line.substr(line.find_first_of(":=") + 1);
    value.erase(0, value.find_first_not_of(" \t\""));
    value.erase(value.find_last_not_of(" \t\"") + 1);
    return value;
  }
  return {};
}

double number(const Json& record, const std::string& key) {
  return std::stod(record.at(key).get<std::string>());
}

TEST(SystemInventoryOnThisMachine, EveryFieldMatchesItsSource) {
  const Json record = system_metadata();
  SCOPED_TRACE(record.dump(2));

  char host[HOST_NAME_MAX + 1] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  const char* computer = std::getenv("COMPUTERNAME");
  const std::string name = computer && *computer ? computer : host;
  EXPECT_EQ(record["computerName"], name);
  EXPECT_EQ(record["deviceName"], name);
  EXPECT_EQ(computer_name(), name);

  const passwd* me = getpwuid(geteuid());
  ASSERT_NE(me, nullptr);
  const char* domain = std::getenv("USERDOMAIN");
  EXPECT_EQ(record["windowsUsername"], domain && *domain ? std::string(domain) + "\\" + me->pw_name : me->pw_name);

  utsname names{};
  ASSERT_EQ(uname(&names), 0);
  std::string pretty = first_value("/etc/os-release", "PRETTY_NAME=");
  if (pretty.empty()) pretty = first_value("/usr/lib/os-release", "PRETTY_NAME=");
  EXPECT_EQ(record["osVersion"], std::string(names.sysname) + " " + names.release + " " + pretty);
  EXPECT_EQ(record["architecture"], names.machine);
  EXPECT_EQ(record["processorCount"], std::to_string(sysconf(_SC_NPROCESSORS_ONLN)));

  const std::string model = first_value("/proc/cpuinfo", "model name");
  if (model.empty()) {
    EXPECT_FALSE(record.contains("cpuName"));
  } else {
    EXPECT_EQ(record["cpuName"], model);
  }

  const double total_kib = std::stod(first_value("/proc/meminfo", "MemTotal:"));
  EXPECT_EQ(record["ramGb"], _gigabytes(static_cast<std::uint64_t>(total_kib) * 1024));
  const double available_kib = std::stod(first_value("/proc/meminfo", "MemAvailable:"));
  // Free memory moves between the two reads; a tenth of a GB either way is one step of the display.
  EXPECT_NEAR(number(record, "ramFreeGb"), available_kib * 1024 / GB, 0.25);

  // The fixed local file systems: block devices, not loop images, not removable.
  std::ifstream mounts("/proc/self/mounts");
  std::string device, dir, type, rest;
  std::set<dev_t> seen;
  std::uint64_t total = 0;
  std::string first_dir;
  while (mounts >> device >> dir >> type && std::getline(mounts, rest)) {
    if (device.rfind("/dev/", 0) != 0 || device.rfind("/dev/loop", 0) == 0) continue;
    if (type == "iso9660" || type == "udf") continue;
    const std::string name = device.substr(device.rfind('/') + 1);
    int removable = 0;
    std::ifstream flag("/sys/class/block/" + name + "/removable");
    if (!(flag >> removable)) std::ifstream("/sys/class/block/" + name + "/../removable") >> removable;
    if (removable == 1) continue;
    struct stat info {};
    if (stat(dir.c_str(), &info) != 0 || !seen.insert(info.st_dev).second) continue;
    struct statvfs space {};
    ASSERT_EQ(statvfs(dir.c_str(), &space), 0) << dir;
    total += static_cast<std::uint64_t>(space.f_blocks) * space.f_frsize;
    if (first_dir.empty()) first_dir = dir;
  }
  if (total == 0) {
    // No fixed drive: the home folder's root is measured.
    struct statvfs space {};
    ASSERT_EQ(statvfs("/", &space), 0);
    total = static_cast<std::uint64_t>(space.f_blocks) * space.f_frsize;
    first_dir = "/";
  }
  EXPECT_EQ(record["storageGb"], _gigabytes(total) + " GB");
  EXPECT_TRUE(std::regex_match(record["storageFreeGb"].get<std::string>(), std::regex(R"(\d+\.\d GB)")));
  EXPECT_EQ(record["storageDetails"].get<std::string>().rfind(first_dir + " ", 0), 0u);
  const char* system_drive = std::getenv("SystemDrive");
  EXPECT_EQ(record["systemDrive"], system_drive && *system_drive ? system_drive : first_dir);

  EXPECT_TRUE(_inventory_complete(record) == !model.empty());
}

// The connection's threads may still collect the inventory, read the clock
// or log while the process exits under them; a crash there would end every
// run with a fault report. The freed memory is scribbled over, so a use of a
// destroyed object shows.
TEST(ProcessWideObjects, OutliveTheEndOfMain) {
  test::TempFolder home;
  const auto result = test::run_shell("env MALLOC_PERTURB_=165 APPDATA=" + test::shell_quote(home.path().string()) +
                                      " " + test::shell_quote(ORVO_CONFIG_TEST_CHILD) + " use-after-exit -");
  EXPECT_EQ(result.exit_code, 0) << result.output;
  EXPECT_NE(result.output.find("used after exit"), std::string::npos) << result.output;
}

}  // namespace
}  // namespace orvo
