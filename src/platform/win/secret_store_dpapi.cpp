#include "platform/secret_store.h"

#include <windows.h>
// needs windows.h first
#include <wincrypt.h>

#include <limits>
#include <memory>

#include "platform/win/windows_error.h"

namespace orvo::platform {
namespace {

// Output blobs of the Data Protection API are allocated with LocalAlloc.
struct LocalFreeDeleter {
  void operator()(BYTE* bytes) const { LocalFree(bytes); }
};

DATA_BLOB input_blob(std::string_view bytes) {
  if (bytes.size() > std::numeric_limits<DWORD>::max()) {
    throw SecretStoreError("The secret is too large for the Windows Data Protection API.");
  }
  // An empty view may have no storage; the API is given a valid pointer anyway.
  static BYTE empty = 0;
  DATA_BLOB blob;
  blob.cbData = static_cast<DWORD>(bytes.size());
  blob.pbData = bytes.empty() ? &empty : reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()));
  return blob;
}

[[noreturn]] void fail(const char* call) {
  // Read before anything else can overwrite the thread's last error.
  const DWORD code = GetLastError();
  throw SecretStoreError(std::string(call) + " failed: " + win::error_text(code), static_cast<long>(code));
}

std::string take(DATA_BLOB& output) {
  std::unique_ptr<BYTE, LocalFreeDeleter> owned(output.pbData);
  return std::string(reinterpret_cast<const char*>(output.pbData), output.cbData);
}

}  // namespace

std::string protect_for_user(std::string_view bytes, std::string_view description_utf8) {
  DATA_BLOB input = input_blob(bytes);
  DATA_BLOB output{};
  const std::wstring description = win::widen(description_utf8);
  if (!CryptProtectData(&input, description.c_str(), nullptr, nullptr, nullptr, 0, &output)) {
    fail("CryptProtectData");
  }
  return take(output);
}

std::string unprotect_for_user(std::string_view blob) {
  DATA_BLOB input = input_blob(blob);
  DATA_BLOB output{};
  if (!CryptUnprotectData(&input, nullptr, nullptr, nullptr, nullptr, 0, &output)) {
    fail("CryptUnprotectData");
  }
  return take(output);
}

}  // namespace orvo::platform
