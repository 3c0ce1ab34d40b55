#include "orvo_leave_back_support/cloud/tls_trust.h"

#include <openssl/err.h>

#include "orvo_leave_back_support/cloud/http_client.h"
#include "platform/system_certificates.h"

namespace orvo {

std::optional<std::string> trust_cloud_servers(SSL_CTX* context) {
  // The HTTP link (Schannel) can trust the store or a file, never both, and
  // refuses the extra bundle; this link refuses it too, so that the two
  // trust exactly the same servers.
  if (extra_ca_bundle_path()) return std::string(EXTRA_CA_BUNDLE_ENV) + EXTRA_CA_BUNDLE_NOT_ON_WINDOWS;
  X509_STORE* store = SSL_CTX_get_cert_store(context);
  for (const std::string& der : platform::system_root_certificates()) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(der.data());
    if (X509* certificate = d2i_X509(nullptr, &bytes, static_cast<long>(der.size()))) {
      X509_STORE_add_cert(store, certificate);  // a root listed twice is no error worth a refusal
      X509_free(certificate);
    }
  }
  // Duplicates and unreadable entries leave errors on this thread's queue,
  // which the handshake would otherwise report as its own.
  ERR_clear_error();
  return std::nullopt;
}

}  // namespace orvo
