#include "platform/system_info.h"

#include "platform/posix/system_info_posix.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace orvo::platform {
namespace {

TEST(SystemInfoPosixTest, MemoryComesFromProcMeminfo) {
  const auto memory = system_info()->memory_status();
  ASSERT_TRUE(memory);
  EXPECT_GT(memory->total_bytes, 64ull << 20);
  EXPECT_GT(memory->available_bytes, 0u);
  EXPECT_LE(memory->available_bytes, memory->total_bytes);
  EXPECT_EQ(memory->total_bytes % 1024, 0u);  // the file counts in KiB
}

TEST(SystemInfoPosixTest, DrivesAreMountPointsWithTheirSpace) {
  const auto drives = system_info()->logical_drives();
  for (const auto& drive : drives) {
    SCOPED_TRACE(drive.root);
    EXPECT_EQ(drive.root.front(), '/');
    EXPECT_NE(drive.type, DriveType::unknown);
  }
  const auto root = system_info()->volume_space("/");
  ASSERT_TRUE(root);
  struct statvfs info {};
  ASSERT_EQ(statvfs("/", &info), 0);
  EXPECT_EQ(root->total_bytes, static_cast<std::uint64_t>(info.f_blocks) * info.f_frsize);
  EXPECT_LE(root->free_bytes, root->total_bytes);
  EXPECT_FALSE(system_info()->volume_space("/no/such/mount/point"));
}

TEST(SystemInfoPosixTest, ProcessorNameIsTheFirstModelNameOfCpuinfo) {
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line, expected;
  while (std::getline(cpuinfo, line)) {
    if (line.rfind("model name", 0) == 0) {
      expected = line.substr(line.find(':') + 1);
      expected.erase(0, expected.find_first_not_of(" \t"));
      break;
    }
  }
  const auto name = system_info()->processor_name();
  if (expected.empty()) {
    EXPECT_FALSE(name);
  } else {
    ASSERT_TRUE(name);
    EXPECT_EQ(*name, expected);
  }
}

TEST(SystemInfoPosixTest, NamesAndReleaseAreTheSystemsOwn) {
  char host[HOST_NAME_MAX + 1] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  EXPECT_EQ(system_info()->host_name(), host);

  const passwd* me = getpwuid(geteuid());
  ASSERT_NE(me, nullptr);
  EXPECT_EQ(system_info()->login_name(), std::string(me->pw_name));

  utsname names{};
  ASSERT_EQ(uname(&names), 0);
  const auto release = system_info()->os_release();
  EXPECT_EQ(release.name, names.sysname);
  EXPECT_EQ(release.release, names.release);
  // The version is the distribution's own name when it has one.
  std::string pretty;
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::ifstream file(path);
    std::string line;
    while (pretty.empty() && std::getline(file, line)) {
      if (line.rfind("PRETTY_NAME=", 0) == 0) pretty = line.substr(12);
    }
    if (!pretty.empty()) break;
  }
  if (pretty.size() >= 2 && pretty.front() == '"') pretty = pretty.substr(1, pretty.size() - 2);
  EXPECT_EQ(release.version, pretty.empty() ? std::string(names.version) : pretty);
  EXPECT_EQ(release.machine, names.machine);

  EXPECT_EQ(system_info()->logical_processor_count(), static_cast<unsigned>(sysconf(_SC_NPROCESSORS_ONLN)));
}

TEST(SystemInfoPosixTest, EnvironmentVariablesTellUnsetFromEmpty) {
  setenv("ORVO_TEST_SET", "value with blanks ", 1);
  setenv("ORVO_TEST_EMPTY", "", 1);
  unsetenv("ORVO_TEST_UNSET");
  EXPECT_EQ(system_info()->environment_variable("ORVO_TEST_SET"), "value with blanks ");
  EXPECT_EQ(system_info()->environment_variable("ORVO_TEST_EMPTY"), "");
  EXPECT_EQ(system_info()->environment_variable("ORVO_TEST_UNSET"), std::nullopt);
}

// A root folder with its own proc, sys and etc files, so each source can be
// missing or unusual.
class FakeRoot {
 public:
  FakeRoot() {
    path_ = std::filesystem::temp_directory_path() /
            ("orvo-sysroot-" + std::to_string(getpid()) + "-" + std::to_string(counter_++));
    std::filesystem::create_directories(path_);
  }
  ~FakeRoot() { std::filesystem::remove_all(path_); }
  void write(const std::string& relative, const std::string& content) {
    const auto file = path_ / relative;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << content;
  }
  std::string root() const { return path_.string(); }
  std::string dir() const { return path_.string(); }

 private:
  static inline int counter_ = 0;
  std::filesystem::path path_;
};

TEST(SystemInfoPosixTest, MissingSourcesGiveNothingNotAnError) {
  FakeRoot root;  // empty: no proc, no etc
  const auto info = posix_system_info(root.root());
  EXPECT_FALSE(info->memory_status());
  EXPECT_TRUE(info->logical_drives().empty());
  EXPECT_FALSE(info->processor_name());
  utsname names{};
  ASSERT_EQ(uname(&names), 0);
  EXPECT_EQ(info->os_release().version, names.version);  // no os-release: the kernel's text
}

TEST(SystemInfoPosixTest, UnusualContentOfTheSources) {
  FakeRoot root;
  root.write("proc/meminfo", "MemTotal:       not a number kB\nMemAvailable: 10 kB\n");
  root.write("proc/cpuinfo", "processor\t: 0\nmodel name\t:   \n");
  root.write("usr/lib/os-release", "NAME=Other\nPRETTY_NAME='Single \"quoted\" OS'\n");
  const auto info = posix_system_info(root.root());
  EXPECT_FALSE(info->memory_status());
  EXPECT_FALSE(info->processor_name());
  EXPECT_EQ(info->os_release().version, "Single \"quoted\" OS");

  root.write("etc/os-release", "PRETTY_NAME=\"Debian \\\"Test\\\" 12\"\n");
  EXPECT_EQ(info->os_release().version, "Debian \"Test\" 12");
}

TEST(SystemInfoPosixTest, OnlyBlockDevicesAreDrivesWithTheirKinds) {
  FakeRoot root;
  // The mount points are real folders on different devices (/ and /proc),
  // since a device mounted twice counts once.
  root.write("proc/self/mounts",
             "/dev/vda1 / ext4 rw 0 0\n"
             "overlay /var/lib/docker/overlay2/x overlay rw 0 0\n"
             "tmpfs /run tmpfs rw 0 0\n"
             "server:/export /mnt/nfs nfs4 rw 0 0\n"
             "/dev/loop3 /snap/core/1 squashfs ro 0 0\n"
             "/dev/sr0 /media/cdrom iso9660 ro 0 0\n"
             "/dev/sdb1 /proc ext4 rw 0 0\n"
             "/dev/vda1 / ext4 rw 0 0\n");
  // As in sysfs: the partition's entry links into its disk, which carries the flag.
  root.write("sys/devices/sdb/removable", "1\n");
  std::filesystem::create_directories(root.dir() + "/sys/devices/sdb/sdb1");
  root.write("sys/class/block/vda1/removable", "0\n");
  std::filesystem::create_directory_symlink("../../devices/sdb/sdb1", root.dir() + "/sys/class/block/sdb1");
  const auto drives = posix_system_info(root.root())->logical_drives();
  std::vector<std::pair<std::string, DriveType>> found;
  for (const auto& drive : drives) found.emplace_back(drive.root, drive.type);
  bool root_fixed = false, removable = false;
  for (const auto& [where, type] : found) {
    SCOPED_TRACE(where);
    EXPECT_NE(where, "/var/lib/docker/overlay2/x");
    EXPECT_NE(where, "/snap/core/1");
    if (where == "/") root_fixed = type == DriveType::fixed;
    if (where == "/proc") removable = type == DriveType::removable;
  }
  EXPECT_TRUE(root_fixed);
  EXPECT_TRUE(removable);
  EXPECT_EQ(std::count_if(found.begin(), found.end(), [](const auto& d) { return d.first == "/"; }), 1);
}

}  // namespace
}  // namespace orvo::platform
