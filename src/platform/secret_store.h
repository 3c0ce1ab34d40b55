#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace orvo::platform {

// A failure of the operating system's per-user secret facility. The message
// says which call failed and why, in the system's own words.
class SecretStoreError : public std::runtime_error {
 public:
  explicit SecretStoreError(const std::string& message, long code = 0) : std::runtime_error(message), code_(code) {}
  // The system's error code (a Windows error number, a GLib error code), 0 when none.
  long code() const { return code_; }

 private:
  long code_;
};

#ifdef _WIN32

// The Windows Data Protection API, tied to the Windows user account that
// calls it. `protect_for_user` returns the opaque blob of CryptProtectData
// for `bytes`, with `description_utf8` as its description;
// `unprotect_for_user` turns such a blob back into the bytes. Both throw
// SecretStoreError with the calling thread's Windows error.
std::string protect_for_user(std::string_view bytes, std::string_view description_utf8);
std::string unprotect_for_user(std::string_view blob);

#else

// The user's keyring through the Secret Service (libsecret). Each secret is
// one item of this application's schema, found by `lookup_key`. All three
// throw SecretStoreError when the keyring is absent, locked or refuses; a
// secret is never kept anywhere else instead.
void keyring_store(std::string_view lookup_key, std::string_view secret, std::string_view label);
// Throws SecretStoreError as well when no item has `lookup_key`.
std::string keyring_lookup(std::string_view lookup_key);
// Removes the item; no item is no error.
void keyring_clear(std::string_view lookup_key);

#endif

}  // namespace orvo::platform
