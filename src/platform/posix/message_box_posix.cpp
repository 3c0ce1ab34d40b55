#include "platform/message_box.h"

#include <cstdio>

namespace orvo::platform {

bool show_fatal_error(const std::string& caption, const std::string& text) {
  const std::string line = caption + ": " + text + "\n";
  const bool written = std::fwrite(line.data(), 1, line.size(), stderr) == line.size();
  return std::fflush(stderr) == 0 && written;
}

}  // namespace orvo::platform
