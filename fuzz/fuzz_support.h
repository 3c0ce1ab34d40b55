#pragma once

// Small pieces every fuzz target uses: the abort that libFuzzer reports as a
// finding, the UTF-8 check, and a scratch folder for targets that read files.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "orvo_leave_back_support/json.h"

namespace orvo::fuzz {

inline void require(bool condition) {
  if (!condition) std::abort();
}

// Valid UTF-8 is what nlohmann can write back without an error handler.
inline bool is_valid_utf8(const std::string& text) {
  try {
    (void)Json(text).dump();
    return true;
  } catch (const Json::exception&) {
    return false;
  }
}

// A folder of this process for the target's files, on a memory-backed file
// system where there is one (a target writes and syncs files many thousand
// times). The caller empties it.
inline const std::filesystem::path& scratch_folder(const char* name) {
  static const std::filesystem::path dir = [name] {
    std::error_code ec;
    const std::filesystem::path base = std::filesystem::is_directory("/dev/shm", ec)
                                           ? std::filesystem::path("/dev/shm")
                                           : std::filesystem::temp_directory_path();
    return base / (std::string("orvo-") + name + "-fuzz-" + std::to_string(getpid()));
  }();
  return dir;
}

}  // namespace orvo::fuzz
