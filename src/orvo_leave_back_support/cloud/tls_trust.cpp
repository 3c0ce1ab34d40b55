#include "orvo_leave_back_support/cloud/tls_trust.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <cstdlib>

#include "orvo_leave_back_support/cloud/http_client.h"

namespace orvo {

std::optional<std::string> extra_ca_bundle_path() {
  const char* extra = std::getenv(EXTRA_CA_BUNDLE_ENV);
  if (extra == nullptr || *extra == '\0') return std::nullopt;
  return std::string(extra);
}

std::optional<std::string> add_extra_ca_bundle(X509_STORE* store, const std::string& path) {
  int added = 0;
  if (BIO* file = BIO_new_file(path.c_str(), "r")) {
    if (STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(file, nullptr, nullptr, nullptr)) {
      for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
        X509_INFO* info = sk_X509_INFO_value(infos, i);
        if (info->x509 != nullptr && X509_STORE_add_cert(store, info->x509) == 1) ++added;
      }
      sk_X509_INFO_pop_free(infos, X509_INFO_free);
    }
    BIO_free(file);
  }
  // Reading to the end of a PEM file leaves an error on this thread's queue,
  // which the transport would otherwise report as its own later.
  ERR_clear_error();
  if (added == 0) {
    return "the extra CA bundle " + path + " named by " + EXTRA_CA_BUNDLE_ENV +
           " could not be read or holds no certificate";
  }
  return std::nullopt;
}

}  // namespace orvo
