// The raw machine facts on Windows. Wine answers every one of these calls;
// its answers (the host's memory, C: as the prefix's fixed drive, the host's
// processor name in the registry) are checked against independent reads.

#include "platform/system_info.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <bit>
#include <iostream>
#include <optional>
#include <vector>

namespace orvo::platform {
namespace {

TEST(SystemInfoWinTest, MemoryIsGlobalMemoryStatusEx) {
  const auto memory = system_info()->memory_status();
  ASSERT_TRUE(memory);
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof status;
  ASSERT_TRUE(GlobalMemoryStatusEx(&status));
  EXPECT_EQ(memory->total_bytes, status.ullTotalPhys);
  EXPECT_GT(memory->total_bytes, 64ull << 20);
  EXPECT_GT(memory->available_bytes, 0u);
  EXPECT_LE(memory->available_bytes, memory->total_bytes);
}

TEST(SystemInfoWinTest, DrivesAreTheLettersInOrderWithTheirKinds) {
  const auto drives = system_info()->logical_drives();
  const DWORD mask = GetLogicalDrives();
  ASSERT_NE(mask, 0u);
  EXPECT_EQ(drives.size(), static_cast<size_t>(__builtin_popcount(mask)));
  bool system_drive_fixed = false;
  std::string previous;
  for (const auto& drive : drives) {
    SCOPED_TRACE(drive.root);
    ASSERT_EQ(drive.root.size(), 3u);
    EXPECT_EQ(drive.root.substr(1), ":\\");
    EXPECT_TRUE(mask & (1u << (drive.root[0] - 'A')));
    EXPECT_GT(drive.root, previous);
    previous = drive.root;
    const wchar_t root[] = {static_cast<wchar_t>(drive.root[0]), L':', L'\\', 0};
    EXPECT_EQ(static_cast<unsigned>(drive.type), GetDriveTypeW(root));
    if (drive.root == "C:\\" && drive.type == DriveType::fixed) system_drive_fixed = true;
  }
  EXPECT_TRUE(system_drive_fixed);
}

TEST(SystemInfoWinTest, VolumeSpaceIsTotalAndAllFreeBytes) {
  const auto space = system_info()->volume_space("C:\\");
  ASSERT_TRUE(space);
  EXPECT_GT(space->total_bytes, 0u);
  EXPECT_LE(space->free_bytes, space->total_bytes);
  ULARGE_INTEGER caller{}, total{}, free{};
  ASSERT_TRUE(GetDiskFreeSpaceExW(L"C:\\", &caller, &total, &free));
  EXPECT_EQ(space->total_bytes, total.QuadPart);

  const DWORD mask = GetLogicalDrives();
  for (char letter = 'Z'; letter >= 'D'; --letter) {
    if (mask & (1u << (letter - 'A'))) continue;
    EXPECT_FALSE(system_info()->volume_space(std::string(1, letter) + ":\\")) << letter;
    break;
  }
}

TEST(SystemInfoWinTest, ProcessorNameIsTheRegistryValue) {
  wchar_t value[256] = {};
  DWORD size = sizeof value;
  ASSERT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0",
                         L"ProcessorNameString", RRF_RT_REG_SZ, nullptr, value, &size),
            ERROR_SUCCESS);
  std::string expected(512, '\0');
  expected.resize(WideCharToMultiByte(CP_UTF8, 0, value, -1, expected.data(), 512, nullptr, nullptr) - 1);
  const auto name = system_info()->processor_name();
  ASSERT_TRUE(name);
  EXPECT_EQ(*name, expected);
  EXPECT_FALSE(name->empty());
}

TEST(SystemInfoWinTest, HostAndLoginNames) {
  EXPECT_FALSE(system_info()->host_name().empty());
  const auto login = system_info()->login_name();
  ASSERT_TRUE(login);
  EXPECT_FALSE(login->empty());
  const auto variable = system_info()->environment_variable("USERNAME");
  if (variable) {
    EXPECT_EQ(*login, *variable);
  }
}

// ntdll's other version call, which no manifest affects either.
using RtlGetNtVersionNumbersFunction = void(WINAPI*)(DWORD*, DWORD*, DWORD*);

TEST(SystemInfoWinTest, ReleaseIsTheRealWindowsVersion) {
  const auto release = system_info()->os_release();
  std::cout << "os: " << release.name << " " << release.release << " " << release.version << " " << release.machine
            << "\n";
  EXPECT_EQ(release.name, "Windows");
  EXPECT_EQ(release.machine, "AMD64");

  auto numbers = reinterpret_cast<RtlGetNtVersionNumbersFunction>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlGetNtVersionNumbers")));
  ASSERT_NE(numbers, nullptr);
  DWORD major = 0, minor = 0, build = 0;
  numbers(&major, &minor, &build);
  build &= 0xFFFF;  // the high bits flag a free or checked build
  EXPECT_EQ(release.version, std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(build));
  if (major == 10) {
    EXPECT_EQ(release.release, build >= 22000 ? "11" : "10");
  } else if (major == 6 && minor == 1) {
    EXPECT_EQ(release.release, "7");
  } else {
    EXPECT_FALSE(release.release.empty());
  }
}

// The logical processors the system lists core by core, on every group: an
// independent read of the machine's count that, unlike
// std::thread::hardware_concurrency(), does not follow the process's affinity.
std::optional<unsigned> processors_by_core() {
  DWORD length = 0;
  if (GetLogicalProcessorInformationEx(RelationProcessorCore, nullptr, &length) ||
      GetLastError() != ERROR_INSUFFICIENT_BUFFER || length == 0) {
    return std::nullopt;
  }
  std::vector<unsigned char> buffer(length);
  if (!GetLogicalProcessorInformationEx(
          RelationProcessorCore, reinterpret_cast<SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX*>(buffer.data()), &length)) {
    return std::nullopt;
  }
  unsigned count = 0;
  for (DWORD at = 0; at < length;) {
    const auto* info = reinterpret_cast<const SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX*>(buffer.data() + at);
    for (WORD group = 0; group < info->Processor.GroupCount; ++group) {
      count +=
          static_cast<unsigned>(std::popcount(static_cast<unsigned long long>(info->Processor.GroupMask[group].Mask)));
    }
    if (info->Size == 0) break;
    at += info->Size;
  }
  if (count == 0) return std::nullopt;
  return count;
}

TEST(SystemInfoWinTest, LogicalProcessorCount) {
  const auto count = system_info()->logical_processor_count();
  ASSERT_TRUE(count);
  const auto expected = processors_by_core();
  // Wine reads the cores from /sys; a root without it lists none, and then
  // there is nothing independent to compare with.
  if (!expected) GTEST_SKIP() << "the system lists no processor cores to compare with (Wine without /sys)";
  EXPECT_EQ(*count, *expected);

  // Bound to one processor, the process still reports the machine's count.
  DWORD_PTR process_mask = 0, system_mask = 0;
  if (*expected > 1 && GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask) &&
      SetProcessAffinityMask(GetCurrentProcess(), process_mask & (~process_mask + 1))) {
    const auto bound = system_info()->logical_processor_count();
    SetProcessAffinityMask(GetCurrentProcess(), process_mask);
    ASSERT_TRUE(bound);
    EXPECT_EQ(*bound, *expected);
  }
}

TEST(SystemInfoWinTest, EnvironmentVariablesTellUnsetFromEmpty) {
  ASSERT_TRUE(SetEnvironmentVariableW(L"ORVO_TEST_SET", L"caf\u00e9 "));
  ASSERT_TRUE(SetEnvironmentVariableW(L"ORVO_TEST_EMPTY", L""));
  SetEnvironmentVariableW(L"ORVO_TEST_UNSET", nullptr);
  EXPECT_EQ(system_info()->environment_variable("ORVO_TEST_SET"), "caf\xc3\xa9 ");
  EXPECT_EQ(system_info()->environment_variable("ORVO_TEST_EMPTY"), "");
  EXPECT_EQ(system_info()->environment_variable("ORVO_TEST_UNSET"), std::nullopt);
  EXPECT_TRUE(system_info()->environment_variable("SystemDrive"));
}

}  // namespace
}  // namespace orvo::platform
