#pragma once

#include <curl/curl.h>

#include <string>

namespace orvo {

// The extra CA bundle one transfer trusts besides the system's roots, and
// what went wrong reading it (empty while nothing did).
struct ExtraCa {
  std::string path;
  std::string error;
};

// Makes `handle` trust the certificates of `extra.path` as well as the
// system's. A bundle that cannot be read fails the handshake with
// CURLE_SSL_CACERT_BADFILE and leaves the reason in `extra.error`; a TLS
// library that cannot add to the system's roots throws here. `extra` must
// outlive the transfer.
void trust_extra_ca(CURL* handle, ExtraCa& extra);

}  // namespace orvo
