#include "platform/system_info.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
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
  EXPECT_EQ(release.version, names.version);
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

}  // namespace
}  // namespace orvo::platform
