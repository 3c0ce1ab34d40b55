// Stands in for Windows' shutdown.exe in the shutdown runner's tests. What it
// does comes from the environment variable ORVO_FAKE_SHUTDOWN, a list of
// steps separated by "|", done in order:
//
//   args          write each argument it was given as "[arg]" and a line break
//   out=TEXT      write TEXT to standard output; err=TEXT to standard error
//   out8=HEX      the same with TEXT given as hex UTF-8 bytes; err8=HEX likewise
//   outhex=HEX    write these raw bytes to standard output
//   fill=N        write N bytes to each stream, the two interleaved
//   hold=NAME     open the named mutex NAME and wait until it owns it (it is
//                 abandoned when the process is ended)
//   ready=NAME    set the named manual-reset event NAME
//   sleep=MS      sleep
//   linger=MS     start a copy of this program that inherits both streams
//                 and sleeps MS before it ends (a grandchild that keeps the
//                 output pipes open after this process has ended);
//                 linger=MS,MUTEX,EVENT has it first hold MUTEX and then set
//                 EVENT, so that a test sees it is alive
//   exit=N        the exit code (default 0)
//
// Text is written in the console's code page, as Windows' console programs do.

#include <windows.h>

#include <string>
#include <vector>

namespace {

std::wstring variable(const wchar_t* name) {
  const DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
  if (size == 0) return {};
  std::wstring value(size, L'\0');
  value.resize(GetEnvironmentVariableW(name, value.data(), size));
  return value;
}

std::string hex_bytes(const std::wstring& hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(std::wstring(hex.substr(i, 2)), nullptr, 16));
  }
  return bytes;
}

std::wstring from_utf8(const std::string& utf8) {
  std::wstring wide(utf8.size() + 1, L'\0');
  wide.resize(MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(),
                                  static_cast<int>(wide.size())));
  return wide;
}

std::string in_console_code_page(const std::wstring& text) {
  UINT code_page = GetConsoleOutputCP();
  if (code_page == 0) code_page = GetOEMCP();
  std::string bytes(text.size() * 4 + 1, '\0');
  bytes.resize(WideCharToMultiByte(code_page, 0, text.data(), static_cast<int>(text.size()), bytes.data(),
                                   static_cast<int>(bytes.size()), nullptr, nullptr));
  return bytes;
}

void write(DWORD which, const std::string& bytes) {
  DWORD written = 0;
  WriteFile(GetStdHandle(which), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const std::wstring script = variable(L"ORVO_FAKE_SHUTDOWN");
  int exit_code = 0;
  std::vector<HANDLE> held;
  size_t start = 0;
  while (start <= script.size()) {
    size_t end = script.find(L'|', start);
    if (end == std::wstring::npos) end = script.size();
    const std::wstring step = script.substr(start, end - start);
    start = end + 1;
    const size_t equals = step.find(L'=');
    const std::wstring key = step.substr(0, equals);
    const std::wstring value = equals == std::wstring::npos ? std::wstring() : step.substr(equals + 1);
    if (key == L"args") {
      for (int i = 1; i < argc; ++i)
        write(STD_OUTPUT_HANDLE, in_console_code_page(L"[" + std::wstring(argv[i]) + L"]\r\n"));
    } else if (key == L"out") {
      write(STD_OUTPUT_HANDLE, in_console_code_page(value));
    } else if (key == L"err") {
      write(STD_ERROR_HANDLE, in_console_code_page(value));
    } else if (key == L"out8") {
      write(STD_OUTPUT_HANDLE, in_console_code_page(from_utf8(hex_bytes(value))));
    } else if (key == L"err8") {
      write(STD_ERROR_HANDLE, in_console_code_page(from_utf8(hex_bytes(value))));
    } else if (key == L"outhex") {
      write(STD_OUTPUT_HANDLE, hex_bytes(value));
    } else if (key == L"fill") {
      const std::string out(4096, 'o'), err(4096, 'e');
      for (unsigned long left = std::stoul(value); left > 0;) {
        const unsigned long chunk = left < 4096 ? left : 4096;
        write(STD_OUTPUT_HANDLE, out.substr(0, chunk));
        write(STD_ERROR_HANDLE, err.substr(0, chunk));
        left -= chunk;
      }
    } else if (key == L"hold") {
      HANDLE mutex = CreateMutexW(nullptr, FALSE, value.c_str());
      WaitForSingleObject(mutex, INFINITE);
      held.push_back(mutex);
    } else if (key == L"ready") {
      HANDLE event = CreateEventW(nullptr, TRUE, FALSE, value.c_str());
      SetEvent(event);
      held.push_back(event);
    } else if (key == L"linger") {
      wchar_t self[MAX_PATH * 2] = {};
      GetModuleFileNameW(nullptr, self, MAX_PATH * 2);
      std::wstring steps = L"sleep=" + value;
      if (const auto comma = value.find(L','); comma != std::wstring::npos) {
        const auto second = value.find(L',', comma + 1);
        steps = L"hold=" + value.substr(comma + 1, second - comma - 1) + L"|ready=" + value.substr(second + 1) +
                L"|sleep=" + value.substr(0, comma);
      }
      SetEnvironmentVariableW(L"ORVO_FAKE_SHUTDOWN", steps.c_str());
      STARTUPINFOW startup{};
      startup.cb = sizeof startup;
      startup.dwFlags = STARTF_USESTDHANDLES;
      startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
      startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
      startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
      PROCESS_INFORMATION info{};
      std::wstring command_line = L"\"" + std::wstring(self) + L"\"";
      if (CreateProcessW(self, command_line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr,
                         &startup, &info)) {
        CloseHandle(info.hThread);
        CloseHandle(info.hProcess);
      }
    } else if (key == L"sleep") {
      Sleep(static_cast<DWORD>(std::stoul(value)));
    } else if (key == L"exit") {
      exit_code = std::stoi(value);
    }
  }
  return exit_code;
}
