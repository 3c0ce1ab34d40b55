#include <stdexcept>
#include <string>

#include "orvo_leave_back_support/cloud/extra_ca.h"
#include "orvo_leave_back_support/cloud/http_client.h"

namespace orvo {

// Schannel verifies against either the Windows certificate store or a given
// CA file, never both; trusting the file alone would drop the roots users
// rely on, so an extra bundle is refused rather than taken in their place.
void trust_extra_ca(CURL*, ExtraCa&) {
  throw std::runtime_error(std::string(EXTRA_CA_BUNDLE_ENV) + EXTRA_CA_BUNDLE_NOT_ON_WINDOWS);
}

}  // namespace orvo
