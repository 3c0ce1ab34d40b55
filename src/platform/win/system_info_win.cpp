#include "platform/system_info.h"

#include <windows.h>

#include "platform/win/windows_error.h"

namespace orvo::platform {
namespace {

// The version Windows really runs. GetVersionExW answers what the program's
// manifest claims to support, so the version comes from ntdll instead.
using RtlGetVersionFunction = LONG(WINAPI*)(OSVERSIONINFOW*);

std::optional<OSVERSIONINFOW> real_windows_version() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  if (!ntdll) return std::nullopt;
  auto get_version =
      reinterpret_cast<RtlGetVersionFunction>(reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")));
  if (!get_version) return std::nullopt;
  OSVERSIONINFOW info{};
  info.dwOSVersionInfoSize = sizeof info;
  if (get_version(&info) != 0) return std::nullopt;
  return info;
}

// The release name Windows gives itself: 10.0 with build 22000 or later is 11.
std::string release_name(const OSVERSIONINFOW& info) {
  const DWORD major = info.dwMajorVersion;
  const DWORD minor = info.dwMinorVersion;
  if (major == 10 && minor == 0) return info.dwBuildNumber >= 22000 ? "11" : "10";
  if (major == 6 && minor == 3) return "8.1";
  if (major == 6 && minor == 2) return "8";
  if (major == 6 && minor == 1) return "7";
  return std::to_string(major) + "." + std::to_string(minor);
}

std::string machine_name(WORD architecture) {
  switch (architecture) {
    case PROCESSOR_ARCHITECTURE_AMD64:
      return "AMD64";
    case PROCESSOR_ARCHITECTURE_ARM64:
      return "ARM64";
    case PROCESSOR_ARCHITECTURE_INTEL:
      return "x86";
    case PROCESSOR_ARCHITECTURE_ARM:
      return "ARM";
    case PROCESSOR_ARCHITECTURE_IA64:
      return "IA64";
    default:
      return {};
  }
}

class WindowsSystemInfo final : public SystemInfo {
 public:
  std::optional<MemoryStatus> memory_status() override {
    MEMORYSTATUSEX status{};
    status.dwLength = sizeof status;
    if (!GlobalMemoryStatusEx(&status)) return std::nullopt;
    return MemoryStatus{status.ullTotalPhys, status.ullAvailPhys};
  }

  std::vector<LogicalDrive> logical_drives() override {
    std::vector<LogicalDrive> drives;
    const DWORD mask = GetLogicalDrives();
    for (int letter = 0; letter < 26; ++letter) {
      if (!(mask & (1u << letter))) continue;
      const wchar_t root[] = {static_cast<wchar_t>(L'A' + letter), L':', L'\\', L'\0'};
      drives.push_back({win::narrow(root), static_cast<DriveType>(GetDriveTypeW(root))});
    }
    return drives;
  }

  std::optional<VolumeSpace> volume_space(const std::string& root) override {
    ULARGE_INTEGER available_to_caller{};
    ULARGE_INTEGER total{};
    ULARGE_INTEGER free{};
    if (!GetDiskFreeSpaceExW(win::widen(root).c_str(), &available_to_caller, &total, &free)) return std::nullopt;
    return VolumeSpace{total.QuadPart, free.QuadPart};
  }

  std::optional<std::string> processor_name() override {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0", 0, KEY_READ, &key) !=
        ERROR_SUCCESS) {
      return std::nullopt;
    }
    std::optional<std::string> name;
    DWORD type = 0;
    DWORD size = 0;
    if (RegQueryValueExW(key, L"ProcessorNameString", nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
        (type == REG_SZ || type == REG_EXPAND_SZ) && size > 0) {
      std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
      DWORD read = static_cast<DWORD>(value.size() * sizeof(wchar_t));
      if (RegQueryValueExW(key, L"ProcessorNameString", nullptr, &type, reinterpret_cast<BYTE*>(value.data()), &read) ==
          ERROR_SUCCESS) {
        // The stored value may or may not end in a terminator.
        value.resize(wcsnlen(value.c_str(), read / sizeof(wchar_t)));
        name = win::narrow(value);
      }
    }
    RegCloseKey(key);
    return name;
  }

  std::string host_name() override {
    DWORD size = 0;
    GetComputerNameExW(ComputerNameDnsHostname, nullptr, &size);
    if (size == 0) return {};
    std::wstring name(size, L'\0');
    if (!GetComputerNameExW(ComputerNameDnsHostname, name.data(), &size)) return {};
    name.resize(size);
    return win::narrow(name);
  }

  std::optional<std::string> login_name() override {
    wchar_t name[257] = {};  // UNLEN + 1
    DWORD size = 257;
    if (!GetUserNameW(name, &size) || name[0] == L'\0') return std::nullopt;
    return win::narrow(name);
  }

  OsRelease os_release() override {
    OsRelease release;
    release.name = "Windows";
    if (const auto version = real_windows_version()) {
      release.release = release_name(*version);
      release.version = std::to_string(version->dwMajorVersion) + "." + std::to_string(version->dwMinorVersion) + "." +
                        std::to_string(version->dwBuildNumber);
    }
    SYSTEM_INFO system{};
    GetNativeSystemInfo(&system);
    release.machine = machine_name(system.wProcessorArchitecture);
    return release;
  }

  std::optional<unsigned> logical_processor_count() override {
    // All processor groups: a machine with more than 64 logical processors
    // has several.
    DWORD count = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
    if (count == 0) {
      // The group count can be missing where the system info still has the
      // number (Wine in a root without /sys gives 0 for the groups).
      SYSTEM_INFO system{};
      GetNativeSystemInfo(&system);
      count = system.dwNumberOfProcessors;
    }
    if (count == 0) return std::nullopt;
    return static_cast<unsigned>(count);
  }

  std::optional<std::string> environment_variable(const std::string& name) override {
    const std::wstring wide_name = win::widen(name);
    SetLastError(ERROR_SUCCESS);
    DWORD size = GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
    if (size == 0) {
      // 0 is both "not set" and "set and empty"; the last error tells them apart.
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    std::wstring value(size, L'\0');
    size = GetEnvironmentVariableW(wide_name.c_str(), value.data(), size);
    value.resize(size);
    return win::narrow(value);
  }
};

}  // namespace

std::shared_ptr<SystemInfo> system_info() {
  // Never destroyed: threads still running while the process exits use it.
  static const auto& info = *new std::shared_ptr<SystemInfo>(std::make_shared<WindowsSystemInfo>());
  return info;
}

}  // namespace orvo::platform
