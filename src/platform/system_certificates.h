#pragma once

#include <string>
#include <vector>

namespace orvo::platform {

// The certificates the system trusts as roots for TLS servers, each DER
// encoded, where TLS code of our own (OpenSSL) cannot find them by itself:
// on Windows those of the certificate store "ROOT" (the machine's and the
// user's, as Windows' own TLS sees them). Elsewhere nothing: OpenSSL reads
// the system's bundle from its default paths. Never throws; a store that
// cannot be opened gives nothing, so that fewer servers are trusted, never more.
std::vector<std::string> system_root_certificates();

}  // namespace orvo::platform
