#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <stdexcept>
#include <string>

#include "orvo_leave_back_support/cloud/extra_ca.h"
#include "orvo_leave_back_support/cloud/http_client.h"
#include "orvo_leave_back_support/cloud/tls_trust.h"

namespace orvo {

namespace {

// Adds the extra bundle's certificates to the connection's certificate store.
// libcurl fills the same store with the system's CA file and folder (this
// libcurl does so lazily, after this callback, once the ClientHello is out),
// so both are trusted; CURLOPT_CAINFO would replace the system's file instead.
// A store shared between connections is not used (CURLOPT_CA_CACHE_TIMEOUT 0):
// libcurl would put it in place of this one.
CURLcode add_extra_ca(CURL*, void* ssl_ctx, void* user) {
  auto& extra = *static_cast<ExtraCa*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  if (auto error = add_extra_ca_bundle(store, extra.path)) {
    extra.error = *error;
    return CURLE_SSL_CACERT_BADFILE;
  }
  return CURLE_OK;
}

void set(CURL* handle, CURLoption option, auto value) {
  const CURLcode code = curl_easy_setopt(handle, option, value);
  if (code != CURLE_OK) {
    throw std::runtime_error(std::string(EXTRA_CA_BUNDLE_ENV) +
                             " needs libcurl built with OpenSSL: " + curl_easy_strerror(code));
  }
}

}  // namespace

void trust_extra_ca(CURL* handle, ExtraCa& extra) {
  set(handle, CURLOPT_CA_CACHE_TIMEOUT, 0L);
  set(handle, CURLOPT_SSL_CTX_FUNCTION, add_extra_ca);
  set(handle, CURLOPT_SSL_CTX_DATA, &extra);
}

}  // namespace orvo
