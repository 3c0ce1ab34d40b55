#pragma once

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvo::platform {

// What a finished child left behind. Both texts are UTF-8: on POSIX the bytes
// as the child wrote them, on Windows decoded from the console (OEM) code page
// that console programs such as shutdown.exe write in.
struct ProcessOutput {
  // The child's exit status. A POSIX child ended by a signal gives 128 plus
  // the signal's number, as shells report it.
  int exit_code = 0;
  std::string stdout_text;
  std::string stderr_text;
};

// How many low bits of the code a child exits with reach its parent: all of
// them on Windows, 8 on POSIX (a child that exits with 1190 is seen as 166).
#ifdef _WIN32
inline constexpr int EXIT_CODE_BITS = 32;
#else
inline constexpr int EXIT_CODE_BITS = 8;
#endif

// The program could not be started (no such file, not executable, no
// resources). Nothing ran.
class ProcessStartError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The child was still running when the time allowed ran out; it has been
// ended (and reaped) before this is thrown.
class ProcessTimeoutError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Runs `program` (an absolute path, UTF-8; it is never looked up on PATH and
// no shell sees the arguments) with `args` as its arguments, hidden: on
// Windows with CREATE_NO_WINDOW, so no console window appears. Standard input
// is the null device; standard output and standard error are captured in
// full (each up to a few MiB, the rest is read and dropped). The child
// inherits the caller's environment. Waits at most `timeout` for the child to
// end; a child still running then is ended by force and ProcessTimeoutError
// is thrown. Any number of threads may run children at once.
ProcessOutput run_hidden_process(const std::string& program, const std::vector<std::string>& args,
                                 std::chrono::milliseconds timeout);

// The absolute path of this system's own shutdown command: Windows'
// shutdown.exe in the system folder (never found through PATH); elsewhere
// the helper orvo-shutdown installed in the running program's own folder.
// Throws std::runtime_error when that folder cannot be determined.
std::string native_shutdown_program();

// The command line CreateProcessW is given for `program` and `args`, written
// so that the Microsoft C runtime's parser (CommandLineToArgvW and the CRT's
// argv) gives back exactly `args`. Portable, so it is tested everywhere.
std::string windows_command_line(const std::string& program, const std::vector<std::string>& args);

}  // namespace orvo::platform
