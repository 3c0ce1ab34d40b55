#include "orvo_leave_back_support/config/app_config.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "orvo_leave_back_support/app_constants.h"
#include "orvo_leave_back_support/config/token_protection.h"
#include "platform/durable_file.h"
#include "platform/private_files.h"

#ifndef _WIN32
#include <pwd.h>
#include <unistd.h>
#endif

namespace orvo {
namespace {

constexpr const char* kDataFolderName = "OrvoLeaveAttendance";
// Nesting deeper than this is not a file the application wrote; refusing it
// keeps the recursive writer of the next save off a stack overflow.
constexpr int kMaxJsonDepth = 64;
// A temporary file of a save is renamed within milliseconds; one this old was
// left by a process that died halfway.
constexpr std::chrono::seconds kStaleTemporaryAge{60};

// A variable that is set and not empty.
std::optional<std::filesystem::path> environment_path(const char* name) {
#ifdef _WIN32
  const std::wstring wide(name, name + std::char_traits<char>::length(name));
  const wchar_t* value = _wgetenv(wide.c_str());
#else
  const char* value = std::getenv(name);
#endif
  if (!value || !*value) return std::nullopt;
  return std::filesystem::path(value);
}

// Where the data folder goes when neither APPDATA nor LOCALAPPDATA is set:
// the home folder on Windows, the XDG data home elsewhere.
std::filesystem::path fallback_base() {
#ifdef _WIN32
  if (auto profile = environment_path("USERPROFILE")) return *profile;
  auto drive = environment_path("HOMEDRIVE");
  auto path = environment_path("HOMEPATH");
  if (drive && path) return *drive / path->relative_path();
  throw std::runtime_error("Cannot find the user's home folder (USERPROFILE is not set).");
#else
  // Relative values are invalid for XDG variables and are ignored.
  if (auto xdg = environment_path("XDG_DATA_HOME"); xdg && xdg->is_absolute()) return *xdg;
  std::optional<std::filesystem::path> home = environment_path("HOME");
  if (!home) {
    if (const passwd* entry = getpwuid(getuid()); entry && entry->pw_dir && *entry->pw_dir) home = entry->pw_dir;
  }
  if (!home) throw std::runtime_error("Cannot find the user's home folder (HOME is not set).");
  return *home / ".local" / "share";
#endif
}

struct FixedPaths {
  std::filesystem::path config;
  std::filesystem::path log;
};

const FixedPaths& fixed_paths() {
  // Never destroyed: threads still running while the process exits log and save.
  static const FixedPaths& paths = *new FixedPaths([] {
    const std::filesystem::path folder = app_data_dir();
    return FixedPaths{folder / "config.json", folder / "application.log"};
  }());
  return paths;
}

std::string new_device_id() {
  // One generator per call: boost's generator is not safe to share between threads.
  return boost::uuids::to_string(boost::uuids::random_generator()());
}

double system_now() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// Text members, in file order, by member pointer; the numbers and the object
// are handled one by one.
struct TextField {
  const char* name;
  std::string AppConfig::*member;
};
constexpr TextField kLeadingTextFields[] = {
    {"portal_url", &AppConfig::portal_url},
    {"email", &AppConfig::email},
    {"account_name", &AppConfig::account_name},
    {"device_id", &AppConfig::device_id},
    {"encrypted_device_token", &AppConfig::encrypted_device_token},
    {"ws_url", &AppConfig::ws_url},
    {"fallback_command_url", &AppConfig::fallback_command_url},
    {"fallback_ack_url", &AppConfig::fallback_ack_url},
};

std::string dump_compact(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// A JSON number that always shows a fraction ("0.0", "1700000000.25",
// "1.0e+20"), and the shortest text that reads back as the same double.
std::string number_with_fraction(double value) {
  if (!std::isfinite(value)) value = 0.0;  // JSON has no NaN or infinity
  const double magnitude = std::fabs(value);
  const bool positional = magnitude == 0.0 || (magnitude >= 1e-4 && magnitude < 1e16);
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value,
                                    positional ? std::chars_format::fixed : std::chars_format::scientific);
  std::string text(buffer, result.ptr);
  const std::size_t exponent = text.find('e');
  const std::size_t mantissa_end = exponent == std::string::npos ? text.size() : exponent;
  if (text.find('.') >= mantissa_end) text.insert(mantissa_end, ".0");
  return text;
}

std::optional<std::int64_t> whole_number(const Json& value) {
  if (value.is_number_integer()) {
    if (value.is_number_unsigned() && value.get<std::uint64_t>() > std::numeric_limits<std::int64_t>::max()) {
      return std::nullopt;
    }
    return value.get<std::int64_t>();
  }
  if (value.is_number_float()) {
    const double number = value.get<double>();
    // 2^63 itself is out of range; every double below it converts exactly.
    if (std::trunc(number) == number && number >= -9.2233720368547758e18 && number < 9.2233720368547758e18) {
      return static_cast<std::int64_t>(number);
    }
  }
  return std::nullopt;
}

// What the file held, when it could be read: its top-level object, or why
// that content cannot be used.
struct FileContent {
  std::optional<Json> object;
  std::string invalid_reason;
};

std::string error_text(int code) {
  return std::generic_category().message(code);
}

[[noreturn]] void fail_to_read(const std::filesystem::path& path, const std::string& reason) {
  throw ConfigReadError("Cannot read the configuration file " + path.string() + ": " + reason +
                        ". The file was left as it is; make it readable and start again.");
}

// Throws ConfigReadError when the file cannot be opened or read: that says
// nothing about its content, which must then stay where it is.
FileContent read_object(const std::filesystem::path& path) {
  const FileContent too_large{std::nullopt, "larger than " + std::to_string(MAX_CONFIG_BYTES) + " bytes"};
  std::error_code size_error;
  const auto size = std::filesystem::file_size(path, size_error);
  if (!size_error && size > MAX_CONFIG_BYTES) return too_large;
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) fail_to_read(path, error_text(errno != 0 ? errno : EIO));
  std::string text;
  char chunk[64 * 1024];
  // One byte beyond the bound tells a file that grew since its size was taken.
  while (text.size() <= MAX_CONFIG_BYTES) {
    errno = 0;
    in.read(chunk, sizeof chunk);
    if (in.bad()) fail_to_read(path, error_text(errno != 0 ? errno : EIO));
    text.append(chunk, static_cast<std::size_t>(in.gcount()));
    if (in.eof()) break;
  }
  if (text.size() > MAX_CONFIG_BYTES) return too_large;
  // JSON text never holds a NUL byte, and the parser would take one for the
  // end of the input and ignore whatever follows it.
  if (text.find('\0') != std::string::npos) return {std::nullopt, "holds a NUL byte"};
  try {
    bool too_deep = false;
    // The parser checks UTF-8 inside strings; outside them any byte beyond
    // ASCII is a syntax error anyway.
    Json data = Json::parse(text, [&too_deep](int depth, Json::parse_event_t, Json&) {
      if (depth > kMaxJsonDepth) too_deep = true;
      return !too_deep;
    });
    if (too_deep) return {std::nullopt, "nested deeper than " + std::to_string(kMaxJsonDepth) + " levels"};
    if (!data.is_object()) return {std::nullopt, "not a JSON object"};
    return {std::move(data), {}};
  } catch (const Json::exception&) {
    return {std::nullopt, "not valid JSON in UTF-8"};
  }
}

// The first free name of "config.broken-{epoch seconds}.json", then
// "config.broken-{epoch seconds}-2.json" and so on, so that a second set-aside
// within the same second keeps the first.
std::filesystem::path broken_name(const std::filesystem::path& folder, double now) {
  const std::string stem = "config.broken-" + std::to_string(static_cast<long long>(std::floor(now)));
  std::filesystem::path candidate = folder / (stem + ".json");
  for (int suffix = 2; suffix < 10000; ++suffix) {
    std::error_code ec;
    if (std::filesystem::symlink_status(candidate, ec).type() == std::filesystem::file_type::not_found) break;
    candidate = folder / (stem + "-" + std::to_string(suffix) + ".json");
  }
  return candidate;
}

void set_aside(const std::filesystem::path& path, double now, const std::string& reason, const AppConfig::LogFn& log) {
  const auto broken = broken_name(path.parent_path(), now);
  std::error_code ec;  // a file that cannot be moved is written over by the defaults
  std::filesystem::rename(path, broken, ec);
  if (!log) return;
  if (ec) {
    log("Configuration file " + path.string() + " is not usable (" + reason + ") and could not be set aside (" +
        ec.message() + "); it is replaced by defaults and the device must be authorized again.");
  } else {
    log("Configuration file " + path.string() + " is not usable (" + reason + "); it was set aside as " +
        broken.filename().string() + " and replaced by defaults; the device must be authorized again.");
  }
}

// Best effort: a keyring item that cannot be removed only takes up room.
void release_quietly(const std::string& stored) {
  try {
    _release_protected_token(stored);
  } catch (const std::exception&) {
  }
}

bool is_utf8(const std::string& text) {
  try {
    (void)Json(text).dump();  // the strict writer rejects every malformed sequence
    return true;
  } catch (const Json::type_error&) {
    return false;
  }
}

}  // namespace

std::filesystem::path app_data_dir() {
  std::filesystem::path base;
  if (auto appdata = environment_path("APPDATA")) {
    base = *appdata;
  } else if (auto local = environment_path("LOCALAPPDATA")) {
    base = *local;
  } else {
    base = fallback_base();
  }
  const std::filesystem::path folder = base / kDataFolderName;
  platform::create_private_folder(folder);
  return folder;
}

const std::filesystem::path& CONFIG_PATH() {
  return fixed_paths().config;
}
const std::filesystem::path& LOG_PATH() {
  return fixed_paths().log;
}

AppConfig::AppConfig(std::filesystem::path config_path)
    : portal_url(PORTAL_URL), device_id(new_device_id()), config_path_(std::move(config_path)) {}

std::shared_ptr<AppConfig> AppConfig::load(const std::filesystem::path& config_path) {
  return load(config_path, system_now);
}

std::shared_ptr<AppConfig> AppConfig::load(const std::filesystem::path& config_path, const NowFn& now) {
  return load(config_path, now, nullptr);
}

std::shared_ptr<AppConfig> AppConfig::load(const std::filesystem::path& config_path, const NowFn& now,
                                           const LogFn& log) {
  platform::remove_stale_temporaries(config_path, kStaleTemporaryAge);
  auto config = std::make_shared<AppConfig>(config_path);

  std::error_code ec;
  if (std::filesystem::status(config_path, ec).type() == std::filesystem::file_type::not_found) {
    config->save();
    return config;
  }
  const FileContent content = read_object(config_path);
  if (!content.object) {
    set_aside(config_path, now ? now() : system_now(), content.invalid_reason, log);
    config->save();
    return config;
  }
  const std::optional<Json>& data = content.object;

  // A member of the wrong JSON type keeps its default and the others are
  // taken, so a readable device identity survives a damaged neighbour.
  for (const TextField& field : kLeadingTextFields) {
    const auto it = data->find(field.name);
    if (it != data->end() && it->is_string()) config.get()->*field.member = it->get<std::string>();
  }
  if (config->device_id.empty()) config->device_id = new_device_id();
  if (const auto it = data->find("shutdown_seconds"); it != data->end()) {
    if (const auto seconds = whole_number(*it)) config->shutdown_seconds = *seconds;
  }
  if (const auto it = data->find("shutdown_session_id"); it != data->end() && it->is_string()) {
    config->shutdown_session_id = it->get<std::string>();
  }
  if (const auto it = data->find("shutdown_deadline_epoch"); it != data->end() && it->is_number()) {
    config->shutdown_deadline_epoch = it->get<double>();
  }
  if (const auto it = data->find("recent_commands"); it != data->end() && it->is_object()) {
    config->recent_commands = *it;
  }
  config->portal_url = PORTAL_URL;
  config->saved_device_token_ = config->encrypted_device_token;
  return config;
}

void AppConfig::save() {
  std::lock_guard lock(mutex);
  trim_recent_commands();

  std::string text = "{\n";
  const auto member = [&text](const char* name, const std::string& value) {
    text += "  ";
    text += dump_compact(name);
    text += ": ";
    text += value;
    text += ",\n";
  };
  for (const TextField& field : kLeadingTextFields) member(field.name, dump_compact(this->*field.member));
  member("shutdown_seconds", std::to_string(shutdown_seconds));
  member("shutdown_session_id", dump_compact(shutdown_session_id));
  member("shutdown_deadline_epoch", number_with_fraction(shutdown_deadline_epoch));
  // The nested object is laid out like the top level, one level deeper.
  // Strings never hold a raw line break, so every break starts a new line.
  std::string commands;
  for (const char c : recent_commands.dump(2, ' ', false, Json::error_handler_t::replace)) {
    commands += c;
    if (c == '\n') commands += "  ";
  }
  member("recent_commands", commands);
  text.erase(text.size() - 2);  // the last member has no comma
  text += "\n}";

  platform::replace_file_durably(config_path_, text);

  if (saved_device_token_ != encrypted_device_token) {
    const std::string released = std::exchange(saved_device_token_, encrypted_device_token);
    release_quietly(released);
  }
}

bool AppConfig::paired() const {
  std::lock_guard lock(mutex);
  return !portal_url.empty() && !email.empty() && !device_id.empty() && !encrypted_device_token.empty() &&
         !ws_url.empty();
}

std::string AppConfig::device_token() const {
  std::string stored;
  {
    std::lock_guard lock(mutex);
    stored = encrypted_device_token;
  }
  if (stored.empty()) return {};
  std::string token = _dpapi_decrypt(stored);
  if (!is_utf8(token)) throw TokenFormatError("The stored device token is not valid UTF-8.");
  return token;
}

void AppConfig::set_device_token(const std::string& token) {
  // Protected outside the lock: the keyring is another process.
  const std::string stored = _dpapi_encrypt(token);
  std::string replaced;
  {
    std::lock_guard lock(mutex);
    replaced = std::exchange(encrypted_device_token, stored);
    // A form no file has named yet is nobody else's: free it now.
    if (replaced == saved_device_token_) replaced.clear();
  }
  if (!replaced.empty()) release_quietly(replaced);
}

void AppConfig::clear_device_authorization() {
  std::string dropped;
  {
    std::lock_guard lock(mutex);
    email.clear();
    account_name.clear();
    ws_url.clear();
    fallback_command_url.clear();
    fallback_ack_url.clear();
    dropped = std::exchange(encrypted_device_token, std::string());
    if (dropped == saved_device_token_) dropped.clear();  // freed by the save that forgets it
  }
  if (!dropped.empty()) release_quietly(dropped);
}

void AppConfig::trim_recent_commands() {
  std::lock_guard lock(mutex);
  if (!recent_commands.is_object() || recent_commands.size() <= RECENT_COMMAND_LIMIT) return;
  const std::size_t drop = recent_commands.size() - RECENT_COMMAND_LIMIT;
  Json kept = Json::object();
  std::size_t index = 0;
  for (auto it = recent_commands.begin(); it != recent_commands.end(); ++it, ++index) {
    if (index >= drop) kept[it.key()] = std::move(it.value());
  }
  recent_commands = std::move(kept);
}

}  // namespace orvo
