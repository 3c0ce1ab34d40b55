#include "orvo_v2_local/action_journal.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <string_view>
#include <utility>

#include "orvo_v2_local/iso_time.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace orvo {
namespace {

constexpr int kBusyTimeoutMs = 10000;
constexpr int kSingleton = 1;
constexpr std::int64_t kMinDuration = 30;
constexpr std::int64_t kMaxDuration = 7200;
constexpr std::int64_t kRecoveredDefaultDuration = 1800;
constexpr double kMinRetryDelay = 0.25;
constexpr double kSettledRetention = 604800;  // seven days
constexpr std::size_t kMaxErrorChars = 1000;

const char* const kCreateActions =
    "CREATE TABLE IF NOT EXISTS local_actions ("
    " action_id TEXT PRIMARY KEY,"
    " action_type TEXT NOT NULL,"
    " session_id TEXT,"
    " leave_action_id TEXT,"
    " reason_id TEXT,"
    " captured_at TEXT NOT NULL,"
    " language TEXT NOT NULL DEFAULT 'en',"
    " status TEXT NOT NULL DEFAULT 'PENDING',"
    " payload_json TEXT NOT NULL DEFAULT '{}',"
    " result_json TEXT,"
    " last_error TEXT,"
    " attempt_count INTEGER NOT NULL DEFAULT 0,"
    " next_attempt_epoch REAL NOT NULL DEFAULT 0,"
    " created_epoch REAL NOT NULL,"
    " updated_epoch REAL NOT NULL)";

const char* const kCreatePendingIndex =
    "CREATE INDEX IF NOT EXISTS idx_local_actions_pending"
    " ON local_actions (status, next_attempt_epoch, created_epoch)";

const char* const kCreateTimer =
    "CREATE TABLE IF NOT EXISTS local_timer ("
    " singleton INTEGER PRIMARY KEY CHECK (singleton = 1),"
    " leave_action_id TEXT,"
    " back_action_id TEXT,"
    " session_id TEXT,"
    " state TEXT NOT NULL DEFAULT 'IDLE',"
    " language TEXT NOT NULL DEFAULT 'en',"
    " reason_id TEXT,"
    " started_epoch REAL NOT NULL DEFAULT 0,"
    " deadline_epoch REAL NOT NULL DEFAULT 0,"
    " duration_seconds INTEGER NOT NULL DEFAULT 0,"
    " cloud_confirmed INTEGER NOT NULL DEFAULT 0,"
    " final_armed INTEGER NOT NULL DEFAULT 0,"
    " final_deadline_epoch REAL NOT NULL DEFAULT 0,"
    " generation INTEGER NOT NULL DEFAULT 0,"
    " last_verified_epoch REAL NOT NULL DEFAULT 0,"
    " updated_epoch REAL NOT NULL DEFAULT 0)";

// Overwrites every column of the timer row. An upsert rather than a plain
// UPDATE: should the row ever be missing (a file damaged or edited from
// outside), a new Leave or a recovered one is still recorded instead of
// vanishing into an update of zero rows. The row is never deleted.
const char* const kWriteWholeTimer =
    "INSERT INTO local_timer (singleton, leave_action_id, back_action_id, session_id, state, language,"
    " reason_id, started_epoch, deadline_epoch, duration_seconds, cloud_confirmed, final_armed,"
    " final_deadline_epoch, generation, last_verified_epoch, updated_epoch)"
    " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"
    " ON CONFLICT (singleton) DO UPDATE SET"
    " leave_action_id = excluded.leave_action_id, back_action_id = excluded.back_action_id,"
    " session_id = excluded.session_id, state = excluded.state, language = excluded.language,"
    " reason_id = excluded.reason_id, started_epoch = excluded.started_epoch,"
    " deadline_epoch = excluded.deadline_epoch, duration_seconds = excluded.duration_seconds,"
    " cloud_confirmed = excluded.cloud_confirmed, final_armed = excluded.final_armed,"
    " final_deadline_epoch = excluded.final_deadline_epoch, generation = excluded.generation,"
    " last_verified_epoch = excluded.last_verified_epoch, updated_epoch = excluded.updated_epoch";

// One short-lived connection, configured the same way every time.
SQLite::Database open_connection(const std::filesystem::path& path) {
  SQLite::Database db(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, kBusyTimeoutMs);
  db.exec("PRAGMA busy_timeout = 10000");
  db.exec("PRAGMA journal_mode = WAL");
  db.exec("PRAGMA synchronous = FULL");
  return db;
}

std::string text_column(const SQLite::Statement& row, const char* name) {
  const SQLite::Column c = row.getColumn(name);
  return c.isNull() ? std::string() : c.getString();
}

std::optional<std::string> nullable_text_column(const SQLite::Statement& row, const char* name) {
  const SQLite::Column c = row.getColumn(name);
  if (c.isNull()) return std::nullopt;
  return c.getString();
}

ActionRecord read_action(const SQLite::Statement& row) {
  ActionRecord r;
  r.action_id = text_column(row, "action_id");
  r.action_type = text_column(row, "action_type");
  r.session_id = text_column(row, "session_id");
  r.leave_action_id = text_column(row, "leave_action_id");
  r.reason_id = text_column(row, "reason_id");
  r.captured_at = text_column(row, "captured_at");
  r.language = text_column(row, "language");
  r.status = text_column(row, "status");
  r.payload_json = text_column(row, "payload_json");
  r.result_json = nullable_text_column(row, "result_json");
  r.last_error = nullable_text_column(row, "last_error");
  r.attempt_count = row.getColumn("attempt_count").getInt64();
  r.next_attempt_epoch = row.getColumn("next_attempt_epoch").getDouble();
  r.created_epoch = row.getColumn("created_epoch").getDouble();
  r.updated_epoch = row.getColumn("updated_epoch").getDouble();
  return r;
}

TimerRecord read_timer(const SQLite::Statement& row) {
  TimerRecord r;
  r.leave_action_id = text_column(row, "leave_action_id");
  r.back_action_id = text_column(row, "back_action_id");
  r.session_id = text_column(row, "session_id");
  r.state = text_column(row, "state");
  r.language = text_column(row, "language");
  r.reason_id = text_column(row, "reason_id");
  r.started_epoch = row.getColumn("started_epoch").getDouble();
  r.deadline_epoch = row.getColumn("deadline_epoch").getDouble();
  r.duration_seconds = row.getColumn("duration_seconds").getInt64();
  r.cloud_confirmed = row.getColumn("cloud_confirmed").getInt64() != 0;
  r.final_armed = row.getColumn("final_armed").getInt64() != 0;
  r.final_deadline_epoch = row.getColumn("final_deadline_epoch").getDouble();
  r.generation = row.getColumn("generation").getInt64();
  r.last_verified_epoch = row.getColumn("last_verified_epoch").getDouble();
  r.updated_epoch = row.getColumn("updated_epoch").getDouble();
  return r;
}

std::optional<ActionRecord> select_action(SQLite::Database& db, const std::string& action_id) {
  SQLite::Statement q(db, "SELECT * FROM local_actions WHERE action_id = ?");
  q.bind(1, action_id);
  if (!q.executeStep()) return std::nullopt;
  return read_action(q);
}

std::optional<TimerRecord> select_timer(SQLite::Database& db) {
  SQLite::Statement q(db, "SELECT * FROM local_timer WHERE singleton = ?");
  q.bind(1, kSingleton);
  if (!q.executeStep()) return std::nullopt;
  return read_timer(q);
}

// The raw leave_action_id of the row: NULL (the seed row) matches no ID.
struct TimerIdentity {
  std::optional<std::string> leave_action_id;
  std::string state;
  std::string session_id;
  std::int64_t generation = 0;
};

std::optional<TimerIdentity> select_timer_identity(SQLite::Database& db) {
  SQLite::Statement q(db, "SELECT leave_action_id, state, session_id, generation FROM local_timer WHERE singleton = ?");
  q.bind(1, kSingleton);
  if (!q.executeStep()) return std::nullopt;
  TimerIdentity id;
  id.leave_action_id = nullable_text_column(q, "leave_action_id");
  id.state = text_column(q, "state");
  id.session_id = text_column(q, "session_id");
  id.generation = q.getColumn("generation").isNull() ? 0 : q.getColumn("generation").getInt64();
  return id;
}

void bind_whole_timer(SQLite::Statement& st, const TimerRecord& t) {
  st.bind(1, kSingleton);
  st.bind(2, t.leave_action_id);
  st.bind(3, t.back_action_id);
  st.bind(4, t.session_id);
  st.bind(5, t.state);
  st.bind(6, t.language);
  st.bind(7, t.reason_id);
  st.bind(8, t.started_epoch);
  st.bind(9, t.deadline_epoch);
  st.bind(10, static_cast<std::int64_t>(t.duration_seconds));
  st.bind(11, t.cloud_confirmed ? 1 : 0);
  st.bind(12, t.final_armed ? 1 : 0);
  st.bind(13, t.final_deadline_epoch);
  st.bind(14, static_cast<std::int64_t>(t.generation));
  st.bind(15, t.last_verified_epoch);
  st.bind(16, t.updated_epoch);
}

std::string normalise_language(const std::string& language) {
  static constexpr std::string_view kLanguages[] = {"en", "id", "zh-TW", "th", "vi"};
  for (const auto code : kLanguages) {
    if (language == code) return language;
  }
  return "en";
}

std::string upper_ascii(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

std::string trim(std::string_view text) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return std::string(text);
}

// The first `limit` characters (code points, not bytes) of UTF-8 text, so a
// cut never splits a character.
std::string first_chars(const std::string& text, std::size_t limit) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if ((byte & 0xC0) != 0x80) {
      if (chars == limit) return text.substr(0, i);
      ++chars;
    }
  }
  return text;
}

// JSON text with non-ASCII characters as they are. Invalid UTF-8 (which can
// only come from a local caller) is replaced rather than refusing the action.
std::string json_text(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A member read as text: strings as they are, numbers and booleans in their
// JSON spelling, null and missing as empty text.
std::string member_text(const Json& object, const char* key) {
  const Json* v = member(object, key);
  if (v == nullptr || v->is_null()) return {};
  if (v->is_string()) return v->get<std::string>();
  return json_text(*v);
}

std::optional<std::string> member_time_text(const Json& object, const char* key) {
  const Json* v = member(object, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// A duration member as a whole number. nullopt when it is not there (missing,
// null, false, empty text, empty array or object) or is zero; a fraction is
// cut off; anything else that is not a number or a text holding a whole
// number is an error.
std::optional<std::int64_t> member_whole_number(const Json& object, const char* key) {
  const Json* v = member(object, key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  const auto fail = [&]() -> std::optional<std::int64_t> {
    throw JournalValueError(std::string("invalid literal for a whole number in ") + key + ": " + json_text(*v));
  };
  std::int64_t result = 0;
  if (v->is_boolean()) {
    if (!v->get<bool>()) return std::nullopt;
    return fail();
  } else if (v->is_number_integer()) {
    if (v->is_number_unsigned() && v->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return fail();
    result = v->get<std::int64_t>();
  } else if (v->is_number_float()) {
    const double d = std::trunc(v->get<double>());
    if (!std::isfinite(d) || d < -9.2e18 || d > 9.2e18) return fail();
    result = static_cast<std::int64_t>(d);
  } else if (v->is_string()) {
    const std::string text = trim(v->get<std::string>());
    if (v->get<std::string>().empty()) return std::nullopt;
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    if (i == text.size()) return fail();
    std::uint64_t magnitude = 0;
    for (; i < text.size(); ++i) {
      if (text[i] < '0' || text[i] > '9') return fail();
      magnitude = magnitude * 10 + static_cast<std::uint64_t>(text[i] - '0');
      if (magnitude > static_cast<std::uint64_t>(INT64_MAX)) return fail();
    }
    result = negative ? -static_cast<std::int64_t>(magnitude) : static_cast<std::int64_t>(magnitude);
  } else if ((v->is_array() || v->is_object()) && v->empty()) {
    return std::nullopt;
  } else {
    return fail();
  }
  if (result == 0) return std::nullopt;
  return result;
}

// Makes the directory entry of a newly created file durable (a crash of the
// machine right after the first start could otherwise lose the file itself).
void sync_directory(const std::filesystem::path& dir) {
#ifndef _WIN32
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd >= 0) {
    (void)::fsync(fd);
    ::close(fd);
  }
#else
  (void)dir;
#endif
}

// The SQLite error with the file and the journal operation in front, so that
// "disk I/O error" in the log says which file failed and doing what. The
// result code stays, and so does the type callers catch.
SQLite::Exception named_error(const std::filesystem::path& path, const char* operation,
                              const SQLite::Exception& error) {
  return SQLite::Exception("Journal " + path.string() + ": " + operation + " failed: " + error.what(),
                           error.getErrorCode());
}

// The insert of add_action, inside the caller's transaction.
void insert_action(SQLite::Database& db, double now, const std::string& action_id, const std::string& action_type,
                   const std::string& session_id, const std::string& leave_action_id, const std::string& reason_id,
                   const std::string& captured_at, const std::string& language, const std::optional<Json>& payload) {
  const std::string captured = captured_at.empty() ? utc_iso(now) : captured_at;
  const std::string payload_text =
      (!payload || payload->is_null() || ((payload->is_object() || payload->is_array()) && payload->empty()))
          ? std::string("{}")
          : json_text(*payload);
  // Only a clash on the primary key is ignored: a repeated action keeps its
  // first row exactly as it is.
  SQLite::Statement insert(db,
                           "INSERT INTO local_actions (action_id, action_type, session_id, leave_action_id,"
                           " reason_id, captured_at, language, status, payload_json, result_json, last_error,"
                           " attempt_count, next_attempt_epoch, created_epoch, updated_epoch)"
                           " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"
                           " ON CONFLICT (action_id) DO NOTHING");
  insert.bind(1, action_id);
  insert.bind(2, upper_ascii(action_type));
  insert.bind(3, session_id);
  insert.bind(4, leave_action_id);
  insert.bind(5, reason_id);
  insert.bind(6, captured);
  insert.bind(7, normalise_language(language));
  insert.bind(8, "PENDING");
  insert.bind(9, payload_text);
  insert.bind(10);  // result_json NULL
  insert.bind(11);  // last_error NULL
  insert.bind(12, static_cast<std::int64_t>(0));
  insert.bind(13, 0.0);
  insert.bind(14, now);
  insert.bind(15, now);
  insert.exec();
}

// The countdown write of begin_leave_timer, inside the caller's transaction.
void write_leave_timer(SQLite::Database& db, double now, const Clock& clock, const std::string& leave_action_id,
                       const std::string& reason_id, const std::string& captured_at, std::int64_t duration_seconds,
                       const std::string& language) {
  const double started = parse_iso(captured_at, std::nullopt, clock);
  const std::int64_t duration = std::clamp(duration_seconds, kMinDuration, kMaxDuration);
  const std::optional<TimerIdentity> before = select_timer_identity(db);

  TimerRecord next;
  next.leave_action_id = leave_action_id;
  next.back_action_id = "";
  next.session_id = "";
  next.state = "PENDING_CLOUD";
  next.language = normalise_language(language);
  next.reason_id = reason_id;
  next.started_epoch = started;
  next.deadline_epoch = started + static_cast<double>(duration);
  next.duration_seconds = duration;
  next.cloud_confirmed = false;
  next.final_armed = false;
  next.final_deadline_epoch = 0;
  next.generation = (before ? before->generation : 0) + 1;
  next.last_verified_epoch = 0;
  next.updated_epoch = now;

  SQLite::Statement write(db, kWriteWholeTimer);
  bind_whole_timer(write, next);
  write.exec();
}

// Attendance data is for this user alone. SQLite gives the -wal and -shm files
// the permissions of the database file, so the file is made owner-only before
// SQLite first opens it. Failures are left to SQLite's open, which names them.
void make_owner_only(const std::filesystem::path& file, bool existed) {
#ifndef _WIN32
  if (!existed) {
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) ::close(fd);
    return;
  }
  // A file written by an earlier version with the umask's 0644.
  struct stat info {};
  if (::stat(file.c_str(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 077) != 0) {
    (void)::chmod(file.c_str(), info.st_mode & 0700);
  }
#else
  // The per-user data folder already carries the user's own access list.
  (void)file;
  (void)existed;
#endif
}

// SQLite's quick_check, run on a connection of its own before anything is
// written. A damaged file is never repaired, replaced or deleted here: it may
// still hold Leaves and Backs the cloud has not settled.
void check_integrity(const std::filesystem::path& path) {
  std::string findings;
  try {
    SQLite::Database db(path, SQLite::OPEN_READWRITE, kBusyTimeoutMs);
    SQLite::Statement check(db, "PRAGMA quick_check(3)");
    while (check.executeStep()) {
      const std::string line = check.getColumn(0).getString();
      if (line == "ok") return;
      findings += (findings.empty() ? "" : "; ") + line;
    }
  } catch (const SQLite::Exception& failure) {
    const int code = failure.getErrorCode() & 0xFF;
    if (code != SQLITE_CORRUPT && code != SQLITE_NOTADB) throw;
    findings = failure.what();
  }
  throw JournalDamagedError("The attendance journal " + path.string() + " is damaged (SQLite quick_check: " + findings +
                            "). It has been left exactly as it is, and Orvo Attendance cannot start with it. "
                            "Close Orvo Attendance, keep a copy of the file for your administrator, then move it "
                            "(with any -wal and -shm file beside it) out of this folder and start Orvo Attendance "
                            "again to begin a new journal.");
}

}  // namespace

ActionJournal::ActionJournal(std::filesystem::path path, std::shared_ptr<const Clock> clock)
    : path_(std::move(path)), clock_(clock ? std::move(clock) : system_clock()) {
  const std::filesystem::path folder = path_.parent_path();
  if (!folder.empty()) std::filesystem::create_directories(folder);
  const bool existed = std::filesystem::exists(path_);

  std::lock_guard guard(lock_);
  try {
    if (existed) check_integrity(path_);
    make_owner_only(path_, existed);
    SQLite::Database db = open_connection(path_);
    db.exec(kCreateActions);
    db.exec(kCreatePendingIndex);
    db.exec(kCreateTimer);
    SQLite::Statement seed(db,
                           "INSERT INTO local_timer (singleton, state, updated_epoch) VALUES (?, ?, ?)"
                           " ON CONFLICT (singleton) DO NOTHING");
    seed.bind(1, kSingleton);
    seed.bind(2, "IDLE");
    seed.bind(3, 0.0);
    seed.exec();
  } catch (const SQLite::Exception& failure) {
    throw named_error(path_, "open", failure);
  }
  if (!existed) sync_directory(folder);
}

std::optional<ActionRecord> ActionJournal::add_action(const std::string& action_id, const std::string& action_type,
                                                      const std::string& session_id, const std::string& leave_action_id,
                                                      const std::string& reason_id, const std::string& captured_at,
                                                      const std::string& language,
                                                      const std::optional<Json>& payload) try {
  std::lock_guard guard(lock_);
  const double now = clock_->now();
  SQLite::Database db = open_connection(path_);
  SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
  insert_action(db, now, action_id, action_type, session_id, leave_action_id, reason_id, captured_at, language,
                payload);
  std::optional<ActionRecord> stored = select_action(db, action_id);
  tx.commit();
  return stored;
} catch (const SQLite::Exception& failure) {
  throw named_error(path_, "add_action", failure);
}

std::optional<ActionRecord> ActionJournal::get_action(const std::string& action_id) try {
  std::lock_guard guard(lock_);
  SQLite::Database db = open_connection(path_);
  return select_action(db, action_id);
} catch (const SQLite::Exception& failure) {
  throw named_error(path_, "get_action", failure);
}

std::optional<ActionRecord> ActionJournal::next_pending_action() try {
  std::lock_guard guard(lock_);
  const double now = clock_->now();
  SQLite::Database db = open_connection(path_);
  // rowid settles equal creation instants in insertion order.
  SQLite::Statement q(db,
                      "SELECT * FROM local_actions WHERE status IN (?, ?) AND next_attempt_epoch <= ?"
                      " ORDER BY created_epoch ASC, rowid ASC LIMIT 1");
  q.bind(1, "PENDING");
  q.bind(2, "RETRY");
  q.bind(3, now);
  if (!q.executeStep()) return std::nullopt;
  return read_action(q);
} catch (const SQLite::Exception& failure) {
  throw named_error(path_, "next_pending_action", failure);
}

void ActionJournal::complete_action(const std::string& action_id, const Json& reply) try {
  std::lock_guard guard(lock_);
  const double now = clock_->now();
  SQLite::Database db = open_connection(path_);
  SQLite::Statement st(db,
                       "UPDATE local_actions SET status = ?, result_json = ?, last_error = ?, updated_epoch = ?,"
                       " next_attempt_epoch = ? WHERE action_id = ?");
  st.bind(1, "COMPLETED");
  st.bind(2, json_text(reply));
  st.bind(3);
  st.bind(4, now);
  st.bind(5, 0.0);
  st.bind(6, action_id);
  st.exec();
} catch (const SQLite::Exception& failure) {
  throw named_error(path_, "complete_action", failure);
}

void ActionJournal::fail_action(const std::string& action_id, const std::string& error) try {
  std::lock_guard guard(lock_);
  const double now = clock_->now();
  SQLite::Database db = open_connection(path_);
  SQLite::Statement st(db,
                       "UPDATE local_actions SET status = ?, last_error = ?, updated_epoch = ? WHERE action_id = ?");
  st.bind(1, "FAILED");
  st.bind(2, first_chars(error, kMaxErrorChars));
  st.bind(3, now);
  st.bind(4, action_id);
  st.exec();
} catch (const SQLite::Exception& failure) {
  throw named_error(path_, "fail_action", failure);
}

void ActionJournal::retry_action(const std::string& action_id, const std::string& error, double delay_seconds) try {
  std::lock_guard guard(lock_);
  const double now = clock_->now();
  // std::max keeps 0.25 for a NaN delay as well.
  const double delay = std::max(kMinRetryDelay, delay_seconds);
  SQLite::Database db = open_connection(path_);
  SQLite::Statement st(db,
                       "UPDATE local_actions SET status = ?, last_error = ?, attempt_count = attempt_count + 1,"
                       " next_attempt_epoch = ?, updated_epoch = ? WHERE action_id = ?");
  st.bind(1, "RETRY");
  st.bind(2, first_chars(error, kMaxErrorChars));
  st.bind(3, now + delay);
  st.bind(4, now);
  st.bind(5, action_id);
  st.exec();
} catch (const SQLite::Exception& failure) {
  throw named_error(path_, "retry_action", failure);
}

void ActionJournal::update_action_session(const std::string& action_id, const std::string& session_id) try {
  std::lock_guard guard(lock_);
  const double now = clock_->now();
  SQLite::Database db = open_connection(path_);
  SQLite::Statement st(db, "UPDATE local_actions SET session_id = ?, updated_epoch = ? WHERE action_id = ?");
  st.bind(1, session_id);
  st.bind(2, now);
  st.bind(3, action_id);
  st.exec();
} catch (const SQLite::Exception& failure) {
  throw named_error(path_, "update_action_session", failure);
}

TimerRecord ActionJournal::begin_leave_timer(const std::string& leave_action_id, const std::string& reason_id,
                                             const std::string& captured_at, std::int64_t duration_seconds,
                                             const std::string& language) try {
  std::lock_guard guard(lock_);
  const double now = clock_->now();
  SQLite::Database db = open_connection(path_);
  SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
  write_leave_timer(db, now, *clock_, leave_action_id, reason_id, captured_at, duration_seconds, language);
  std::optional<TimerRecord> after = select_timer(db);
  tx.commit();
  return after ? *after : TimerRecord{};
} catch (const SQLite::Exception& failure) {
  throw named_error(path_, "begin_leave_timer", failure);
}

TimerRecord ActionJournal::add_leave_and_begin_timer(const std::string& action_id, const std::string& reason_id,
                                                     const std::string& captured_at, const std::string& language,
                                                     const std::optional<Json>& payload,
                                                     std::int64_t duration_seconds) try {
  std::lock_guard guard(lock_);
  const double now = clock_->now();
  SQLite::Database db = open_connection(path_);
  SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
  insert_action(db, now, action_id, "LEAVE", "", "", reason_id, captured_at, language, payload);
  write_leave_timer(db, now, *clock_, action_id, reason_id, captured_at, duration_seconds, language);
  std::optional<TimerRecord> after = select_timer(db);
  tx.commit();
  return after ? *after : TimerRecord{};
} catch (const SQLite::Exception& failure) {
  throw named_error(path_, "add_leave_and_begin_timer", failure);
}

std::optional<TimerRecord> ActionJournal::confirm_leave_timer(const std::string& leave_action_id,
                                                              const Json& reply) try {
  std::lock_guard guard(lock_);
  const std::string session = trim(member_text(reply, "sessionId"));
  const double deadline = parse_iso(member_time_text(reply, "shutdownDueAt"), 0.0, *clock_);
  const double started = parse_iso(member_time_text(reply, "leaveStartedAt"), 0.0, *clock_);
  std::optional<std::int64_t> seconds = member_whole_number(reply, "shutdownSeconds");
  if (!seconds) seconds = member_whole_number(reply, "durationSeconds");
  const std::int64_t duration = seconds.value_or(0);

  SQLite::Database db = open_connection(path_);
  SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
  std::optional<TimerRecord> row = select_timer(db);
  const std::optional<TimerIdentity> id = select_timer_identity(db);
  if (!row || !id || id->leave_action_id != leave_action_id) {
    return std::nullopt;  // the transaction rolls back as it goes out of scope
  }
  if (row->state == "CANCELLED" || row->state == "CLOSED") {
    tx.commit();
    return row;
  }
  const std::string state = row->state == "BACK_PENDING" ? "BACK_PENDING" : "ACTIVE";
  SQLite::Statement st(db,
                       "UPDATE local_timer SET session_id = ?, state = ?, cloud_confirmed = ?, started_epoch = ?,"
                       " deadline_epoch = ?, duration_seconds = ?, updated_epoch = ? WHERE singleton = ?");
  st.bind(1, session);
  st.bind(2, state);
  st.bind(3, 1);
  st.bind(4, started > 0 ? started : row->started_epoch);
  st.bind(5, deadline > 0 ? deadline : row->deadline_epoch);
  st.bind(6, duration > 0 ? duration : row->duration_seconds);
  st.bind(7, clock_->now());
  st.bind(8, kSingleton);
  st.exec();
  std::optional<TimerRecord> after = select_timer(db);
  tx.commit();
  return after;
} catch (const SQLite::Exception& failure) {
  throw named_error(path_, "confirm_leave_timer", failure);
}

void ActionJournal::mark_leave_failed(const std::string& leave_action_id) try {
  std::lock_guard guard(lock_);
  const double now = clock_->now();
  SQLite::Database db = open_connection(path_);
  SQLite::Statement st(db,
                       "UPDATE local_timer SET state = ?, cloud_confirmed = ?, final_armed = ?,"
                       " final_deadline_epoch = ?, updated_epoch = ?"
                       " WHERE singleton = ? AND state = ? AND leave_action_id = ?");
  st.bind(1, "CANCELLED");
  st.bind(2, 0);
  st.bind(3, 0);
  st.bind(4, 0.0);
  st.bind(5, now);
  st.bind(6, kSingleton);
  st.bind(7, "PENDING_CLOUD");
  st.bind(8, leave_action_id);
  st.exec();
} catch (const SQLite::Exception& failure) {
  throw named_error(path_, "mark_leave_failed", failure);
}

std::optional<TimerRecord> ActionJournal::begin_back(const std::string& back_action_id,
                                                     const std::string& session_id) try {
  std::lock_guard guard(lock_);
  const double now = clock_->now();
  SQLite::Database db = open_connection(path_);
  SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
  (void)select_timer_identity(db);
  SQLite::Statement st(db,
                       "UPDATE local_timer SET back_action_id = ?,"
                       " session_id = CASE WHEN ? <> '' THEN ? ELSE session_id END,"
                       " state = ?, final_armed = ?, final_deadline_epoch = ?, updated_epoch = ?"
                       " WHERE singleton = ?");
  st.bind(1, back_action_id);
  st.bind(2, session_id);
  st.bind(3, session_id);
  st.bind(4, "BACK_PENDING");
  st.bind(5, 0);
  st.bind(6, 0.0);
  st.bind(7, now);
  st.bind(8, kSingleton);
  st.exec();
  std::optional<TimerRecord> after = select_timer(db);
  tx.commit();
  return after;
} catch (const SQLite::Exception& failure) {
  throw named_error(path_, "begin_back", failure);
}

void ActionJournal::finish_back(const std::string& back_action_id) try {
  std::lock_guard guard(lock_);
  const double now = clock_->now();
  SQLite::Database db = open_connection(path_);
  // A NULL back_action_id (the seed row) equals neither the ID nor ''.
  SQLite::Statement st(db,
                       "UPDATE local_timer SET state = ?, cloud_confirmed = ?, final_armed = ?,"
                       " final_deadline_epoch = ?, updated_epoch = ?"
                       " WHERE singleton = ? AND (back_action_id = ? OR back_action_id = ?)");
  st.bind(1, "CLOSED");
  st.bind(2, 1);
  st.bind(3, 0);
  st.bind(4, 0.0);
  st.bind(5, now);
  st.bind(6, kSingleton);
  st.bind(7, back_action_id);
  st.bind(8, "");
  st.exec();
} catch (const SQLite::Exception& failure) {
  throw named_error(path_, "finish_back", failure);
}

TimerRecord ActionJournal::timer() try {
  std::lock_guard guard(lock_);
  SQLite::Database db = open_connection(path_);
  std::optional<TimerRecord> row = select_timer(db);
  return row ? *row : TimerRecord{};
} catch (const SQLite::Exception& failure) {
  throw named_error(path_, "timer", failure);
}

void ActionJournal::set_final_armed(bool armed, double final_deadline_epoch) try {
  std::lock_guard guard(lock_);
  const double now = clock_->now();
  SQLite::Database db = open_connection(path_);
  SQLite::Statement st(db,
                       "UPDATE local_timer SET final_armed = ?, final_deadline_epoch = ?, updated_epoch = ?"
                       " WHERE singleton = ?");
  st.bind(1, armed ? 1 : 0);
  st.bind(2, final_deadline_epoch);
  st.bind(3, now);
  st.bind(4, kSingleton);
  st.exec();
} catch (const SQLite::Exception& failure) {
  throw named_error(path_, "set_final_armed", failure);
}

void ActionJournal::set_timer_closed() try {
  std::lock_guard guard(lock_);
  const double now = clock_->now();
  SQLite::Database db = open_connection(path_);
  SQLite::Statement st(db,
                       "UPDATE local_timer SET state = ?, final_armed = ?, final_deadline_epoch = ?, updated_epoch = ?"
                       " WHERE singleton = ?");
  st.bind(1, "CLOSED");
  st.bind(2, 0);
  st.bind(3, 0.0);
  st.bind(4, now);
  st.bind(5, kSingleton);
  st.exec();
} catch (const SQLite::Exception& failure) {
  throw named_error(path_, "set_timer_closed", failure);
}

void ActionJournal::restore_cloud_timer(const Json& state) try {
  std::lock_guard guard(lock_);
  const Json* active = member(state, "active");
  if (active == nullptr || !active->is_boolean() || !active->get<bool>()) return;
  const std::string session = trim(member_text(state, "sessionId"));
  if (session.empty()) return;

  const double now = clock_->now();
  const std::optional<std::int64_t> seconds = member_whole_number(state, "shutdownSeconds");
  const double started = parse_iso(member_time_text(state, "leaveStartedAt"), now, *clock_);
  const double deadline =
      parse_iso(member_time_text(state, "shutdownDueAt"),
                started + static_cast<double>(seconds.value_or(kRecoveredDefaultDuration)), *clock_);
  std::int64_t duration = 0;
  if (seconds) {
    duration = *seconds;
  } else {
    const double span = std::trunc(deadline - started);
    duration = span < -9.2e18 || span > 9.2e18 ? 0 : static_cast<std::int64_t>(span);
  }
  duration = std::max(duration, kMinDuration);
  std::string leave_action_id = trim(member_text(state, "leaveActionId"));
  if (leave_action_id.empty()) leave_action_id = "cloud-recovered";

  SQLite::Database db = open_connection(path_);
  // The read and the overwrite form one immediate transaction, so that another
  // process on the same file (an older instance still finishing its pass
  // during a takeover) cannot begin a Leave between them and lose it under
  // this overwrite.
  SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
  const std::optional<TimerIdentity> before = select_timer_identity(db);
  if (before && (before->state == "PENDING_CLOUD" || before->state == "ACTIVE" || before->state == "BACK_PENDING") &&
      trim(before->session_id) == session) {
    tx.commit();
    return;
  }
  TimerRecord next;
  next.leave_action_id = leave_action_id;
  next.back_action_id = "";
  next.session_id = session;
  next.state = "ACTIVE";
  next.language = normalise_language(member_text(state, "language"));
  next.reason_id = member_text(state, "reasonId");
  next.started_epoch = started;
  next.deadline_epoch = deadline;
  next.duration_seconds = duration;
  next.cloud_confirmed = true;
  next.final_armed = false;
  next.final_deadline_epoch = 0;
  next.generation = (before ? before->generation : 0) + 1;
  next.last_verified_epoch = 0;
  next.updated_epoch = now;
  SQLite::Statement write(db, kWriteWholeTimer);
  bind_whole_timer(write, next);
  write.exec();
  tx.commit();
} catch (const SQLite::Exception& failure) {
  throw named_error(path_, "restore_cloud_timer", failure);
}

void ActionJournal::cleanup() try {
  std::lock_guard guard(lock_);
  const double now = clock_->now();
  SQLite::Database db = open_connection(path_);
  SQLite::Statement st(db, "DELETE FROM local_actions WHERE status IN (?, ?) AND updated_epoch < ?");
  st.bind(1, "COMPLETED");
  st.bind(2, "FAILED");
  st.bind(3, now - kSettledRetention);
  st.exec();
} catch (const SQLite::Exception& failure) {
  throw named_error(path_, "cleanup", failure);
}

}  // namespace orvo
