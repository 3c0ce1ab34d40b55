#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "orvo_leave_back_support/json.h"
#include "orvo_v2_local/clock.h"
#include "orvo_v2_local/journal_records.h"

namespace orvo {

// A cloud reply whose duration is neither a number nor a text holding a whole
// number. Thrown before the journal file is touched.
class JournalValueError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The journal file failed SQLite's quick_check when it was opened. The file is
// left untouched; the message names it and says what the user can do.
class JournalDamagedError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The durable memory of the safety subsystem: one SQLite file holding the
// queue of accepted Leave and Back actions (local_actions) and the single
// countdown row (local_timer).
//
// Every operation takes the journal's re-entrant lock, opens its own
// connection (busy wait 10 s, then busy_timeout, WAL, synchronous FULL),
// runs, and closes the connection before it returns, so the file is never held
// open between operations. SQLite failures (SQLite::Exception, a
// std::runtime_error, its message prefixed with the file and the operation)
// and JournalValueError reach the caller after any open transaction was
// rolled back; the journal catches nothing itself.
//
// Safe to call from any thread. Callers never hold the lock across two
// operations; a read-decide-write sequence needs the caller's own lock.
class ActionJournal {
 public:
  // Creates the file's folder (with missing parents), the tables, the pending
  // index and the IDLE timer row where they do not exist yet. Existing rows
  // stay as they are. An existing file is checked first (quick_check) and
  // throws JournalDamagedError, untouched, when it is damaged. On POSIX the
  // file (and so its -wal and -shm files) is readable by its owner only.
  explicit ActionJournal(std::filesystem::path path, std::shared_ptr<const Clock> clock = system_clock());

  ActionJournal(const ActionJournal&) = delete;
  ActionJournal& operator=(const ActionJournal&) = delete;

  const std::filesystem::path& path() const { return path_; }
  const std::shared_ptr<const Clock>& clock() const { return clock_; }

  // Queues an action (status PENDING). An action ID that is stored already
  // keeps its row exactly as it is, and that stored row is returned. Empty
  // captured-at becomes utc_iso(now); a language other than the five overlay
  // codes is stored as "en"; an absent or empty payload as "{}".
  // nullopt when the row cannot be read back.
  std::optional<ActionRecord> add_action(const std::string& action_id, const std::string& action_type,
                                         const std::string& session_id = "", const std::string& leave_action_id = "",
                                         const std::string& reason_id = "", const std::string& captured_at = "",
                                         const std::string& language = "en",
                                         const std::optional<Json>& payload = std::nullopt);

  std::optional<ActionRecord> get_action(const std::string& action_id) const;

  // The oldest (by created_epoch) PENDING or RETRY action whose next attempt
  // is due now.
  std::optional<ActionRecord> next_pending_action() const;

  // Single-statement updates of one action row; an unknown ID changes nothing.
  void complete_action(const std::string& action_id, const Json& reply);
  void fail_action(const std::string& action_id, const std::string& error);
  void retry_action(const std::string& action_id, const std::string& error, double delay_seconds);
  void update_action_session(const std::string& action_id, const std::string& session_id);

  // A Leave's add_action and begin_leave_timer in one transaction: a failure
  // leaves neither, so no caller is told "failed" for a Leave that would
  // still be posted. Gives the timer record after the change.
  TimerRecord add_leave_and_begin_timer(const std::string& action_id, const std::string& reason_id,
                                        const std::string& captured_at, const std::string& language,
                                        const std::optional<Json>& payload, std::int64_t duration_seconds);

  // A new Leave countdown (PENDING_CLOUD) from the captured instant; the
  // duration is clamped to 30..7200 s; generation + 1.
  TimerRecord begin_leave_timer(const std::string& leave_action_id, const std::string& reason_id,
                                const std::string& captured_at, std::int64_t duration_seconds,
                                const std::string& language);

  // The cloud confirmed this Leave (reply: the attendance-action result or the
  // attendance-state object). nullopt when the row belongs to another Leave.
  // Throws JournalValueError for a non-numeric duration, before any change.
  std::optional<TimerRecord> confirm_leave_timer(const std::string& leave_action_id, const Json& reply);

  // PENDING_CLOUD of this Leave -> CANCELLED; anything else is left alone.
  void mark_leave_failed(const std::string& leave_action_id);

  // Any state -> BACK_PENDING, final flag cleared. nullopt when the row cannot
  // be read back.
  std::optional<TimerRecord> begin_back(const std::string& back_action_id, const std::string& session_id = "");

  // -> CLOSED when the row's back_action_id is this ID or empty text.
  void finish_back(const std::string& back_action_id);

  // The timer row; the IDLE record (TimerRecord{}) if it is missing.
  TimerRecord timer() const;

  void set_final_armed(bool armed, double final_deadline_epoch = 0);
  void set_timer_closed();

  // Takes over a Leave that only the cloud knows (attendance-state object).
  // Throws JournalValueError for a non-numeric shutdownSeconds, before the
  // file is opened.
  void restore_cloud_timer(const Json& state);

  // Removes COMPLETED and FAILED actions last changed more than seven days ago.
  void cleanup();

 private:
  std::filesystem::path path_;
  std::shared_ptr<const Clock> clock_;
  // Reads take it as well: every operation, reading or writing, has the file
  // to itself within the process.
  mutable std::recursive_mutex lock_;
};

}  // namespace orvo
