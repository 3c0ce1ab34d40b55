#include "orvo_leave_back_support/config/token_protection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

#include "orvo_leave_back_support/config/app_config.h"
#include "orvo_leave_back_support/config/base64.h"
#include "orvo_leave_back_support/config/config_test_support.h"
#include "platform/secret_store.h"
#include "support/posix_only.h"

namespace orvo {
namespace {

using test::read_file;
using test::run_shell;
using test::shell_quote;
using test::TempFolder;

const std::regex kKeyringForm("^KEYRING:[0-9a-f]{32}$");

// The message of what `action` throws, or "" when it throws nothing.
template <typename Action>
std::string failure_of(Action&& action) {
  try {
    action();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

std::string child(const std::string& arguments, const std::string& environment = "") {
  return environment + " " + shell_quote(ORVO_CONFIG_TEST_CHILD) + " " + arguments;
}

TEST(Base64, EncodesAndDecodesTheStandardVectors) {
  struct Row {
    const char* name;
    std::string bytes;
    const char* text;
  };
  const std::vector<Row> rows = {
      {"empty", "", ""},
      {"one byte", "f", "Zg=="},
      {"two bytes", "fo", "Zm8="},
      {"three bytes", "foo", "Zm9v"},
      {"four bytes", "foob", "Zm9vYg=="},
      {"five bytes", "fooba", "Zm9vYmE="},
      {"six bytes", "foobar", "Zm9vYmFy"},
      {"both high characters", "\xfb\xff", "+/8="},
      {"NUL and high bytes", std::string("\0\xff\x80", 3), "AP+A"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(base64_encode(row.bytes), row.text);
    EXPECT_EQ(base64_decode(row.text), row.bytes);
  }
}

TEST(Base64, RefusesWhatTheEncoderNeverWrites) {
  struct Row {
    const char* name;
    const char* text;
  };
  const std::vector<Row> rows = {
      {"length not a multiple of four", "Zm9"},
      {"missing padding", "Zg"},
      {"URL-safe alphabet", "-_8="},
      {"line break", "Zm9v\nYmFy"},
      {"blank", "Zm9v YmFy"},
      {"padding in the middle", "Zg==Zm9v"},
      {"three padding characters", "Z==="},
      {"only padding", "===="},
      {"non-ASCII", "Zm9\xc3\xa9"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_THROW(base64_decode(row.text), std::invalid_argument);
  }
}

TEST(TokenProtection, TheDevFormIsReadOnEveryPlatform) {
  EXPECT_EQ(_dpapi_decrypt("DEV:dG9rZW4tMTIz"), "token-123");
  EXPECT_EQ(_dpapi_decrypt("DEV:"), "");
  EXPECT_EQ(_dpapi_decrypt("DEV:" + base64_encode("t\xc3\xb6k\xc3\xa9n")), "t\xc3\xb6k\xc3\xa9n");
  EXPECT_EQ(_dpapi_decrypt("DEV:AP+A"), std::string("\0\xff\x80", 3));
}

TEST(TokenProtection, ADevFormThatIsNotBase64FailsWithTheDecodersError) {
  EXPECT_THROW(_dpapi_decrypt("DEV:not base64"), TokenFormatError);
  EXPECT_NE(failure_of([] { _dpapi_decrypt("DEV:abc"); }).find("Base64"), std::string::npos);
}

TEST(TokenProtection, AnyOtherPrefixFailsAsAnInvalidFormat) {
  struct Row {
    const char* name;
    const char* stored;
  };
  const std::vector<Row> rows = {
      {"empty", ""},
      {"no prefix", "dG9rZW4="},
      {"lower-case dev", "dev:dG9rZW4="},
      {"lower-case dpapi", "dpapi:AAAA"},
      {"prefix without colon", "DPAPI"},
      {"unknown prefix", "AES:AAAA"},
      {"blank before the prefix", " DEV:dG9rZW4="},
      {"keyring without key", "KEYRING:"},
      {"keyring key too short", "KEYRING:0123abcd"},
      {"keyring key in capitals", "KEYRING:0123456789ABCDEF0123456789ABCDEF"},
      {"keyring key with a tail", "KEYRING:0123456789abcdef0123456789abcdef/x"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_THROW(_dpapi_decrypt(row.stored), TokenFormatError);
    EXPECT_EQ(failure_of([&] { _dpapi_decrypt(row.stored); }), "Stored device token format is invalid.");
  }
}

TEST(TokenProtection, ADpapiValueCannotBeOpenedWithoutWindows) {
  ORVO_POSIX_ONLY("Windows opens DPAPI values (platform_win_tests covers it)");
  for (const char* stored : {"DPAPI:AQAAANCMnd8BFdERjHoAwE/Cl+s=", "DPAPI:", "DPAPI:not base64"}) {
    SCOPED_TRACE(stored);
    EXPECT_EQ(failure_of([&] { _dpapi_decrypt(stored); }),
              "A Windows DPAPI token cannot be opened on this operating system.");
  }
}

TEST(TokenProtection, RoundTripThroughTheKeyringKeepsEveryByte) {
  ORVO_REQUIRE_TEST_KEYRING();
  const std::vector<std::string> tokens = {"dev-token-0123456789", "t\xc3\xb6k\xc3\xa9n \xe7\x8e\x8b",
                                           std::string("nul\0inside", 10), ""};
  for (const std::string& token : tokens) {
    SCOPED_TRACE(token);
    const std::string stored = _dpapi_encrypt(token);
    EXPECT_TRUE(std::regex_match(stored, kKeyringForm)) << stored;
    EXPECT_EQ(_dpapi_decrypt(stored), token);
    _release_protected_token(stored);
  }
  // Every protection is an item of its own.
  const std::string a = _dpapi_encrypt("same");
  const std::string b = _dpapi_encrypt("same");
  EXPECT_NE(a, b);
  _release_protected_token(a);
  EXPECT_EQ(_dpapi_decrypt(b), "same");
  _release_protected_token(b);
}

TEST(TokenProtection, ManyThreadsUnprotectAtTheSameTime) {
  ORVO_REQUIRE_TEST_KEYRING();
  const std::string stored = _dpapi_encrypt("shared-token");
  std::atomic<int> right{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        if (_dpapi_decrypt(stored) == "shared-token") ++right;
      }
      _release_protected_token(_dpapi_encrypt("own-token"));
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(right, 8 * 20);
  _release_protected_token(stored);
}

TEST(TokenProtection, AMissingKeyringItemFailsClearly) {
  ORVO_REQUIRE_TEST_KEYRING();
  const std::string stored = _dpapi_encrypt("gone soon");
  _release_protected_token(stored);
  EXPECT_THROW(_dpapi_decrypt(stored), platform::SecretStoreError);
  EXPECT_EQ(failure_of([&] { _dpapi_decrypt(stored); }),
            "The user's keyring holds no secret for this lookup key (Secret Service).");
  EXPECT_NO_THROW(_release_protected_token(stored));  // releasing twice is no error
}

TEST(TokenProtection, ConfigJsonHoldsOnlyTheFormAndTheLookupKey) {
  ORVO_REQUIRE_TEST_KEYRING();
  TempFolder folder;
  const auto path = folder / "config.json";
  const auto config = AppConfig::load(path);
  EXPECT_EQ(config->device_token(), "");
  const std::string token = "secret-device-token-\xc3\xa9";
  config->set_device_token(token);
  EXPECT_TRUE(std::regex_match(config->encrypted_device_token, kKeyringForm));
  EXPECT_EQ(config->device_token(), token);
  config->save();

  const std::string file = read_file(path);
  EXPECT_EQ(file.find("secret-device-token"), std::string::npos);
  EXPECT_EQ(file.find(base64_encode(token)), std::string::npos);
  EXPECT_NE(file.find("\"encrypted_device_token\": \"" + config->encrypted_device_token + "\""), std::string::npos);

  EXPECT_EQ(AppConfig::load(path)->device_token(), token);
  _release_protected_token(config->encrypted_device_token);
}

TEST(TokenProtection, TheKeyringItemGoesOnceNoSavedFileNamesIt) {
  ORVO_REQUIRE_TEST_KEYRING();
  TempFolder folder;
  const auto config = AppConfig::load(folder / "config.json");
  config->set_device_token("first");
  const std::string first = config->encrypted_device_token;
  config->save();

  // Replaced but not saved yet: the file still names the first item.
  config->set_device_token("second");
  const std::string second = config->encrypted_device_token;
  EXPECT_EQ(_dpapi_decrypt(first), "first");
  // A form no file ever named is freed as soon as it is replaced.
  config->set_device_token("third");
  const std::string third = config->encrypted_device_token;
  EXPECT_NE(failure_of([&] { _dpapi_decrypt(second); }), "");

  config->save();
  EXPECT_NE(failure_of([&] { _dpapi_decrypt(first); }), "");
  EXPECT_EQ(config->device_token(), "third");

  config->clear_device_authorization();
  EXPECT_EQ(_dpapi_decrypt(third), "third");  // until the save that forgets it
  config->save();
  EXPECT_NE(failure_of([&] { _dpapi_decrypt(third); }), "");
}

TEST(TokenProtection, TheRecordPassesOnAnUnprotectFailure) {
  ORVO_POSIX_ONLY("its DPAPI row expects the refusal of the other systems");
  TempFolder folder;
  AppConfig config(folder / "config.json");
  config.encrypted_device_token = "XYZ:abc";
  EXPECT_EQ(failure_of([&] { config.device_token(); }), "Stored device token format is invalid.");
  config.encrypted_device_token = "DPAPI:AAAA";
  EXPECT_EQ(failure_of([&] { config.device_token(); }),
            "A Windows DPAPI token cannot be opened on this operating system.");
  config.encrypted_device_token = "DEV:" + base64_encode("\xff\xfe");
  EXPECT_EQ(failure_of([&] { config.device_token(); }), "The stored device token is not valid UTF-8.");
}

// No session bus at all: a clear error, and never the token in the clear
// instead.
TEST(TokenProtection, AnAbsentKeyringFailsClearlyAndStoresNothing) {
  ORVO_POSIX_ONLY("there is no Secret Service keyring on Windows");
  TempFolder folder;
  const std::string nowhere = "env DBUS_SESSION_BUS_ADDRESS=unix:path=" + (folder / "no-bus").string();

  const auto protect = run_shell(child("protect secret-token-abc", nowhere));
  EXPECT_EQ(protect.exit_code, 1);
  EXPECT_EQ(protect.output.rfind("error: Cannot store the secret in the user's keyring (Secret Service): ", 0), 0u)
      << protect.output;
  EXPECT_EQ(protect.output.find("KEYRING:"), std::string::npos);
  EXPECT_EQ(protect.output.find("DEV:"), std::string::npos);

  const auto unprotect = run_shell(child("unprotect KEYRING:0123456789abcdef0123456789abcdef", nowhere));
  EXPECT_EQ(unprotect.exit_code, 1);
  EXPECT_EQ(unprotect.output.rfind("error: Cannot read the secret from the user's keyring (Secret Service): ", 0), 0u)
      << unprotect.output;

  const auto path = folder / "config.json";
  const auto set = run_shell(child("set-token " + shell_quote(path.string()) + " secret-token-abc", nowhere));
  EXPECT_EQ(set.exit_code, 1);
  EXPECT_EQ(set.output.rfind("error: Cannot store the secret", 0), 0u) << set.output;
  const std::string file = read_file(path);
  EXPECT_EQ(file.find("secret-token-abc"), std::string::npos);
  EXPECT_EQ(file.find(base64_encode("secret-token-abc")), std::string::npos);
  EXPECT_NE(file.find("\"encrypted_device_token\": \"\""), std::string::npos);
}

// A keyring of its own, locked after the token went in: reading and storing
// both fail with a clear error.
TEST(TokenProtection, ALockedKeyringFailsClearly) {
  ORVO_REQUIRE_TEST_KEYRING();
  const std::string script = std::string(ORVO_SOURCE_DIR) + "/scripts/with-test-keyring.sh";
  const std::string c = shell_quote(ORVO_CONFIG_TEST_CHILD);
  const std::string inner = "stored=$(" + c + " protect locked-token) && echo \"stored $stored\" && " + c +
                            " lock-keyring x && " + c + " unprotect \"$stored\"; " + c + " protect another";
  const auto result = run_shell("env -u ORVO_IN_TEST_KEYRING " + shell_quote(script) + " sh -c " + shell_quote(inner));
  EXPECT_TRUE(std::regex_search(result.output, std::regex("stored KEYRING:[0-9a-f]{32}"))) << result.output;
  EXPECT_NE(result.output.find("error: The user's keyring is locked (Secret Service): unlock it and try again."),
            std::string::npos)
      << result.output;
  EXPECT_NE(result.output.find("error: Cannot store the secret in the user's keyring (Secret Service): "),
            std::string::npos)
      << result.output;
  EXPECT_EQ(result.output.find("\nlocked-token"), std::string::npos) << result.output;
}

}  // namespace
}  // namespace orvo
