#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace orvo {

// The stored text forms of the device token, told apart by their prefix.
// "DPAPI:" + Base64 of a Windows Data Protection blob: written on Windows.
inline constexpr std::string_view DPAPI_TOKEN_PREFIX = "DPAPI:";
// "DEV:" + Base64 of the token's bytes: read everywhere, never written.
inline constexpr std::string_view DEV_TOKEN_PREFIX = "DEV:";
// "KEYRING:" + the 32-hex-digit lookup key of an item in the user's keyring:
// written where there is no Data Protection API. The token itself is only in
// the keyring.
inline constexpr std::string_view KEYRING_TOKEN_PREFIX = "KEYRING:";

inline constexpr const char* TOKEN_FORMAT_INVALID_MESSAGE = "Stored device token format is invalid.";
inline constexpr const char* DPAPI_UNAVAILABLE_MESSAGE =
    "A Windows DPAPI token cannot be opened on this operating system.";

// A stored form this system cannot read (bad prefix, bad Base64, a DPAPI blob
// where there is no DPAPI). Failures of the OS facility itself are
// orvo::platform::SecretStoreError.
class TokenFormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Protects the token's bytes with the OS's per-user facility and returns the
// stored text form (ASCII). Throws SecretStoreError when the facility fails
// (a keyring that is absent or locked included); there is no clear-text
// fallback.
std::string _dpapi_encrypt(std::string_view bytes);

// The bytes of a stored text form. Throws TokenFormatError or
// SecretStoreError. Keeps no state; safe on any thread.
std::string _dpapi_decrypt(std::string_view stored);

// Frees what a stored form keeps outside the configuration file (the keyring
// item of a "KEYRING:" form), once no file names it any more. Other forms
// hold nothing. Throws SecretStoreError.
void _release_protected_token(std::string_view stored);

}  // namespace orvo
