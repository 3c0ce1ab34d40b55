#include "platform/local_text.h"

namespace orvo::platform {

std::string_view text_line_end() {
  return "\n";
}

std::tm local_time(std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  return local;
}

}  // namespace orvo::platform
