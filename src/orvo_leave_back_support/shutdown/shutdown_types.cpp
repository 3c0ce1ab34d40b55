#include "orvo_leave_back_support/shutdown/shutdown_types.h"

#include "orvo_leave_back_support/text.h"

namespace orvo {

std::string ShutdownRunResult::message() const {
  std::string out = text::trim(stdout_text);
  return out.empty() ? text::trim(stderr_text) : out;
}

}  // namespace orvo
