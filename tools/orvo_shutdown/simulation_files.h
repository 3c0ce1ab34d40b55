#pragma once

// What simulation mode needs of the file system and the process, one file per
// operating system (simulation_files_posix.cpp, simulation_files_win.cpp), so
// that the timer's logic in simulation.cpp is the same on both.

#include <cstdint>
#include <filesystem>
#include <string>

namespace orvo::shutdown_helper {

// Paths travel as UTF-8; Windows would read a narrow path in the ANSI code page.
inline std::filesystem::path utf8_path(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

// Serialises every run that changes the state: two runs at once must not both
// see "nothing scheduled" and both arm. The lock lives in the file
// "<state>.lock" beside the state because the state file itself is replaced
// on every write; it is released when the object goes, or when the process
// ends however it ends. Throws std::runtime_error when it cannot be taken.
class StateLock {
 public:
  explicit StateLock(const std::string& state_path);
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;
  ~StateLock();

 private:
  std::intptr_t handle_ = -1;
};

// Replaces the state file with `text` so that a reader without the lock
// (tests, the demo) sees either the old or the new state whole: written
// beside it, flushed, and renamed over. Throws std::runtime_error.
void store_state(const std::string& path, const std::string& text);

long long current_process_id();

}  // namespace orvo::shutdown_helper
