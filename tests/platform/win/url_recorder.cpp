// Stands in for the default browser in the browser test: writes the command
// line it was started with (UTF-8) to the file ORVO_URL_RECORD names.

#include <windows.h>

#include <string>

int wmain(int, wchar_t**) {
  wchar_t path[MAX_PATH * 2] = {};
  if (!GetEnvironmentVariableW(L"ORVO_URL_RECORD", path, MAX_PATH * 2)) return 2;
  const std::wstring line = GetCommandLineW();
  std::string utf8(line.size() * 4 + 1, '\0');
  utf8.resize(WideCharToMultiByte(CP_UTF8, 0, line.data(), static_cast<int>(line.size()), utf8.data(),
                                  static_cast<int>(utf8.size()), nullptr, nullptr));
  HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 3;
  DWORD written = 0;
  WriteFile(file, utf8.data(), static_cast<DWORD>(utf8.size()), &written, nullptr);
  CloseHandle(file);
  return 0;
}
