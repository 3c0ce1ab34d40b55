#include "platform/thread_name.h"

#include <windows.h>

#include "platform/win/windows_error.h"

namespace orvo::platform {

namespace {

using SetThreadDescriptionFn = HRESULT(WINAPI*)(HANDLE, PCWSTR);
using GetThreadDescriptionFn = HRESULT(WINAPI*)(HANDLE, PWSTR*);

// Both functions came with Windows 10 1607, where they were exported by
// KernelBase.dll alone; later systems export them from kernel32.dll too.
// Older Windows (and some Wine versions) have neither, so they are looked up
// at run time instead of being linked.
FARPROC thread_description_function(const char* name) {
  for (const wchar_t* module : {L"kernel32.dll", L"KernelBase.dll"}) {
    if (HMODULE handle = GetModuleHandleW(module)) {
      if (FARPROC function = GetProcAddress(handle, name)) return function;
    }
  }
  return nullptr;
}

}  // namespace

bool name_current_thread(const std::string& name) {
  const auto set = reinterpret_cast<SetThreadDescriptionFn>(
      reinterpret_cast<void*>(thread_description_function("SetThreadDescription")));
  if (set == nullptr) return false;
  const std::wstring wide = win::widen(name);
  return SUCCEEDED(set(GetCurrentThread(), wide.c_str()));
}

std::string current_thread_name() {
  const auto get = reinterpret_cast<GetThreadDescriptionFn>(
      reinterpret_cast<void*>(thread_description_function("GetThreadDescription")));
  if (get == nullptr) return {};
  PWSTR description = nullptr;
  if (FAILED(get(GetCurrentThread(), &description)) || description == nullptr) return {};
  std::string out = win::narrow(description);
  LocalFree(description);
  return out;
}

}  // namespace orvo::platform
