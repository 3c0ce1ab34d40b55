#include "child_process.h"

#include <windows.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "platform/win/windows_error.h"

namespace orvo::test {

std::string unique_object_name(const std::string& tag) {
  static std::atomic<int> counter{0};
  return "Local\\OrvoTest_" + std::to_string(GetCurrentProcessId()) + "_" + std::to_string(++counter) + "_" + tag;
}

PrivateObjectFolder::PrivateObjectFolder() = default;
PrivateObjectFolder::~PrivateObjectFolder() = default;

std::string helper_program(const std::string& name) {
  wchar_t self[MAX_PATH * 2] = {};
  const DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH * 2);
  if (length == 0) throw std::runtime_error("cannot find the test program's folder");
  std::wstring path(self, length);
  return platform::win::narrow(path.substr(0, path.find_last_of(L"\\/") + 1)) + name + ".exe";
}

struct ScriptedChild::Impl {
  HANDLE process = nullptr;
  HANDLE to_child = nullptr;
  HANDLE from_child = nullptr;
  std::string pending;
  std::optional<int> exit_code;
};

ScriptedChild::ScriptedChild(const std::string& program) : impl_(std::make_unique<Impl>()) {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE child_in = nullptr, child_out = nullptr;
  if (!CreatePipe(&child_in, &impl_->to_child, &inheritable, 0) ||
      !CreatePipe(&impl_->from_child, &child_out, &inheritable, 0)) {
    throw std::runtime_error("CreatePipe failed");
  }
  SetHandleInformation(impl_->to_child, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(impl_->from_child, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = child_in;
  startup.hStdOutput = child_out;
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION info{};
  std::wstring path = platform::win::widen(program);
  std::wstring command_line = L"\"" + path + L"\"";
  const BOOL started = CreateProcessW(path.c_str(), command_line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW,
                                      nullptr, nullptr, &startup, &info);
  CloseHandle(child_in);
  CloseHandle(child_out);
  if (!started) throw std::runtime_error("cannot start " + program);
  CloseHandle(info.hThread);
  impl_->process = info.hProcess;
}

ScriptedChild::~ScriptedChild() {
  if (!impl_->exit_code) kill();
  CloseHandle(impl_->process);
  CloseHandle(impl_->to_child);
  CloseHandle(impl_->from_child);
}

void ScriptedChild::send(const std::string& line) {
  const std::string text = line + "\n";
  DWORD written = 0;
  if (!WriteFile(impl_->to_child, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) ||
      written != text.size()) {
    throw std::runtime_error("cannot write to the child");
  }
}

std::optional<std::string> ScriptedChild::reply(int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (const auto end = impl_->pending.find('\n'); end != std::string::npos) {
      std::string line = impl_->pending.substr(0, end);
      impl_->pending.erase(0, end + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    // Anonymous pipes cannot be read with a time-out; look before reading.
    DWORD available = 0;
    if (!PeekNamedPipe(impl_->from_child, nullptr, 0, nullptr, &available, nullptr)) return std::nullopt;
    if (available == 0) {
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      continue;
    }
    char buffer[256];
    DWORD got = 0;
    if (!ReadFile(impl_->from_child, buffer, std::min<DWORD>(available, sizeof buffer), &got, nullptr) || got == 0) {
      return std::nullopt;
    }
    impl_->pending.append(buffer, got);
  }
}

std::string ScriptedChild::ask(const std::string& line, int timeout_ms) {
  send(line);
  return reply(timeout_ms).value_or("");
}

std::optional<int> ScriptedChild::wait_for_exit(int timeout_ms) {
  if (impl_->exit_code) return impl_->exit_code;
  if (WaitForSingleObject(impl_->process, static_cast<DWORD>(timeout_ms)) != WAIT_OBJECT_0) return std::nullopt;
  DWORD code = 0;
  GetExitCodeProcess(impl_->process, &code);
  impl_->exit_code = static_cast<int>(code);
  return impl_->exit_code;
}

void ScriptedChild::kill() {
  if (impl_->exit_code) return;
  TerminateProcess(impl_->process, 137);
  WaitForSingleObject(impl_->process, INFINITE);
  impl_->exit_code = 137;
}

}  // namespace orvo::test
