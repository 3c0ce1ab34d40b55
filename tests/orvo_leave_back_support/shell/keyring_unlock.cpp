// Unlocks the login keyring of the session's gnome-keyring with its password,
// as the desktop's login does, without the prompt a test has no screen for:
//   keyring_unlock PASSWORD
// Exit status 0 when the keyring took it. No Qt here: glib's headers and Qt's
// do not mix.

#include <gio/gio.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  const char* password = argc > 1 ? argv[1] : "";
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    std::fprintf(stderr, "keyring_unlock: no session bus: %s\n", error->message);
    return 1;
  }
  // The password travels as a secret of a plain session, which belongs to
  // this connection.
  GVariant* opened = g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                                 "org.freedesktop.Secret.Service", "OpenSession",
                                                 g_variant_new("(sv)", "plain", g_variant_new_string("")),
                                                 G_VARIANT_TYPE("(vo)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (!opened) {
    std::fprintf(stderr, "keyring_unlock: no session: %s\n", error->message);
    return 1;
  }
  GVariant* output = nullptr;
  const char* session = nullptr;
  g_variant_get(opened, "(v&o)", &output, &session);
  GVariant* secret =
      g_variant_new("(o@ay@ays)", session, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
                    g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, password, std::strlen(password), 1), "text/plain");
  GVariant* done = g_dbus_connection_call_sync(
      bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
      "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface", "UnlockWithMasterPassword",
      g_variant_new("(o@(oayays))", "/org/freedesktop/secrets/collection/login", secret), nullptr,
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (!done) {
    std::fprintf(stderr, "keyring_unlock: %s\n", error->message);
    return 1;
  }
  return 0;
}
