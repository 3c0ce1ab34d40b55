#include "orvo_leave_back_support/config/token_protection.h"

#include <cstdio>
#include <random>

#include "orvo_leave_back_support/app_constants.h"
#include "orvo_leave_back_support/config/base64.h"
#include "platform/secret_store.h"

namespace orvo {
namespace {

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

std::string decode(std::string_view text) {
  try {
    return base64_decode(text);
  } catch (const std::invalid_argument& e) {
    throw TokenFormatError(e.what());
  }
}

#ifndef _WIN32
constexpr std::size_t kLookupKeyDigits = 32;

bool is_lookup_key(std::string_view key) {
  if (key.size() != kLookupKeyDigits) return false;
  for (const char c : key) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// 128 random bits: the key names the item, it protects nothing itself.
std::string new_lookup_key() {
  std::random_device source;
  std::string key;
  while (key.size() < kLookupKeyDigits) {
    char digits[9];
    std::snprintf(digits, sizeof digits, "%08x", static_cast<unsigned>(source()));
    key += digits;
  }
  return key;
}

std::string keyring_label() {
  return std::string(APP_NAME) + " device token";
}
#endif

}  // namespace

std::string _dpapi_encrypt(std::string_view bytes) {
#ifdef _WIN32
  return std::string(DPAPI_TOKEN_PREFIX) + base64_encode(platform::protect_for_user(bytes, APP_NAME));
#else
  const std::string key = new_lookup_key();
  platform::keyring_store(key, bytes, keyring_label());
  return std::string(KEYRING_TOKEN_PREFIX) + key;
#endif
}

std::string _dpapi_decrypt(std::string_view stored) {
  if (starts_with(stored, DEV_TOKEN_PREFIX)) return decode(stored.substr(DEV_TOKEN_PREFIX.size()));
#ifdef _WIN32
  if (!starts_with(stored, DPAPI_TOKEN_PREFIX)) throw TokenFormatError(TOKEN_FORMAT_INVALID_MESSAGE);
  return platform::unprotect_for_user(decode(stored.substr(DPAPI_TOKEN_PREFIX.size())));
#else
  if (starts_with(stored, KEYRING_TOKEN_PREFIX)) {
    const std::string_view key = stored.substr(KEYRING_TOKEN_PREFIX.size());
    if (!is_lookup_key(key)) throw TokenFormatError(TOKEN_FORMAT_INVALID_MESSAGE);
    return platform::keyring_lookup(key);
  }
  if (!starts_with(stored, DPAPI_TOKEN_PREFIX)) throw TokenFormatError(TOKEN_FORMAT_INVALID_MESSAGE);
  throw TokenFormatError(DPAPI_UNAVAILABLE_MESSAGE);
#endif
}

void _release_protected_token(std::string_view stored) {
#ifdef _WIN32
  (void)stored;  // a DPAPI blob lives in the file alone
#else
  if (!starts_with(stored, KEYRING_TOKEN_PREFIX)) return;
  const std::string_view key = stored.substr(KEYRING_TOKEN_PREFIX.size());
  if (is_lookup_key(key)) platform::keyring_clear(key);
#endif
}

}  // namespace orvo
