#include "simulation.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>

namespace orvo::shutdown_helper {

namespace {

using Json = nlohmann::ordered_json;

std::string errno_text(int error) {
  return std::error_code(error, std::generic_category()).message();
}

// Serialises every run that changes the state: two runs at once must not both
// see "nothing scheduled" and both arm. The lock lives in a file beside the
// state because the state file itself is replaced on every write.
class StateLock {
 public:
  explicit StateLock(const std::string& state_path) {
    const std::string path = state_path + ".lock";
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) throw std::runtime_error("cannot open " + path + ": " + errno_text(errno));
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) {
        const int error = errno;
        ::close(fd_);
        throw std::runtime_error("cannot lock " + path + ": " + errno_text(error));
      }
    }
  }
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;
  ~StateLock() { ::close(fd_); }  // closing releases the lock

 private:
  int fd_ = -1;
};

Json idle_state() {
  return Json{{"scheduled", false},
              {"due_epoch", 0.0},
              {"seconds", 0},
              {"comment", ""},
              {"scheduled_at_epoch", 0.0},
              {"fired", Json::array()},
              {"invocations", Json::array()}};
}

void set_idle(Json& state) {
  state["scheduled"] = false;
  state["due_epoch"] = 0.0;
  state["seconds"] = 0;
  state["comment"] = "";
  state["scheduled_at_epoch"] = 0.0;
}

// A missing or empty file is a machine with nothing scheduled.
Json load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (!std::filesystem::exists(path)) return idle_state();
    throw std::runtime_error("cannot open " + path);
  }
  std::stringstream text;
  text << in.rdbuf();
  if (text.str().find_first_not_of(" \t\r\n") == std::string::npos) return idle_state();
  Json read;
  try {
    read = Json::parse(text.str());
  } catch (const std::exception& e) {
    throw std::runtime_error(path + " is not valid JSON: " + e.what());
  }
  if (!read.is_object()) throw std::runtime_error(path + " does not hold a JSON object");
  // Whatever the file lacks gets its idle value; fields of the wrong type are
  // a broken file, not something to guess about.
  Json state = idle_state();
  for (auto& [key, value] : read.items()) state[key] = value;
  if (!state["scheduled"].is_boolean() || !state["due_epoch"].is_number() || !state["comment"].is_string() ||
      !state["fired"].is_array() || !state["invocations"].is_array()) {
    throw std::runtime_error(path + " is not a simulation state (a field has the wrong type)");
  }
  return state;
}

void keep_newest(Json& list, std::size_t count) {
  if (list.size() > count) list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(list.size() - count));
}

// A shutdown whose due time has come has happened, as far as anyone can tell
// from outside: it moves to "fired" and the machine is back to nothing
// scheduled (the simulated computer is on again at once).
void settle(Json& state, double now) {
  if (state["scheduled"].get<bool>() && state["due_epoch"].get<double>() <= now) {
    state["fired"].push_back(
        Json{{"due_epoch", state["due_epoch"]}, {"comment", state["comment"]}, {"noticed_at_epoch", now}});
    keep_newest(state["fired"], MAX_FIRED_KEPT);
    set_idle(state);
  }
}

void write_file_fully(int fd, const std::string& text, const std::string& path) {
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("cannot write " + path + ": " + errno_text(errno));
    }
    written += static_cast<std::size_t>(n);
  }
}

// Readers without the lock (tests, the demo) see either the old or the new
// state whole: the new one is written beside it, flushed, and renamed over.
void store(const std::string& path, const Json& state) {
  const std::string temporary = path + ".tmp." + std::to_string(::getpid());
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot create " + temporary + ": " + errno_text(errno));
  try {
    write_file_fully(fd, state.dump(2, ' ', false, Json::error_handler_t::replace) + "\n", temporary);
    if (::fsync(fd) != 0) throw std::runtime_error("cannot flush " + temporary + ": " + errno_text(errno));
  } catch (...) {
    ::close(fd);
    ::unlink(temporary.c_str());
    throw;
  }
  ::close(fd);
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    throw std::runtime_error("cannot replace " + path + ": " + errno_text(error));
  }
  auto folder = std::filesystem::path(path).parent_path();
  if (folder.empty()) folder = ".";
  const int folder_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder_fd >= 0) {
    ::fsync(folder_fd);
    ::close(folder_fd);
  }
}

Outcome apply(Json& state, const Request& request, double now) {
  if (const auto* schedule = std::get_if<ScheduleRequest>(&request)) {
    if (state["scheduled"].get<bool>()) return already_scheduled_outcome();
    state["scheduled"] = true;
    state["due_epoch"] = now + static_cast<double>(schedule->seconds);
    state["seconds"] = schedule->seconds;
    state["comment"] = schedule->comment;
    state["scheduled_at_epoch"] = now;
    return scheduled_outcome();
  }
  if (std::holds_alternative<AbortRequest>(request)) {
    if (!state["scheduled"].get<bool>()) return nothing_to_abort_outcome();
    set_idle(state);
    return aborted_outcome();
  }
  if (const auto* invalid = std::get_if<InvalidRequest>(&request)) return invalid_outcome(invalid->reason);
  return failed_outcome("this request does not change the simulation state");
}

}  // namespace

Outcome simulate(const std::string& path, const Request& request, const std::vector<std::string>& args, double now) {
  try {
    StateLock lock(path);
    Json state = load(path);
    settle(state, now);
    Outcome outcome = apply(state, request, now);

    auto& invocations = state["invocations"];
    const long long seq = invocations.empty() ? 1 : invocations.back().value("seq", 0LL) + 1;
    invocations.push_back(Json{{"seq", seq},
                               {"at_epoch", now},
                               {"pid", static_cast<long long>(::getpid())},
                               {"args", args},
                               {"exit_code", outcome.exit_code},
                               {"result", outcome.result}});
    keep_newest(invocations, MAX_INVOCATIONS_KEPT);
    store(path, state);
    return outcome;
  } catch (const std::exception& e) {
    return failed_outcome(std::string("simulation state: ") + e.what());
  }
}

std::string simulation_status(const std::string& path, double now) {
  Json state = load(path);
  settle(state, now);
  return Json{{"mode", "simulation"},
              {"scheduled", state["scheduled"]},
              {"due_epoch", state["due_epoch"]},
              {"comment", state["comment"]}}
      .dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace orvo::shutdown_helper
