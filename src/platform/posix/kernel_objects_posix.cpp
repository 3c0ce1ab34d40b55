#include "platform/kernel_objects.h"

// Named mutexes and manual-reset events for POSIX systems, modelled on the
// Windows objects.
//
// Every named object is one file in the user's runtime folder, shared by all
// processes of the user, and one in-process record per name (`Shared`),
// shared by all handles of this process. Open-file-description locks (Linux
// F_OFD_SETLK) on single bytes of the file carry the cross-process state:
//
//   byte 0 (guard)     write-locked while a process creates or opens the object,
//                      so that "is it new?" and "take part" are one step;
//   byte 1 (presence)  read-locked by every process that holds a handle; a
//                      create that can write-lock it is the only holder, so the
//                      object is new and its content is reset;
//   byte 2 (owner)     write-locked by the process one of whose threads owns
//                      the mutex.
//
// The file's content is the object's kind (byte 0: 'M' mutex, 'E' event) and
// its state (byte 1): for a mutex 'O' while owned and 'F' once released; for
// an event '1' signalled and '0' not. The kernel drops a crashed process's
// locks but leaves the content, so a mutex whose owner lock can be taken while
// the content still says 'O' was abandoned. An exiting thread that still owns
// a mutex drops the owner lock the same way (see OwnedMutexes).
//
// Waiting for another process's change of a mutex polls every 20 ms; a
// change made in this process wakes its waiters at once. An event is what a
// running instance listens on all day long, so its waiters sleep on an
// inotify watch of the object's file, which every set and reset writes, from
// whichever process: an idle program is not woken until the event changes or
// its time-out ends. Where no watch can be had, the event's waiters look
// every 100 ms instead.

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace orvo::platform {
namespace {

using Clock = std::chrono::steady_clock;

constexpr off_t GUARD_BYTE = 0;
constexpr off_t PRESENCE_BYTE = 1;
constexpr off_t OWNER_BYTE = 2;

constexpr off_t KIND_OFFSET = 0;
constexpr off_t STATE_OFFSET = 1;

constexpr char MUTEX_KIND = 'M';
constexpr char EVENT_KIND = 'E';
constexpr char MUTEX_OWNED = 'O';
constexpr char MUTEX_FREE = 'F';
constexpr char EVENT_SET = '1';
constexpr char EVENT_CLEAR = '0';

constexpr auto POLL_INTERVAL = std::chrono::milliseconds(20);
constexpr auto EVENT_POLL_INTERVAL = std::chrono::milliseconds(100);

// Windows numbers for the failures a create can meet here.
constexpr std::uint32_t ERROR_PATH_NOT_FOUND_CODE = 3;
constexpr std::uint32_t ERROR_ACCESS_DENIED_CODE = 5;
constexpr std::uint32_t ERROR_GEN_FAILURE_CODE = 31;
constexpr std::uint32_t ERROR_FILENAME_EXCED_RANGE_CODE = 206;

// Longest file name we make; names longer than this after encoding are refused.
constexpr size_t MAX_FILE_NAME = 200;

struct Failure {
  std::uint32_t code;
  std::string message;
};

Failure failure_from_errno(int error, const std::string& what) {
  std::uint32_t code = ERROR_GEN_FAILURE_CODE;
  if (error == EACCES || error == EPERM) code = ERROR_ACCESS_DENIED_CODE;
  if (error == ENOENT || error == ENOTDIR) code = ERROR_PATH_NOT_FOUND_CODE;
  if (error == ENAMETOOLONG) code = ERROR_FILENAME_EXCED_RANGE_CODE;
  return {code, what + ": " + std::strerror(error)};
}

// 0 on success, else the errno value (EAGAIN or EACCES: another holder).
int lock_byte(int fd, off_t byte, short type, bool block) {
  struct flock request {};
  request.l_type = type;
  request.l_whence = SEEK_SET;
  request.l_start = byte;
  request.l_len = 1;
  while (fcntl(fd, block ? F_OFD_SETLKW : F_OFD_SETLK, &request) == -1) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

bool is_conflict(int error) {
  return error == EAGAIN || error == EACCES;
}

bool write_byte(int fd, off_t offset, char value) {
  while (pwrite(fd, &value, 1, offset) != 1) {
    if (errno != EINTR) return false;
  }
  return true;
}

std::optional<char> read_byte(int fd, off_t offset) {
  char value = 0;
  for (;;) {
    const ssize_t n = pread(fd, &value, 1, offset);
    if (n == 1) return value;
    if (n == 0) return std::nullopt;
    if (errno != EINTR) return std::nullopt;
  }
}

// The folder that scopes the objects to the user. One that is not the user's
// alone (owned by the user, no access for group or others, no symbolic link)
// is refused: another user could otherwise plant or watch our objects.
std::optional<std::string> secure_folder(const std::string& path, Failure& failure) {
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    failure = failure_from_errno(errno, "Cannot create " + path);
    return std::nullopt;
  }
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) {
    failure = failure_from_errno(errno, "Cannot inspect " + path);
    return std::nullopt;
  }
  if (!S_ISDIR(info.st_mode) || info.st_uid != geteuid() || (info.st_mode & 077) != 0) {
    failure = {ERROR_ACCESS_DENIED_CODE, path + " is not a private folder of this user"};
    return std::nullopt;
  }
  return path;
}

std::optional<std::string> objects_folder(Failure& failure) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && runtime[0] == '/') {
    struct stat info {};
    if (stat(runtime, &info) == 0 && S_ISDIR(info.st_mode)) {
      return secure_folder(std::string(runtime) + "/orvo-kernel-objects", failure);
    }
  }
  return secure_folder("/tmp/orvo-" + std::to_string(geteuid()), failure);
}

// Letters, digits, '_' and '-' stay; every other byte becomes %XX, so that
// "Local\OrvoAttendance_v210_Primary" becomes "Local%5COrvoAttendance_v210_Primary"
// and no name can climb out of the folder.
std::string file_name_for(const std::string& name) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : name) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0x0F];
    }
  }
  return out;
}

// One per named object per process (or per unnamed object), shared by its
// handles. For an unnamed object fd is -1 and the state lives in memory.
struct Shared {
  Shared(std::string name_, char kind_, int fd_) : name(std::move(name_)), kind(kind_), fd(fd_) {}
  ~Shared() {
    if (fd >= 0) close(fd);  // drops this process's presence
  }
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  const std::string name;
  const char kind;
  const int fd;

  std::mutex lock;
  std::condition_variable changed;

  // mutex: which thread of this process owns it
  bool owned = false;
  std::thread::id owner;
  unsigned long recursion = 0;
  // unnamed objects only: the state byte in memory
  char memory_state = 0;

  char state() const {
    if (fd < 0) return memory_state;
    return read_byte(fd, STATE_OFFSET).value_or(0);
  }
  bool set_state(char value) {
    if (fd < 0) {
      memory_state = value;
      return true;
    }
    return write_byte(fd, STATE_OFFSET, value);
  }
};

// The process's named objects. The record of a name is destroyed (and its file
// closed) under this lock, so a create never meets its own process's presence
// lock on a record that is on its way out. Recursive because dropping a record
// inside a create can be that record's last reference.
std::recursive_mutex& registry_lock() {
  // Never destroyed, like the registry: objects may be released while the
  // process exits.
  static auto& lock = *new std::recursive_mutex;
  return lock;
}
std::map<std::string, std::weak_ptr<Shared>>& registry() {
  static auto& records = *new std::map<std::string, std::weak_ptr<Shared>>;
  return records;
}

std::shared_ptr<Shared> make_shared_record(std::string name, char kind, int fd) {
  const bool named = fd >= 0;
  return std::shared_ptr<Shared>(new Shared(std::move(name), kind, fd), [named](Shared* record) {
    if (!named) {
      delete record;
      return;
    }
    std::lock_guard<std::recursive_mutex> guard(registry_lock());
    auto& records = registry();
    auto it = records.find(record->name);
    if (it != records.end() && it->second.expired()) records.erase(it);
    delete record;
  });
}

// Mutexes owned by the current thread. A thread that ends while it still owns
// one abandons it: the owner lock goes, the state stays 'O', and the next
// thread to acquire it learns that it was abandoned.
struct OwnedMutexes {
  std::vector<std::shared_ptr<Shared>> records;

  ~OwnedMutexes() {
    for (auto& record : records) {
      std::lock_guard<std::mutex> guard(record->lock);
      record->owned = false;
      record->recursion = 0;
      if (record->fd >= 0) lock_byte(record->fd, OWNER_BYTE, F_UNLCK, false);
      record->changed.notify_all();
    }
  }
  void remove(const std::shared_ptr<Shared>& record) {
    records.erase(std::remove(records.begin(), records.end(), record), records.end());
  }
};
thread_local OwnedMutexes owned_by_this_thread;

// Makes the calling thread the owner of a mutex whose owner lock this process
// holds (or of an unnamed mutex). The caller holds record->lock. True when the
// previous owner ended without releasing it.
bool become_owner(const std::shared_ptr<Shared>& record) {
  const bool abandoned = record->state() == MUTEX_OWNED;
  record->set_state(MUTEX_OWNED);
  record->owned = true;
  record->owner = std::this_thread::get_id();
  record->recursion = 1;
  owned_by_this_thread.records.push_back(record);
  return abandoned;
}

class PosixMutex final : public NamedMutex {
 public:
  explicit PosixMutex(std::shared_ptr<Shared> record) : record_(std::move(record)) {}

  WaitResult wait(std::uint32_t timeout_ms) override {
    const bool forever = timeout_ms == KERNEL_WAIT_INFINITE;
    const auto deadline = Clock::now() + std::chrono::milliseconds(forever ? 0 : timeout_ms);
    std::unique_lock<std::mutex> guard(record_->lock);
    if (record_->owned && record_->owner == std::this_thread::get_id()) {
      ++record_->recursion;
      return WaitResult::object_0;
    }
    for (;;) {
      bool held_elsewhere = false;
      if (!record_->owned) {
        const int error = record_->fd < 0 ? 0 : lock_byte(record_->fd, OWNER_BYTE, F_WRLCK, false);
        if (error == 0) return become_owner(record_) ? WaitResult::abandoned_0 : WaitResult::object_0;
        if (!is_conflict(error)) return WaitResult::failed;
        held_elsewhere = true;
      }
      const auto now = Clock::now();
      if (!forever && now >= deadline) return WaitResult::timeout;
      // A thread of this process wakes us when it lets go; another process
      // can only be polled.
      if (held_elsewhere) {
        const auto until = forever ? now + POLL_INTERVAL : std::min(deadline, now + POLL_INTERVAL);
        record_->changed.wait_until(guard, until);
      } else if (forever) {
        record_->changed.wait(guard);
      } else {
        record_->changed.wait_until(guard, deadline);
      }
    }
  }

  bool release() override {
    std::lock_guard<std::mutex> guard(record_->lock);
    if (!record_->owned || record_->owner != std::this_thread::get_id()) {
      return false;
    }
    if (--record_->recursion > 0) return true;
    // The state says "released" before the lock goes, so that nobody can
    // mistake this release for an abandonment.
    record_->set_state(MUTEX_FREE);
    if (record_->fd >= 0) lock_byte(record_->fd, OWNER_BYTE, F_UNLCK, false);
    record_->owned = false;
    owned_by_this_thread.remove(record_);
    record_->changed.notify_all();
    return true;
  }

 private:
  std::shared_ptr<Shared> record_;
};

class PosixEvent final : public NamedEvent {
 public:
  explicit PosixEvent(std::shared_ptr<Shared> record) : record_(std::move(record)) {}

  WaitResult wait(std::uint32_t timeout_ms) override {
    const bool forever = timeout_ms == KERNEL_WAIT_INFINITE;
    const auto deadline = Clock::now() + std::chrono::milliseconds(forever ? 0 : timeout_ms);
    if (record_->fd >= 0) {
      if (const auto watched = wait_watching_file(forever, deadline)) return *watched;
    }
    std::unique_lock<std::mutex> guard(record_->lock);
    for (;;) {
      if (record_->state() == EVENT_SET) return WaitResult::object_0;
      const auto now = Clock::now();
      if (!forever && now >= deadline) return WaitResult::timeout;
      if (record_->fd < 0 && forever) {
        record_->changed.wait(guard);
      } else if (record_->fd < 0) {
        record_->changed.wait_until(guard, deadline);
      } else {
        const auto until = forever ? now + EVENT_POLL_INTERVAL : std::min(deadline, now + EVENT_POLL_INTERVAL);
        record_->changed.wait_until(guard, until);
      }
    }
  }

  bool set() override { return change(EVENT_SET); }
  bool reset() override { return change(EVENT_CLEAR); }

 private:
  bool change(char state) {
    std::lock_guard<std::mutex> guard(record_->lock);
    const bool ok = record_->set_state(state);
    record_->changed.notify_all();
    return ok;
  }

  // Empty when no watch can be set up (no inotify, its limits reached): the
  // caller then polls.
  std::optional<WaitResult> wait_watching_file(bool forever, Clock::time_point deadline) {
    const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (watch < 0) return std::nullopt;
    // Watched before the state is read, so that a change right after the
    // read is not missed. The descriptor's own link names exactly our file.
    const std::string self_link = "/proc/self/fd/" + std::to_string(record_->fd);
    if (inotify_add_watch(watch, self_link.c_str(), IN_MODIFY) < 0) {
      close(watch);
      return std::nullopt;
    }
    WaitResult result = WaitResult::failed;
    for (;;) {
      {
        std::lock_guard<std::mutex> guard(record_->lock);
        if (record_->state() == EVENT_SET) {
          result = WaitResult::object_0;
          break;
        }
      }
      int wait_ms = -1;
      if (!forever) {
        const auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (remaining.count() <= 0) {
          result = WaitResult::timeout;
          break;
        }
        wait_ms = static_cast<int>(std::min<long long>(remaining.count(), 24LL * 3600 * 1000));
      }
      pollfd ready{watch, POLLIN, 0};
      if (poll(&ready, 1, wait_ms) < 0 && errno != EINTR) break;
      char events[4096];
      while (read(watch, events, sizeof events) > 0) {
      }
    }
    close(watch);
    return result;
  }

  std::shared_ptr<Shared> record_;
};

struct Opened {
  std::shared_ptr<Shared> record;
  bool existed = false;
};

// Opens this process's record of a named object, creating the record (and, if
// no process has it, the object) as needed. initial_state is the state byte of
// a new object; a new mutex is owned by the calling thread when own_if_new is
// set, before any other thread or process can open it.
std::optional<Opened> open_named(const std::string& name, char kind, char initial_state, bool own_if_new,
                                 Failure& failure) {
  std::lock_guard<std::recursive_mutex> guard(registry_lock());
  auto& records = registry();
  if (auto it = records.find(name); it != records.end()) {
    if (auto record = it->second.lock()) {
      if (record->kind != kind) {
        failure = {KERNEL_ERROR_INVALID_HANDLE, "The name " + name + " belongs to an object of another kind"};
        return std::nullopt;
      }
      return Opened{record, true};
    }
  }

  const std::string file_name = file_name_for(name);
  if (file_name.size() > MAX_FILE_NAME) {
    failure = {ERROR_FILENAME_EXCED_RANGE_CODE, "The object name is too long"};
    return std::nullopt;
  }
  const auto folder = objects_folder(failure);
  if (!folder) return std::nullopt;
  const std::string path = *folder + "/" + file_name;
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    failure = failure_from_errno(errno, "Cannot open " + path);
    return std::nullopt;
  }
  auto fail = [&](Failure f) -> std::optional<Opened> {
    close(fd);
    failure = std::move(f);
    return std::nullopt;
  };

  if (int error = lock_byte(fd, GUARD_BYTE, F_WRLCK, true); error != 0) {
    return fail(failure_from_errno(error, "Cannot lock " + path));
  }
  bool existed = false;
  const int sole = lock_byte(fd, PRESENCE_BYTE, F_WRLCK, false);
  if (sole == 0) {
    // Nobody holds the object: whatever the file says is left from an object
    // that has ended. Start afresh.
    const char content[2] = {kind, initial_state};
    if (ftruncate(fd, 0) != 0 || pwrite(fd, content, 2, 0) != 2) {
      return fail(failure_from_errno(errno, "Cannot write " + path));
    }
    if (own_if_new) {
      if (int error = lock_byte(fd, OWNER_BYTE, F_WRLCK, false); error != 0) {
        return fail(failure_from_errno(error, "Cannot lock " + path));
      }
    }
  } else if (is_conflict(sole)) {
    existed = true;
    if (read_byte(fd, KIND_OFFSET) != kind) {
      return fail({KERNEL_ERROR_INVALID_HANDLE, "The name " + name + " belongs to an object of another kind"});
    }
  } else {
    return fail(failure_from_errno(sole, "Cannot lock " + path));
  }
  // Turning the write lock into a read lock is atomic for these locks, and the
  // guard keeps other creates out meanwhile.
  if (int error = lock_byte(fd, PRESENCE_BYTE, F_RDLCK, false); error != 0) {
    return fail(failure_from_errno(error, "Cannot lock " + path));
  }

  auto record = make_shared_record(name, kind, fd);
  if (own_if_new && !existed) {
    std::lock_guard<std::mutex> owner_guard(record->lock);
    become_owner(record);
  }
  lock_byte(fd, GUARD_BYTE, F_UNLCK, false);
  records[name] = record;
  return Opened{record, existed};
}

template <typename Object>
KernelObjectCreation<Object> failed_creation(const Failure& failure) {
  KernelObjectCreation<Object> result;
  result.last_error = failure.code;
  result.error_message = failure.message;
  return result;
}

class PosixKernelObjects final : public KernelObjects {
 public:
  KernelObjectCreation<NamedMutex> create_mutex(const std::string& name, bool initial_owner) override {
    Opened opened;
    if (name.empty()) {
      opened.record = make_shared_record({}, MUTEX_KIND, -1);
      opened.record->memory_state = MUTEX_FREE;
      if (initial_owner) {
        std::lock_guard<std::mutex> guard(opened.record->lock);
        become_owner(opened.record);
      }
    } else {
      Failure failure;
      auto named = open_named(name, MUTEX_KIND, MUTEX_FREE, initial_owner, failure);
      if (!named) return failed_creation<NamedMutex>(failure);
      opened = std::move(*named);
    }
    KernelObjectCreation<NamedMutex> result;
    result.handle = std::make_unique<PosixMutex>(opened.record);
    result.last_error = opened.existed ? KERNEL_ERROR_ALREADY_EXISTS : KERNEL_ERROR_NONE;
    return result;
  }

  KernelObjectCreation<NamedEvent> create_event(const std::string& name, bool initially_signalled) override {
    const char initial = initially_signalled ? EVENT_SET : EVENT_CLEAR;
    Opened opened;
    if (name.empty()) {
      opened.record = make_shared_record({}, EVENT_KIND, -1);
      opened.record->memory_state = initial;
    } else {
      Failure failure;
      auto named = open_named(name, EVENT_KIND, initial, false, failure);
      if (!named) return failed_creation<NamedEvent>(failure);
      opened = std::move(*named);
    }
    KernelObjectCreation<NamedEvent> result;
    result.handle = std::make_unique<PosixEvent>(opened.record);
    result.last_error = opened.existed ? KERNEL_ERROR_ALREADY_EXISTS : KERNEL_ERROR_NONE;
    return result;
  }
};

}  // namespace

std::shared_ptr<KernelObjects> system_kernel_objects() {
  // Never destroyed: threads still running while the process exits use it.
  static const auto& objects = *new std::shared_ptr<KernelObjects>(std::make_shared<PosixKernelObjects>());
  return objects;
}

}  // namespace orvo::platform
