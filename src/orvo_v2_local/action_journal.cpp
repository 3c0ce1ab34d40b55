#include "orvo_v2_local/action_journal.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <SQLiteCpp/VariadicBind.h>
#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <ostream>
#include <string_view>
#include <utility>

#include "orvo_leave_back_support/shutdown_durations.h"
#include "orvo_leave_back_support/text.h"
#include "orvo_v2_local/iso_time.h"
#include "platform/durable_file.h"
#include "platform/private_files.h"

namespace orvo {
namespace {

constexpr int kBusyTimeoutMs = 10000;
constexpr double kMinRetryDelay = 0.25;
constexpr double kSettledRetention = 604800;  // seven days
constexpr std::size_t kMaxErrorChars = 1000;

// The column text of the states, read back. A value this version does not
// know (a file edited from outside) decides as the journal's first state
// would: a timer that is not safety-active, an action not settled.
TimerState timer_state_from_text(const std::string& text) {
  for (const TimerState state : {TimerState::Idle, TimerState::PendingCloud, TimerState::Active,
                                 TimerState::BackPending, TimerState::Cancelled, TimerState::Closed}) {
    if (text == to_text(state)) return state;
  }
  return TimerState::Idle;
}

ActionStatus action_status_from_text(const std::string& text) {
  for (const ActionStatus status :
       {ActionStatus::Pending, ActionStatus::Retry, ActionStatus::Completed, ActionStatus::Failed}) {
    if (text == to_text(status)) return status;
  }
  return ActionStatus::Pending;
}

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
    " VALUES (1, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"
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
  r.status = action_status_from_text(text_column(row, "status"));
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
  r.state = timer_state_from_text(text_column(row, "state"));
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
  SQLite::Statement q(db, "SELECT * FROM local_timer WHERE singleton = 1");
  if (!q.executeStep()) return std::nullopt;
  return read_timer(q);
}

// The raw leave_action_id of the row: NULL (the seed row) matches no ID.
struct TimerIdentity {
  std::optional<std::string> leave_action_id;
  TimerState state = TimerState::Idle;
  std::string session_id;
  std::int64_t generation = 0;
};

std::optional<TimerIdentity> select_timer_identity(SQLite::Database& db) {
  SQLite::Statement q(db, "SELECT leave_action_id, state, session_id, generation FROM local_timer WHERE singleton = 1");
  if (!q.executeStep()) return std::nullopt;
  TimerIdentity id;
  id.leave_action_id = nullable_text_column(q, "leave_action_id");
  id.state = timer_state_from_text(text_column(q, "state"));
  id.session_id = text_column(q, "session_id");
  id.generation = q.getColumn("generation").isNull() ? 0 : q.getColumn("generation").getInt64();
  return id;
}

std::string normalise_language(const std::string& language) {
  static constexpr std::string_view kLanguages[] = {"en", "id", "zh-TW", "th", "vi"};
  for (const auto code : kLanguages) {
    if (language == code) return language;
  }
  return "en";
}

using text::trim;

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
    if (v->get<std::string>().empty()) return std::nullopt;
    const std::optional<std::int64_t> parsed = text::parse_whole_number(v->get<std::string>());
    if (!parsed) return fail();
    result = *parsed;
  } else if ((v->is_array() || v->is_object()) && v->empty()) {
    return std::nullopt;
  } else {
    return fail();
  }
  if (result == 0) return std::nullopt;
  return result;
}

// The SQLite error with the file and the journal operation in front, so that
// "disk I/O error" in the log says which file failed and doing what. The
// result code stays, and so does the type callers catch.
SQLite::Exception named_error(const std::filesystem::path& path, const char* operation,
                              const SQLite::Exception& error) {
  return SQLite::Exception("Journal " + path.string() + ": " + operation + " failed: " + error.what(),
                           error.getErrorCode());
}

// One statement with the values bound in order, on the caller's connection.
template <typename... Values>
void exec_statement(SQLite::Database& db, const char* sql, const Values&... values) {
  SQLite::Statement statement(db, sql);
  SQLite::bind(statement, values...);
  statement.exec();
}

void write_whole_timer(SQLite::Database& db, const TimerRecord& t) {
  exec_statement(db, kWriteWholeTimer, t.leave_action_id, t.back_action_id, t.session_id, to_text(t.state), t.language,
                 t.reason_id, t.started_epoch, t.deadline_epoch, t.duration_seconds, t.cloud_confirmed ? 1 : 0,
                 t.final_armed ? 1 : 0, t.final_deadline_epoch, t.generation, t.last_verified_epoch, t.updated_epoch);
}

// The whole of a single-statement operation: its own connection, the
// statement with the values bound in order, committed by itself. The caller
// holds the journal lock, taken before it reads the clock.
template <typename... Values>
void run_statement(const std::filesystem::path& path, const char* operation, const char* sql, const Values&... values) {
  try {
    SQLite::Database db = open_connection(path);
    exec_statement(db, sql, values...);
  } catch (const SQLite::Exception& failure) {
    throw named_error(path, operation, failure);
  }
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
  exec_statement(db,
                 "INSERT INTO local_actions (action_id, action_type, session_id, leave_action_id,"
                 " reason_id, captured_at, language, status, payload_json, result_json, last_error,"
                 " attempt_count, next_attempt_epoch, created_epoch, updated_epoch)"
                 " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, NULL, NULL, 0, 0.0, ?, ?)"
                 " ON CONFLICT (action_id) DO NOTHING",
                 action_id, text::upper(action_type), session_id, leave_action_id, reason_id, captured,
                 normalise_language(language), to_text(ActionStatus::Pending), payload_text, now, now);
}

// The countdown write of begin_leave_timer, inside the caller's transaction.
void write_leave_timer(SQLite::Database& db, double now, const Clock& clock, const std::string& leave_action_id,
                       const std::string& reason_id, const std::string& captured_at, std::int64_t duration_seconds,
                       const std::string& language) {
  const double started = parse_iso(captured_at, std::nullopt, clock);
  const std::int64_t duration = clamp_shutdown_seconds(duration_seconds);
  const std::optional<TimerIdentity> before = select_timer_identity(db);

  TimerRecord next;
  next.leave_action_id = leave_action_id;
  next.back_action_id = "";
  next.session_id = "";
  next.state = TimerState::PendingCloud;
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

  write_whole_timer(db, next);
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

const char* to_text(TimerState state) {
  switch (state) {
    case TimerState::Idle:
      return "IDLE";
    case TimerState::PendingCloud:
      return "PENDING_CLOUD";
    case TimerState::Active:
      return "ACTIVE";
    case TimerState::BackPending:
      return "BACK_PENDING";
    case TimerState::Cancelled:
      return "CANCELLED";
    case TimerState::Closed:
      return "CLOSED";
  }
  return "IDLE";
}

const char* to_text(ActionStatus status) {
  switch (status) {
    case ActionStatus::Pending:
      return "PENDING";
    case ActionStatus::Retry:
      return "RETRY";
    case ActionStatus::Completed:
      return "COMPLETED";
    case ActionStatus::Failed:
      return "FAILED";
  }
  return "PENDING";
}

std::ostream& operator<<(std::ostream& out, TimerState state) {
  return out << to_text(state);
}

std::ostream& operator<<(std::ostream& out, ActionStatus status) {
  return out << to_text(status);
}

ActionJournal::ActionJournal(std::filesystem::path path, std::shared_ptr<const Clock> clock)
    : path_(std::move(path)), clock_(clock ? std::move(clock) : system_clock()) {
  const std::filesystem::path folder = path_.parent_path();
  if (!folder.empty()) std::filesystem::create_directories(folder);
  const bool existed = std::filesystem::exists(path_);

  std::lock_guard guard(lock_);
  try {
    if (existed) check_integrity(path_);
    // Attendance data is for this user alone. SQLite gives the -wal and -shm
    // files the rights of the database file, so the file is made private
    // before SQLite first opens it.
    platform::make_private_file(path_);
    SQLite::Database db = open_connection(path_);
    db.exec(kCreateActions);
    db.exec(kCreatePendingIndex);
    db.exec(kCreateTimer);
    exec_statement(db,
                   "INSERT INTO local_timer (singleton, state, updated_epoch) VALUES (1, ?, 0.0)"
                   " ON CONFLICT (singleton) DO NOTHING",
                   to_text(TimerState::Idle));
  } catch (const SQLite::Exception& failure) {
    throw named_error(path_, "open", failure);
  }
  if (!existed) platform::sync_folder_entry(path_);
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

std::optional<ActionRecord> ActionJournal::get_action(const std::string& action_id) const try {
  std::lock_guard guard(lock_);
  SQLite::Database db = open_connection(path_);
  return select_action(db, action_id);
} catch (const SQLite::Exception& failure) {
  throw named_error(path_, "get_action", failure);
}

std::optional<ActionRecord> ActionJournal::next_pending_action() const try {
  std::lock_guard guard(lock_);
  const double now = clock_->now();
  SQLite::Database db = open_connection(path_);
  // rowid settles equal creation instants in insertion order.
  SQLite::Statement q(db,
                      "SELECT * FROM local_actions WHERE status IN (?, ?) AND next_attempt_epoch <= ?"
                      " ORDER BY created_epoch ASC, rowid ASC LIMIT 1");
  SQLite::bind(q, to_text(ActionStatus::Pending), to_text(ActionStatus::Retry), now);
  if (!q.executeStep()) return std::nullopt;
  return read_action(q);
} catch (const SQLite::Exception& failure) {
  throw named_error(path_, "next_pending_action", failure);
}

void ActionJournal::complete_action(const std::string& action_id, const Json& reply) {
  std::lock_guard guard(lock_);
  run_statement(path_, "complete_action",
                "UPDATE local_actions SET status = ?, result_json = ?, last_error = NULL, updated_epoch = ?,"
                " next_attempt_epoch = 0 WHERE action_id = ?",
                to_text(ActionStatus::Completed), json_text(reply), clock_->now(), action_id);
}

void ActionJournal::fail_action(const std::string& action_id, const std::string& error) {
  std::lock_guard guard(lock_);
  run_statement(path_, "fail_action",
                "UPDATE local_actions SET status = ?, last_error = ?, updated_epoch = ? WHERE action_id = ?",
                to_text(ActionStatus::Failed), first_chars(error, kMaxErrorChars), clock_->now(), action_id);
}

void ActionJournal::retry_action(const std::string& action_id, const std::string& error, double delay_seconds) {
  std::lock_guard guard(lock_);
  const double now = clock_->now();
  // std::max keeps 0.25 for a NaN delay as well.
  const double delay = std::max(kMinRetryDelay, delay_seconds);
  run_statement(path_, "retry_action",
                "UPDATE local_actions SET status = ?, last_error = ?, attempt_count = attempt_count + 1,"
                " next_attempt_epoch = ?, updated_epoch = ? WHERE action_id = ?",
                to_text(ActionStatus::Retry), first_chars(error, kMaxErrorChars), now + delay, now, action_id);
}

void ActionJournal::update_action_session(const std::string& action_id, const std::string& session_id) {
  std::lock_guard guard(lock_);
  run_statement(path_, "update_action_session",
                "UPDATE local_actions SET session_id = ?, updated_epoch = ? WHERE action_id = ?", session_id,
                clock_->now(), action_id);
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
  TimerState state = TimerState::Active;
  switch (row->state) {
    case TimerState::Cancelled:
    case TimerState::Closed:
      // A late confirmation of a Leave that has ended already.
      tx.commit();
      return row;
    case TimerState::BackPending:
      state = TimerState::BackPending;
      break;
    case TimerState::Idle:
    case TimerState::PendingCloud:
    case TimerState::Active:
      break;
  }
  exec_statement(db,
                 "UPDATE local_timer SET session_id = ?, state = ?, cloud_confirmed = 1, started_epoch = ?,"
                 " deadline_epoch = ?, duration_seconds = ?, updated_epoch = ? WHERE singleton = 1",
                 session, to_text(state), started > 0 ? started : row->started_epoch,
                 deadline > 0 ? deadline : row->deadline_epoch, duration > 0 ? duration : row->duration_seconds,
                 clock_->now());
  std::optional<TimerRecord> after = select_timer(db);
  tx.commit();
  return after;
} catch (const SQLite::Exception& failure) {
  throw named_error(path_, "confirm_leave_timer", failure);
}

void ActionJournal::mark_leave_failed(const std::string& leave_action_id) {
  std::lock_guard guard(lock_);
  run_statement(path_, "mark_leave_failed",
                "UPDATE local_timer SET state = ?, cloud_confirmed = 0, final_armed = 0, final_deadline_epoch = 0,"
                " updated_epoch = ? WHERE singleton = 1 AND state = ? AND leave_action_id = ?",
                to_text(TimerState::Cancelled), clock_->now(), to_text(TimerState::PendingCloud), leave_action_id);
}

std::optional<TimerRecord> ActionJournal::begin_back(const std::string& back_action_id,
                                                     const std::string& session_id) try {
  std::lock_guard guard(lock_);
  const double now = clock_->now();
  SQLite::Database db = open_connection(path_);
  SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
  (void)select_timer_identity(db);
  // ?1: the session, named twice.
  exec_statement(db,
                 "UPDATE local_timer SET back_action_id = ?2,"
                 " session_id = CASE WHEN ?1 <> '' THEN ?1 ELSE session_id END,"
                 " state = ?3, final_armed = 0, final_deadline_epoch = 0.0, updated_epoch = ?4"
                 " WHERE singleton = 1",
                 session_id, back_action_id, to_text(TimerState::BackPending), now);
  std::optional<TimerRecord> after = select_timer(db);
  tx.commit();
  return after;
} catch (const SQLite::Exception& failure) {
  throw named_error(path_, "begin_back", failure);
}

void ActionJournal::finish_back(const std::string& back_action_id) {
  std::lock_guard guard(lock_);
  // A NULL back_action_id (the seed row) equals neither the ID nor ''.
  run_statement(path_, "finish_back",
                "UPDATE local_timer SET state = ?, cloud_confirmed = 1, final_armed = 0, final_deadline_epoch = 0,"
                " updated_epoch = ? WHERE singleton = 1 AND (back_action_id = ? OR back_action_id = '')",
                to_text(TimerState::Closed), clock_->now(), back_action_id);
}

TimerRecord ActionJournal::timer() const try {
  std::lock_guard guard(lock_);
  SQLite::Database db = open_connection(path_);
  std::optional<TimerRecord> row = select_timer(db);
  return row ? *row : TimerRecord{};
} catch (const SQLite::Exception& failure) {
  throw named_error(path_, "timer", failure);
}

void ActionJournal::set_final_armed(bool armed, double final_deadline_epoch) {
  std::lock_guard guard(lock_);
  run_statement(
      path_, "set_final_armed",
      "UPDATE local_timer SET final_armed = ?, final_deadline_epoch = ?, updated_epoch = ? WHERE singleton = 1",
      armed ? 1 : 0, final_deadline_epoch, clock_->now());
}

void ActionJournal::set_timer_closed() {
  std::lock_guard guard(lock_);
  run_statement(path_, "set_timer_closed",
                "UPDATE local_timer SET state = ?, final_armed = 0, final_deadline_epoch = 0, updated_epoch = ?"
                " WHERE singleton = 1",
                to_text(TimerState::Closed), clock_->now());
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
                started + static_cast<double>(seconds.value_or(DEFAULT_MANUAL_SHUTDOWN_SECONDS)), *clock_);
  std::int64_t duration = 0;
  if (seconds) {
    duration = *seconds;
  } else {
    const double span = std::trunc(deadline - started);
    duration = span < -9.2e18 || span > 9.2e18 ? 0 : static_cast<std::int64_t>(span);
  }
  duration = std::max(duration, MIN_SHUTDOWN_SECONDS);
  std::string leave_action_id = trim(member_text(state, "leaveActionId"));
  if (leave_action_id.empty()) leave_action_id = "cloud-recovered";

  SQLite::Database db = open_connection(path_);
  // The read and the overwrite form one immediate transaction, so that another
  // process on the same file (an older instance still finishing its pass
  // during a takeover) cannot begin a Leave between them and lose it under
  // this overwrite.
  SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
  const std::optional<TimerIdentity> before = select_timer_identity(db);
  if (before && is_safety_state(before->state) && trim(before->session_id) == session) {
    tx.commit();
    return;
  }
  TimerRecord next;
  next.leave_action_id = leave_action_id;
  next.back_action_id = "";
  next.session_id = session;
  next.state = TimerState::Active;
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
  write_whole_timer(db, next);
  tx.commit();
} catch (const SQLite::Exception& failure) {
  throw named_error(path_, "restore_cloud_timer", failure);
}

void ActionJournal::cleanup() {
  std::lock_guard guard(lock_);
  run_statement(path_, "cleanup", "DELETE FROM local_actions WHERE status IN (?, ?) AND updated_epoch < ?",
                to_text(ActionStatus::Completed), to_text(ActionStatus::Failed), clock_->now() - kSettledRetention);
}

}  // namespace orvo
