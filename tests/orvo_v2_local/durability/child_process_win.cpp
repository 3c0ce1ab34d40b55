/*
 * Starts the child with its standard output on an anonymous pipe, which a reader thread drains
 * into a buffer. read_some takes from that buffer under the mutex shared with the thread. kill()
 * ends only the process; the thread goes on until the pipe is empty and broken, so earlier output
 * can still be collected.
 */
#include <windows.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "child_process.h"
#include "platform/win/windows_error.h"

namespace orvo::test {

namespace {

// The exit code TerminateProcess gives the child; it never ends with it itself.
constexpr UINT kKilledExitCode = 0xDEAD;

std::wstring quoted(const std::string& argument) {
  // The test's arguments are paths and words without quotes or trailing backslashes.
  return L"\"" + platform::win::widen(argument) + L"\"";
}

}  // namespace

// Anonymous pipes have no reads with a time-out: a thread reads, the test
// waits for what it has read.
struct KillableChild::Impl {
  HANDLE process = nullptr;
  HANDLE out = nullptr;
  std::thread reader;
  std::mutex mutex;
  std::condition_variable changed;
  std::string unread;
  // Set after the last append: with `unread` empty, nothing more will come.
  bool ended = false;

  void read_all() {
    char buf[4096];
    DWORD got = 0;
    // Blocks without holding the mutex, so read_some can still time out.
    while (ReadFile(out, buf, sizeof buf, &got, nullptr) && got > 0) {
      std::lock_guard lock(mutex);
      unread.append(buf, got);
      changed.notify_all();
    }
    std::lock_guard lock(mutex);
    ended = true;
    changed.notify_all();
  }
};

KillableChild::KillableChild(const std::vector<std::string>& args) : impl_(std::make_unique<Impl>()) {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE child_out = nullptr;
  if (!CreatePipe(&impl_->out, &child_out, &inheritable, 0)) throw std::runtime_error("CreatePipe failed");
  // Both ends were created inheritable; the child should get only the write end.
  SetHandleInformation(impl_->out, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = nullptr;
  startup.hStdOutput = child_out;
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  std::wstring command_line;
  for (const auto& argument : args) command_line += (command_line.empty() ? L"" : L" ") + quoted(argument);
  PROCESS_INFORMATION info{};
  const std::wstring program = platform::win::widen(args.at(0));
  const BOOL started = CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW,
                                      nullptr, nullptr, &startup, &info);
  // Taken before CloseHandle, which may change the last error.
  const DWORD error = GetLastError();
  // With this copy open the pipe would outlive the child, and the destructor's join would hang.
  CloseHandle(child_out);
  if (!started) {
    CloseHandle(impl_->out);
    throw std::runtime_error("cannot start " + args[0] + ": " + platform::win::error_text(error));
  }
  CloseHandle(info.hThread);
  impl_->process = info.hProcess;
  // The raw pointer stays valid because the destructor joins the thread before Impl is freed.
  impl_->reader = std::thread([impl = impl_.get()] { impl->read_all(); });
}

KillableChild::~KillableChild() {
  if (impl_->process) {
    TerminateProcess(impl_->process, kKilledExitCode);
    WaitForSingleObject(impl_->process, INFINITE);
    CloseHandle(impl_->process);
  }
  impl_->reader.join();  // the pipe ends with the child
  CloseHandle(impl_->out);
}

bool KillableChild::read_some(std::string& text, std::chrono::milliseconds limit) {
  std::unique_lock lock(impl_->mutex);
  impl_->changed.wait_for(lock, limit, [&] { return !impl_->unread.empty() || impl_->ended; });
  // Empty but not ended is a time-out and gives true, so a caller looping with a zero limit goes
  // on until the thread has drained the pipe.
  if (impl_->unread.empty()) return !impl_->ended;
  text += impl_->unread;
  impl_->unread.clear();
  return true;
}

bool KillableChild::kill() {
  // Asked before the termination, since afterwards the process is gone either way.
  const bool running = WaitForSingleObject(impl_->process, 0) == WAIT_TIMEOUT;
  TerminateProcess(impl_->process, kKilledExitCode);
  WaitForSingleObject(impl_->process, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(impl_->process, &code);
  CloseHandle(impl_->process);
  // Tells the destructor that the process is already dealt with.
  impl_->process = nullptr;
  return running && code == kKilledExitCode;
}

}  // namespace orvo::test
