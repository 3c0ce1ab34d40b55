// orvo-shutdown.exe: the Windows build, a stand-in for shutdown.exe that the
// tests put in place through ORVO_SHUTDOWN_PROGRAM. It only ever simulates:
// the state file keeps the timer, and the answers carry Windows' own exit
// codes whole (1190, 1116). See the help text in orvo_shutdown_cli.cpp.

#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "orvo_shutdown_cli.h"
#include "platform/win/windows_error.h"
#include "simulation.h"

namespace {

using namespace orvo::shutdown_helper;
using orvo::platform::win::narrow;
using orvo::platform::win::widen;

const char* const kSimulationOnly =
    "this Windows build only simulates; set ORVO_SHUTDOWN_SIMULATION_STATE to the path of its state file";

// Console programs write in the console's code page, which is what the
// shutdown runner decodes.
void write_in_console_code_page(DWORD stream, const std::string& utf8) {
  if (utf8.empty()) return;
  std::wstring text = widen(utf8);
  std::wstring lines;
  for (const wchar_t c : text) {
    if (c == L'\n') lines += L'\r';
    lines += c;
  }
  UINT code_page = GetConsoleOutputCP();
  if (code_page == 0) code_page = GetOEMCP();
  const int size =
      WideCharToMultiByte(code_page, 0, lines.data(), static_cast<int>(lines.size()), nullptr, 0, nullptr, nullptr);
  std::string bytes(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(code_page, 0, lines.data(), static_cast<int>(lines.size()), bytes.data(), size, nullptr, nullptr);
  DWORD written = 0;
  WriteFile(GetStdHandle(stream), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(narrow(argv[i]));
  std::optional<std::string> state_path;
  if (const wchar_t* value = _wgetenv(widen(SIMULATION_STATE_VARIABLE).c_str())) state_path = narrow(value);
  const SystemTimer refused{[](const ScheduleRequest&) { return failed_outcome(kSimulationOnly); },
                            [] { return failed_outcome(kSimulationOnly); },
                            []() -> std::string { throw std::runtime_error(kSimulationOnly); }};
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  const CommandLineRun run = run_command_line(args, state_path, refused, now);
  write_in_console_code_page(STD_OUTPUT_HANDLE, run.out);
  write_in_console_code_page(STD_ERROR_HANDLE, run.err);
  return run.exit_code;
}
