#pragma once

// The certificates every TLS connection to the cloud trusts beside the
// system's store: the PEM file named by ORVO_EXTRA_CA_BUNDLE, if any. The
// HTTP client and the WebSocket client read it the same way, so the two links
// trust exactly the same servers.

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <optional>
#include <string>

namespace orvo {

// The path named by EXTRA_CA_BUNDLE_ENV, or nothing when unset or empty.
std::optional<std::string> extra_ca_bundle_path();

// Adds every certificate of the PEM file at `path` to `store`. Returns an
// error text when the file cannot be read or holds no certificate (the caller
// then refuses the connection rather than trusting less or more than asked),
// nothing on success. Leaves no error on the thread's OpenSSL error queue.
std::optional<std::string> add_extra_ca_bundle(X509_STORE* store, const std::string& path);

// Makes `context` verify servers against what the cloud's connections trust:
// the system's roots (OpenSSL's default paths; on Windows the certificate
// store, which OpenSSL does not read) and, where the platform allows it, the
// extra bundle (Windows refuses it, as its HTTP link does). Returns an error
// text, and the caller refuses the connection; nothing on success.
// One file per platform: tls_trust_system.cpp, tls_trust_windows.cpp.
std::optional<std::string> trust_cloud_servers(SSL_CTX* context);

}  // namespace orvo
