#include "platform/secret_store.h"

// glib names a struct member `signals`, which Qt defines as a macro: this file
// must never include a Qt header.
#include <libsecret/secret.h>

#include <memory>

namespace orvo::platform {
namespace {

// One item per stored secret, found by a random lookup key of the caller's.
const SecretSchema* schema() {
  static const SecretSchema value = {"org.orvo.Attendance.DeviceToken",
                                     SECRET_SCHEMA_NONE,
                                     {
                                         {"lookup_key", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     },
                                     0,
                                     nullptr,
                                     nullptr,
                                     nullptr,
                                     nullptr,
                                     nullptr,
                                     nullptr,
                                     nullptr};
  return &value;
}

struct ErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
struct ValueUnref {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};

[[noreturn]] void fail(const char* what, GError* raw) {
  std::unique_ptr<GError, ErrorFree> error(raw);
  std::string message = std::string(what) + " (Secret Service): ";
  message += error && error->message ? error->message : "unknown error";
  throw SecretStoreError(message, error ? error->code : 0);
}

// Whether an item with `key` exists, locked or not.
bool item_exists(const std::string& key) {
  GError* error = nullptr;
  GList* items = secret_password_search_sync(schema(), SECRET_SEARCH_ALL, nullptr, &error, "lookup_key", key.c_str(),
                                             static_cast<char*>(nullptr));
  if (error) g_error_free(error);
  const bool found = items != nullptr;
  g_list_free_full(items, g_object_unref);
  return found;
}

}  // namespace

void keyring_store(std::string_view lookup_key, std::string_view secret, std::string_view label) {
  const std::string key(lookup_key);
  const std::string label_text(label);
  // The binary form keeps every byte, a NUL included.
  std::unique_ptr<SecretValue, ValueUnref> value(
      secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
  GError* error = nullptr;
  const gboolean stored =
      secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, label_text.c_str(), value.get(), nullptr,
                                        &error, "lookup_key", key.c_str(), static_cast<char*>(nullptr));
  if (!stored || error) fail("Cannot store the secret in the user's keyring", error);
}

std::string keyring_lookup(std::string_view lookup_key) {
  const std::string key(lookup_key);
  GError* error = nullptr;
  std::unique_ptr<SecretValue, ValueUnref> value(secret_password_lookup_binary_sync(
      schema(), nullptr, &error, "lookup_key", key.c_str(), static_cast<char*>(nullptr)));
  if (error) fail("Cannot read the secret from the user's keyring", error);
  if (!value) {
    // The lookup answers nothing as well when the item is there but locked
    // and the unlock prompt was refused or could not be shown.
    if (item_exists(key))
      throw SecretStoreError("The user's keyring is locked (Secret Service): unlock it and try again.");
    throw SecretStoreError("The user's keyring holds no secret for this lookup key (Secret Service).");
  }
  gsize length = 0;
  const gchar* bytes = secret_value_get(value.get(), &length);
  return std::string(bytes, length);
}

void keyring_clear(std::string_view lookup_key) {
  const std::string key(lookup_key);
  GError* error = nullptr;
  secret_password_clear_sync(schema(), nullptr, &error, "lookup_key", key.c_str(), static_cast<char*>(nullptr));
  if (error) fail("Cannot remove the secret from the user's keyring", error);
}

}  // namespace orvo::platform
