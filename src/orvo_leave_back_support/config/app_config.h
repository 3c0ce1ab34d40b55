#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "orvo_leave_back_support/json.h"
#include "orvo_leave_back_support/shutdown_durations.h"

namespace orvo {

// How many acknowledgements of executed commands a save keeps.
inline constexpr std::size_t RECENT_COMMAND_LIMIT = 100;

// A config.json this large is not one the application wrote (a hundred
// acknowledgements and the account take a few kilobytes); it is set aside
// unread rather than parsed.
inline constexpr std::uintmax_t MAX_CONFIG_BYTES = 4 * 1024 * 1024;

// What `shutdown_session_id` holds while the pending Windows shutdown is the
// user's manual timer rather than a Leave's final shutdown.
inline constexpr const char* MANUAL_TIMER_SESSION = "MANUAL_TIMER";

// config.json exists but cannot be opened or read (permissions, an I/O
// error). Its content is unknown, so it is neither set aside nor replaced.
class ConfigReadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The per-user data folder: $APPDATA, else $LOCALAPPDATA, else (Windows) the
// home folder or (elsewhere) the XDG data home, joined with
// "OrvoLeaveAttendance". Created with its parents on every call, readable by
// this user alone (see platform::create_private_folder).
std::filesystem::path app_data_dir();

// "config.json" and "application.log" in the data folder, resolved once at
// the first call and fixed for the life of the process.
const std::filesystem::path& CONFIG_PATH();
const std::filesystem::path& LOG_PATH();

// The persisted configuration record. One object per process, shared by every
// thread: hold `mutex` for each read of a field another thread may change and
// across each change-and-save. The lock is re-entrant and `save` takes it
// itself, so a holder may save. Never hold it while running the shutdown
// command, making a network request or calling the journal.
class AppConfig {
 public:
  // Seconds since the Unix epoch; used for the name of a set-aside file.
  using NowFn = std::function<double()>;

  // Fields in file order.
  std::string portal_url;
  std::string email;
  std::string account_name;
  std::string device_id;
  std::string encrypted_device_token;
  std::string ws_url;
  std::string fallback_command_url;
  std::string fallback_ack_url;
  std::int64_t shutdown_seconds = DEFAULT_MANUAL_SHUTDOWN_SECONDS;
  std::string shutdown_session_id;
  double shutdown_deadline_epoch = 0.0;
  Json recent_commands = Json::object();

  mutable std::recursive_mutex mutex;

  // A record with the defaults (a fresh random device ID, PORTAL_URL) that
  // saves to `config_path`. Nothing is written until `save`.
  explicit AppConfig(std::filesystem::path config_path);
  AppConfig(const AppConfig&) = delete;
  AppConfig& operator=(const AppConfig&) = delete;

  // One line for the activity log.
  using LogFn = std::function<void(const std::string&)>;

  // Reads `config_path`, or creates it with defaults. Never fails because of
  // the file's content: content that was read and is not a JSON object in
  // UTF-8 (or is larger than MAX_CONFIG_BYTES) is set aside as
  // "config.broken-{epoch seconds}.json" ("-2", "-3"... before ".json" when
  // that name is taken), said in one line to `log`, and replaced by defaults;
  // a known member of the wrong JSON type takes its default and the others
  // are kept. A file that exists but cannot be opened or read throws
  // ConfigReadError naming it, and nothing is written. A failure to write
  // the new file goes to the caller too.
  static std::shared_ptr<AppConfig> load(const std::filesystem::path& config_path = CONFIG_PATH());
  static std::shared_ptr<AppConfig> load(const std::filesystem::path& config_path, const NowFn& now);
  static std::shared_ptr<AppConfig> load(const std::filesystem::path& config_path, const NowFn& now, const LogFn& log);

  // Trims `recent_commands`, then replaces the file whole and durably (a
  // temporary file beside it, flushed to disk, renamed over it). Throws on
  // failure; the file is then as it was.
  void save();

  // portal_url, email, device_id, encrypted_device_token and ws_url are all
  // non-empty.
  bool paired() const;

  // The token in the clear, unprotected anew on every call; empty when none
  // is stored. Throws what unprotecting throws.
  std::string device_token() const;
  // Stores the protected form in encrypted_device_token. Does not save.
  void set_device_token(const std::string& token);

  // Empties email, account_name, encrypted_device_token, ws_url and both
  // fallback URLs; keeps the identity, the shutdown fields and
  // recent_commands. Does not save.
  void clear_device_authorization();

  // Keeps the last RECENT_COMMAND_LIMIT entries of recent_commands.
  void trim_recent_commands();

  // The file this record loads from and saves to.
  const std::filesystem::path& config_path() const { return config_path_; }

 private:
  std::filesystem::path config_path_;
  // The token form the file last held, so a save can release a secret-store
  // entry the file no longer names.
  std::string saved_device_token_;
};

}  // namespace orvo
