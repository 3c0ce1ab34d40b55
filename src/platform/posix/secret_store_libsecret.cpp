#include "platform/secret_store.h"

// glib names a struct member `signals`, which Qt defines as a macro: this file
// must never include a Qt header.
#include <dlfcn.h>
#include <libsecret/secret.h>

#include <memory>
#include <mutex>

#include "platform/posix/library_symbol.h"

namespace orvo::platform {
namespace {

// libsecret is loaded at the first use of the keyring, not with the program:
// it brings gio, gobject and their own libraries (mount, blkid, selinux, ffi),
// which a start that shows the window before it reads a token does not need.
// Only its non-variadic calls are taken, and GLib itself (which Qt loads
// anyway) is linked as usual.
struct SecretApi {
  GList* (*searchv_sync)(const SecretSchema*, GHashTable*, SecretSearchFlags, GCancellable*, GError**) = nullptr;
  gboolean (*storev_binary_sync)(const SecretSchema*, GHashTable*, const gchar*, const gchar*, SecretValue*,
                                 GCancellable*, GError**) = nullptr;
  SecretValue* (*lookupv_binary_sync)(const SecretSchema*, GHashTable*, GCancellable*, GError**) = nullptr;
  gboolean (*clearv_sync)(const SecretSchema*, GHashTable*, GCancellable*, GError**) = nullptr;
  SecretValue* (*value_new)(const gchar*, gssize, const gchar*) = nullptr;
  const gchar* (*value_get)(SecretValue*, gsize*) = nullptr;
  void (*value_unref)(gpointer) = nullptr;
  void (*object_unref)(gpointer) = nullptr;  // gobject's, found through libsecret
};

const SecretApi& api() {
  static SecretApi secret;
  static std::string failure;
  static std::once_flag once;
  std::call_once(once, [] {
    // The library stays loaded for the rest of the run, as a linked one would.
    void* library = dlopen("libsecret-1.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!library) {
      const char* why = dlerror();
      failure = std::string("The Secret Service library cannot be loaded: ") + (why ? why : "libsecret-1.so.0");
      return;
    }
    SecretApi found;
    const bool all = find_symbol(library, "secret_password_searchv_sync", found.searchv_sync) &&
                     find_symbol(library, "secret_password_storev_binary_sync", found.storev_binary_sync) &&
                     find_symbol(library, "secret_password_lookupv_binary_sync", found.lookupv_binary_sync) &&
                     find_symbol(library, "secret_password_clearv_sync", found.clearv_sync) &&
                     find_symbol(library, "secret_value_new", found.value_new) &&
                     find_symbol(library, "secret_value_get", found.value_get) &&
                     find_symbol(library, "secret_value_unref", found.value_unref) &&
                     find_symbol(library, "g_object_unref", found.object_unref);
    if (!all) {
      failure = "The Secret Service library (libsecret-1.so.0) lacks a function this program calls.";
      return;
    }
    secret = found;
  });
  // A missing library is the keyring being unreachable, as an absent service is.
  if (!secret.object_unref) throw SecretStoreError(failure);
  return secret;
}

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
struct TableUnref {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};

// The schema's one attribute; the table borrows `key`, which outlives it.
std::unique_ptr<GHashTable, TableUnref> attributes(const std::string& key) {
  std::unique_ptr<GHashTable, TableUnref> table(g_hash_table_new(g_str_hash, g_str_equal));
  g_hash_table_insert(table.get(), const_cast<char*>("lookup_key"), const_cast<char*>(key.c_str()));
  return table;
}

[[noreturn]] void fail(const char* what, GError* raw) {
  std::unique_ptr<GError, ErrorFree> error(raw);
  std::string message = std::string(what) + " (Secret Service): ";
  message += error && error->message ? error->message : "unknown error";
  throw SecretStoreError(message, error ? error->code : 0);
}

// Whether an item with `key` exists, locked or not.
bool item_exists(const SecretApi& secret, const std::string& key) {
  GError* error = nullptr;
  GList* items = secret.searchv_sync(schema(), attributes(key).get(), SECRET_SEARCH_ALL, nullptr, &error);
  if (error) g_error_free(error);
  const bool found = items != nullptr;
  g_list_free_full(items, secret.object_unref);
  return found;
}

}  // namespace

void keyring_store(std::string_view lookup_key, std::string_view secret, std::string_view label) {
  const SecretApi& library = api();
  const std::string key(lookup_key);
  const std::string label_text(label);
  // The binary form keeps every byte, a NUL included.
  const auto unref = [&library](SecretValue* value) { library.value_unref(value); };
  std::unique_ptr<SecretValue, decltype(unref)> value(
      library.value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"), unref);
  GError* error = nullptr;
  const gboolean stored = library.storev_binary_sync(schema(), attributes(key).get(), SECRET_COLLECTION_DEFAULT,
                                                     label_text.c_str(), value.get(), nullptr, &error);
  if (!stored || error) fail("Cannot store the secret in the user's keyring", error);
}

std::string keyring_lookup(std::string_view lookup_key) {
  const SecretApi& library = api();
  const std::string key(lookup_key);
  GError* error = nullptr;
  const auto unref = [&library](SecretValue* value) { library.value_unref(value); };
  std::unique_ptr<SecretValue, decltype(unref)> value(
      library.lookupv_binary_sync(schema(), attributes(key).get(), nullptr, &error), unref);
  if (error) fail("Cannot read the secret from the user's keyring", error);
  if (!value) {
    // The lookup answers nothing as well when the item is there but locked
    // and the unlock prompt was refused or could not be shown.
    if (item_exists(library, key))
      throw SecretStoreError("The user's keyring is locked (Secret Service): unlock it and try again.");
    throw SecretStoreError("The user's keyring holds no secret for this lookup key (Secret Service).");
  }
  gsize length = 0;
  const gchar* bytes = library.value_get(value.get(), &length);
  return std::string(bytes, length);
}

void keyring_clear(std::string_view lookup_key) {
  const SecretApi& library = api();
  const std::string key(lookup_key);
  GError* error = nullptr;
  library.clearv_sync(schema(), attributes(key).get(), nullptr, &error);
  if (error) fail("Cannot remove the secret from the user's keyring", error);
}

}  // namespace orvo::platform
