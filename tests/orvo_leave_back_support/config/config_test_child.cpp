// A child process for the configuration tests, so a test can kill it at any
// moment or run it against a different session bus.
//
//   config_test_child save-loop CONFIG_PATH
//       saves the record over and over, changing fields each time, until killed
//   config_test_child protect TOKEN
//       prints the stored form of TOKEN, or "error: {message}" and exits 1
//   config_test_child unprotect STORED
//       prints the token, or "error: {message}" and exits 1
//   config_test_child set-token CONFIG_PATH TOKEN
//       loads the record, stores TOKEN in it and saves, or "error: ..." and exits 1
//   config_test_child lock-keyring -
//       locks every collection of the user's keyring
//   config_test_child use-after-exit -
//       uses the process-wide objects again after main has returned, as a
//       thread that outlives main does, and prints "used after exit"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <stdexcept>
#include <string>

#include "orvo_leave_back_support/config/app_config.h"
#include "orvo_leave_back_support/config/system_inventory.h"
#include "orvo_leave_back_support/config/token_protection.h"
#include "orvo_v2_local/clock.h"
#include "platform/browser.h"
#include "platform/kernel_objects.h"
#include "platform/sounds.h"

// No Qt here: glib's headers clash with it.
#include <libsecret/secret.h>

namespace {

void lock_keyring() {
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &error);
  if (!service) throw std::runtime_error(error ? error->message : "no Secret Service");
  GList* collections = secret_service_get_collections(service);
  secret_service_lock_sync(service, collections, nullptr, nullptr, &error);
  g_list_free_full(collections, g_object_unref);
  g_object_unref(service);
  if (error) {
    const std::string message = error->message;
    g_error_free(error);
    throw std::runtime_error(message);
  }
}

// What the connection's and the safety loop's threads reach while the
// process exits under them.
void use_process_wide_objects() {
  (void)orvo::computer_name();
  (void)orvo::system_metadata();
  (void)orvo::system_clock()->now();
  (void)orvo::CONFIG_PATH().string();
  (void)orvo::LOG_PATH().string();
  (void)orvo::platform::system_kernel_objects();
  (void)orvo::platform::system_browser();
  (void)orvo::platform::system_sounds();
}

void after_exit() {
  use_process_wide_objects();
  std::fputs("used after exit\n", stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: config_test_child MODE ARG...\n";
    return 2;
  }
  const std::string mode = argv[1];
  try {
    if (mode == "save-loop") {
      auto config = orvo::AppConfig::load(argv[2]);
      for (long long round = 0;; ++round) {
        std::lock_guard lock(config->mutex);
        // A counter that only grows, so the parent sees which save survived.
        ++config->shutdown_seconds;
        config->account_name = "Account " + std::to_string(round) + " \xc3\xa9";
        config->shutdown_deadline_epoch = 1.7e9 + static_cast<double>(round) / 4;
        config->recent_commands["cmd-" + std::to_string(round)] = {{"ok", true}, {"round", round}};
        config->save();
        // Once one save is on disk the parent kills at a random moment of
        // the saves that follow, however slow the machine is.
        if (round == 0) std::cout << "ready" << std::endl;
      }
    }
    if (mode == "protect") {
      std::cout << orvo::_dpapi_encrypt(argv[2]) << std::endl;
      return 0;
    }
    if (mode == "set-token" && argc == 4) {
      auto config = orvo::AppConfig::load(argv[2]);
      std::lock_guard lock(config->mutex);
      config->set_device_token(argv[3]);
      config->save();
      return 0;
    }
    if (mode == "lock-keyring") {
      lock_keyring();
      return 0;
    }
    if (mode == "use-after-exit") {
      // Registered before the objects exist, so it runs after their
      // destructors would have.
      std::atexit(after_exit);
      use_process_wide_objects();
      return 0;
    }
    if (mode == "unprotect") {
      std::cout << orvo::_dpapi_decrypt(argv[2]) << std::endl;
      return 0;
    }
  } catch (const std::exception& e) {
    std::cout << "error: " << e.what() << std::endl;
    return 1;
  }
  std::cerr << "unknown mode " << mode << "\n";
  return 2;
}
