#include "orvo_leave_back_support/cloud/tls_trust.h"

#include <openssl/err.h>

namespace orvo {

std::optional<std::string> trust_cloud_servers(SSL_CTX* context) {
  if (SSL_CTX_set_default_verify_paths(context) != 1) {
    ERR_clear_error();
    return std::string("the system's certificates could not be loaded");
  }
  if (const auto extra = extra_ca_bundle_path()) return add_extra_ca_bundle(SSL_CTX_get_cert_store(context), *extra);
  return std::nullopt;
}

}  // namespace orvo
