#include "platform/system_certificates.h"

namespace orvo::platform {

std::vector<std::string> system_root_certificates() {
  return {};
}

}  // namespace orvo::platform
