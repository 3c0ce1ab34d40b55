#ifdef _WIN32

#include "platform/process_runner.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>

namespace orvo::platform {

namespace {

constexpr std::size_t kCaptureLimit = 4 * 1024 * 1024;
constexpr DWORD kPipeBufferBytes = 64 * 1024;
// After the child has exited its pipes end soon (under Wine some 200 ms
// later), unless a process it started still holds them; that one is not
// waited for longer than this, and never past the time-out by more than the
// shortest wait.
constexpr DWORD kDrainAfterExitMs = 1000;
constexpr DWORD kShortestDrainMs = 100;

std::wstring widen(const std::string& utf8) {
  if (utf8.empty()) return {};
  const int length = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), length);
  return wide;
}

std::string narrow(const std::wstring& wide) {
  if (wide.empty()) return {};
  const int length =
      WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  std::string utf8(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), utf8.data(), length, nullptr, nullptr);
  return utf8;
}

// Console programs write in the console's code page, which for a child with
// a console of its own (CREATE_NO_WINDOW gives it a hidden one) is the OEM
// code page of the system's language: 437 or 850 for English, 874 for Thai,
// 950 for Traditional Chinese.
std::string from_console_code_page(const std::string& bytes) {
  if (bytes.empty()) return {};
  const int length = MultiByteToWideChar(CP_OEMCP, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_OEMCP, 0, bytes.data(), static_cast<int>(bytes.size()), wide.data(), length);
  return narrow(wide);
}

std::string error_text(DWORD error) {
  wchar_t* buffer = nullptr;
  const DWORD length =
      FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, error, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text = length ? std::wstring(buffer, length) : std::wstring();
  if (buffer) LocalFree(buffer);
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) text.pop_back();
  return (text.empty() ? std::string("error") : narrow(text)) + " (" + std::to_string(error) + ")";
}

std::string seconds_text(std::chrono::milliseconds timeout) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%g", static_cast<double>(timeout.count()) / 1000.0);
  return buffer;
}

class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE handle) : handle_(handle) {}
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() { reset(); }
  HANDLE get() const { return handle_; }
  HANDLE* out() {
    reset();
    return &handle_;
  }
  void reset(HANDLE handle = nullptr) {
    if (handle_ && handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    handle_ = handle;
  }

 private:
  HANDLE handle_ = nullptr;
};

// One pipe read to its end on a thread of its own, so that neither stream
// can fill up and stall the child while the other one is being read.
struct PipeReader {
  HANDLE pipe = nullptr;
  std::string bytes;
  std::atomic<bool> stop{false};
  UniqueHandle thread;

  void keep(const char* data, DWORD size) {
    const std::size_t room = kCaptureLimit - std::min(kCaptureLimit, bytes.size());
    bytes.append(data, std::min<std::size_t>(room, size));
  }

  // What the pipe holds already, without waiting for more.
  void take_what_is_there(char* buffer, DWORD size) {
    DWORD available = 0, got = 0;
    while (PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr) && available > 0 &&
           ReadFile(pipe, buffer, std::min(available, size), &got, nullptr) && got > 0) {
      keep(buffer, got);
    }
  }

  static DWORD WINAPI run(void* self) {
    auto* reader = static_cast<PipeReader*>(self);
    char buffer[8192];
    try {
      for (;;) {
        DWORD got = 0;
        if (reader->stop.load()) break;
        if (!ReadFile(reader->pipe, buffer, sizeof buffer, &got, nullptr)) {
          if (GetLastError() == ERROR_OPERATION_ABORTED) break;  // given up on: see finish
          return 0;                                              // the end of the stream
        }
        if (got == 0) return 0;
        reader->keep(buffer, got);
      }
      // Given up on while the writer's end is still open somewhere: keep
      // whatever the child wrote before it exited.
      reader->take_what_is_there(buffer, sizeof buffer);
    } catch (...) {
      return 1;
    }
    return 0;
  }

  void start() {
    thread.reset(CreateThread(nullptr, 0, &PipeReader::run, this, 0, nullptr));
    if (!thread.get()) throw std::runtime_error("cannot start a reader thread: " + error_text(GetLastError()));
  }

  // Waits up to `wait_ms` for the end of the stream, then gives up on it:
  // the blocked read is cancelled until the thread has returned, and what
  // the pipe held by then is kept.
  void finish(DWORD wait_ms) {
    if (!thread.get()) return;
    if (WaitForSingleObject(thread.get(), wait_ms) == WAIT_OBJECT_0) return;
    stop.store(true);
    while (WaitForSingleObject(thread.get(), 20) != WAIT_OBJECT_0) CancelSynchronousIo(thread.get());
  }
};

class AttributeList {
 public:
  explicit AttributeList(HANDLE* handles, std::size_t count) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_ = std::make_unique<unsigned char[]>(size);
    list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.get());
    if (!InitializeProcThreadAttributeList(list_, 1, 0, &size)) {
      list_ = nullptr;
      throw ProcessStartError("cannot prepare the child: " + error_text(GetLastError()));
    }
    if (!UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles, count * sizeof(HANDLE),
                                   nullptr, nullptr)) {
      throw ProcessStartError("cannot prepare the child: " + error_text(GetLastError()));
    }
  }
  AttributeList(const AttributeList&) = delete;
  AttributeList& operator=(const AttributeList&) = delete;
  ~AttributeList() {
    if (list_) DeleteProcThreadAttributeList(list_);
  }
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::unique_ptr<unsigned char[]> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

void make_pipe(UniqueHandle& read_end, UniqueHandle& write_end) {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE r = nullptr, w = nullptr;
  if (!CreatePipe(&r, &w, &inheritable, kPipeBufferBytes)) {
    throw ProcessStartError("cannot create a pipe: " + error_text(GetLastError()));
  }
  read_end.reset(r);
  write_end.reset(w);
  SetHandleInformation(r, HANDLE_FLAG_INHERIT, 0);
}

}  // namespace

ProcessOutput run_hidden_process(const std::string& program, const std::vector<std::string>& args,
                                 std::chrono::milliseconds timeout) {
  const std::wstring wide_program = widen(program);
  if (!std::filesystem::path(wide_program).is_absolute()) {
    throw ProcessStartError("cannot start " + program + ": not an absolute path");
  }
  std::wstring command_line = widen(windows_command_line(program, args));

  UniqueHandle out_read, out_write, err_read, err_write;
  make_pipe(out_read, out_write);
  make_pipe(err_read, err_write);
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  UniqueHandle null_input(
      CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING, 0, nullptr));
  if (null_input.get() == INVALID_HANDLE_VALUE) {
    throw ProcessStartError("cannot open the null device: " + error_text(GetLastError()));
  }

  // Only these three handles go to the child. Without the list every
  // inheritable handle would, including the pipe ends of a child that
  // another thread is starting at this moment, which would keep that
  // child's streams open until ours exits.
  HANDLE inherited[3] = {null_input.get(), out_write.get(), err_write.get()};
  AttributeList attributes(inherited, 3);

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = null_input.get();
  startup.StartupInfo.hStdOutput = out_write.get();
  startup.StartupInfo.hStdError = err_write.get();
  startup.lpAttributeList = attributes.get();

  PROCESS_INFORMATION info{};
  // The program is named explicitly, so nothing is searched for; the
  // environment (nullptr) is this process's own.
  if (!CreateProcessW(wide_program.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                      CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr, &startup.StartupInfo, &info)) {
    throw ProcessStartError("cannot start " + program + ": " + error_text(GetLastError()));
  }
  UniqueHandle process(info.hProcess);
  CloseHandle(info.hThread);
  out_write.reset();
  err_write.reset();
  null_input.reset();

  PipeReader out_reader, err_reader;
  out_reader.pipe = out_read.get();
  err_reader.pipe = err_read.get();
  // Both streams share one wait, then whatever has not ended is given up on.
  const auto finish_readers = [&](DWORD wait_ms) {
    HANDLE threads[2];
    DWORD count = 0;
    for (PipeReader* reader : {&out_reader, &err_reader}) {
      if (reader->thread.get()) threads[count++] = reader->thread.get();
    }
    if (count > 0) WaitForMultipleObjects(count, threads, TRUE, wait_ms);
    out_reader.finish(0);
    err_reader.finish(0);
  };
  try {
    out_reader.start();
    err_reader.start();
  } catch (...) {
    TerminateProcess(process.get(), 1);
    WaitForSingleObject(process.get(), INFINITE);
    finish_readers(0);
    throw;
  }

  const ULONGLONG started = GetTickCount64();
  const DWORD wait_ms =
      static_cast<DWORD>(std::clamp<long long>(timeout.count(), 0, static_cast<long long>(INFINITE) - 1));
  if (WaitForSingleObject(process.get(), wait_ms) != WAIT_OBJECT_0) {
    TerminateProcess(process.get(), 1);
    WaitForSingleObject(process.get(), INFINITE);
    finish_readers(kShortestDrainMs);
    throw ProcessTimeoutError(program + " did not finish within " + seconds_text(timeout) + " seconds and was ended");
  }
  const ULONGLONG elapsed = GetTickCount64() - started;
  const ULONGLONG left = elapsed < wait_ms ? wait_ms - elapsed : 0;
  finish_readers(static_cast<DWORD>(std::clamp<ULONGLONG>(left, kShortestDrainMs, kDrainAfterExitMs)));

  DWORD exit_code = 0;
  GetExitCodeProcess(process.get(), &exit_code);
  ProcessOutput output;
  output.exit_code = static_cast<int>(exit_code);
  output.stdout_text = from_console_code_page(out_reader.bytes);
  output.stderr_text = from_console_code_page(err_reader.bytes);
  return output;
}

std::string native_shutdown_program() {
  wchar_t folder[MAX_PATH + 1];
  const UINT length = GetSystemDirectoryW(folder, MAX_PATH + 1);
  if (length == 0 || length > MAX_PATH) {
    throw std::runtime_error("cannot find the Windows system folder: " + error_text(GetLastError()));
  }
  return narrow(std::wstring(folder, length) + L"\\shutdown.exe");
}

}  // namespace orvo::platform

#endif  // _WIN32
