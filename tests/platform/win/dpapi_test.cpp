// The device token's protection on Windows: the Data Protection API through
// the platform layer and the stored "DPAPI:" form built on it.

#include <gtest/gtest.h>

#include <iostream>

#include "orvo_leave_back_support/config/base64.h"
#include "orvo_leave_back_support/config/token_protection.h"
#include "platform/secret_store.h"

namespace orvo {
namespace {

const std::string TOKEN = "dev-token-\xc3\xa9\xe0\xb8\x81-0123456789abcdef";  // UTF-8, not only ASCII

TEST(DpapiTest, ProtectedBytesComeBackUnchanged) {
  const std::string blob = platform::protect_for_user(TOKEN, "Orvo Attendance");
  EXPECT_NE(blob, TOKEN);
  EXPECT_EQ(blob.find(TOKEN), std::string::npos);  // not in the clear inside the blob
  EXPECT_EQ(platform::unprotect_for_user(blob), TOKEN);
}

TEST(DpapiTest, EmptyAndBinaryBytesRoundTrip) {
  EXPECT_EQ(platform::unprotect_for_user(platform::protect_for_user("", "Orvo Attendance")), "");
  const std::string binary("\0\x01\xff\x80zero\0end", 12);
  EXPECT_EQ(platform::unprotect_for_user(platform::protect_for_user(binary, "Orvo Attendance")), binary);
}

TEST(DpapiTest, StoredFormIsDpapiPrefixAndBase64AndReadsBack) {
  const std::string stored = _dpapi_encrypt(TOKEN);
  ASSERT_EQ(stored.rfind("DPAPI:", 0), 0u) << stored;
  for (unsigned char c : stored) EXPECT_LT(c, 0x80) << "stored text is ASCII";
  EXPECT_NO_THROW(base64_decode(stored.substr(6)));
  EXPECT_EQ(_dpapi_decrypt(stored), TOKEN);
  // Protecting twice gives two different blobs of the same token.
  const std::string again = _dpapi_encrypt(TOKEN);
  EXPECT_NE(again, stored);
  EXPECT_EQ(_dpapi_decrypt(again), TOKEN);
}

TEST(DpapiTest, CorruptedBlobFailsWithTheWindowsError) {
  std::string blob = base64_decode(_dpapi_encrypt(TOKEN).substr(6));
  ASSERT_GT(blob.size(), 40u);
  blob[blob.size() - 20] ^= 0x5A;  // inside the encrypted data and its signature
  const std::string stored = "DPAPI:" + base64_encode(blob);
  try {
    _dpapi_decrypt(stored);
    FAIL() << "a corrupted blob was accepted";
  } catch (const platform::SecretStoreError& e) {
    EXPECT_NE(e.code(), 0);
    const std::string message = e.what();
    std::cout << "corrupted blob: " << message << "\n";
    EXPECT_EQ(message.rfind("CryptUnprotectData failed: [WinError ", 0), 0u) << message;
    EXPECT_NE(message.find(std::to_string(static_cast<unsigned long>(e.code()))), std::string::npos) << message;
  }
}

TEST(DpapiTest, TruncatedBlobFailsWithTheWindowsError) {
  const std::string blob = base64_decode(_dpapi_encrypt(TOKEN).substr(6));
  EXPECT_THROW(_dpapi_decrypt("DPAPI:" + base64_encode(blob.substr(0, 10))), platform::SecretStoreError);
}

TEST(DpapiTest, DevFormIsReadAndOtherFormsAreRefused) {
  EXPECT_EQ(_dpapi_decrypt("DEV:" + base64_encode(TOKEN)), TOKEN);
  try {
    _dpapi_decrypt("PLAIN:abc");
    FAIL() << "an unknown form was accepted";
  } catch (const TokenFormatError& e) {
    EXPECT_STREQ(e.what(), "Stored device token format is invalid.");
  }
  // The keyring form of other systems means nothing here.
  EXPECT_THROW(_dpapi_decrypt("KEYRING:0123456789abcdef0123456789abcdef"), TokenFormatError);
  EXPECT_THROW(_dpapi_decrypt("DPAPI:not base64!"), TokenFormatError);
}

}  // namespace
}  // namespace orvo
