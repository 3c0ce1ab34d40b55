// The inventory record on Windows, from the Win32 facts Wine answers, each
// field against an independent read of the same source.

#include "orvo_leave_back_support/config/system_inventory.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <string>

namespace orvo {
namespace {

std::string narrow(const wchar_t* text) {
  std::string out(4 * wcslen(text) + 1, '\0');
  out.resize(WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), static_cast<int>(out.size()), nullptr, nullptr) - 1);
  return out;
}

std::string variable(const wchar_t* name) {
  wchar_t value[1024] = {};
  const DWORD size = GetEnvironmentVariableW(name, value, 1024);
  return size == 0 || size >= 1024 ? std::string() : narrow(value);
}

TEST(SystemInventoryWin, EveryFieldMatchesItsWin32Source) {
  const Json record = system_metadata();
  SCOPED_TRACE(record.dump(2));

  MEMORYSTATUSEX memory{};
  memory.dwLength = sizeof memory;
  ASSERT_TRUE(GlobalMemoryStatusEx(&memory));
  EXPECT_EQ(record["ramGb"], _gigabytes(memory.ullTotalPhys));
  EXPECT_TRUE(record.contains("ramFreeGb"));

  wchar_t cpu[256] = {};
  DWORD size = sizeof cpu;
  ASSERT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0",
                         L"ProcessorNameString", RRF_RT_REG_SZ, nullptr, cpu, &size),
            ERROR_SUCCESS);
  std::string cpu_name = narrow(cpu);
  cpu_name.erase(0, cpu_name.find_first_not_of(" \t"));
  cpu_name.erase(cpu_name.find_last_not_of(" \t") + 1);
  EXPECT_EQ(record["cpuName"], cpu_name);

  EXPECT_EQ(record["osVersion"].get<std::string>().rfind("Windows ", 0), 0u);
  EXPECT_EQ(record["architecture"], "AMD64");

  // The fixed drives in letter order; C: is Wine's fixed drive.
  ULARGE_INTEGER caller{}, total{}, free{};
  ASSERT_TRUE(GetDiskFreeSpaceExW(L"C:\\", &caller, &total, &free));
  const std::string details = record["storageDetails"];
  EXPECT_EQ(details.rfind("C: " + _gigabytes(total.QuadPart) + " GB / ", 0), 0u) << details;
  EXPECT_EQ(details.find(":\\"), std::string::npos);  // drives named without their backslash
  const std::string system_drive = variable(L"SystemDrive");
  EXPECT_EQ(record["systemDrive"], system_drive.empty() ? "C:" : system_drive);

  // The computer name and the account as Windows names them.
  const std::string computer = variable(L"COMPUTERNAME");
  if (!computer.empty()) {
    EXPECT_EQ(record["computerName"], computer);
  }
  wchar_t user[257] = {};
  DWORD user_size = 257;
  ASSERT_TRUE(GetUserNameW(user, &user_size));
  const std::string domain = variable(L"USERDOMAIN");
  const std::string expected_user = !domain.empty() && _stricmp(domain.c_str(), computer_name().c_str()) != 0
                                        ? domain + "\\" + narrow(user)
                                        : narrow(user);
  EXPECT_EQ(record["windowsUsername"], expected_user);

  EXPECT_TRUE(_inventory_complete(record));
  EXPECT_EQ(record["collectedAt"], record["inventoryUpdatedAt"]);
}

}  // namespace
}  // namespace orvo
