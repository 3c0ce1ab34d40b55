#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>

namespace orvo {

// The countdown's state. The journal alone reads and writes it as column text
// ("IDLE", "PENDING_CLOUD", "ACTIVE", "BACK_PENDING", "CANCELLED", "CLOSED");
// code decides on the values, with a switch that names every one.
enum class TimerState { Idle, PendingCloud, Active, BackPending, Cancelled, Closed };

// An action's state, stored as "PENDING", "RETRY", "COMPLETED" or "FAILED".
enum class ActionStatus { Pending, Retry, Completed, Failed };

// A Leave that protects the computer: PENDING_CLOUD, ACTIVE or BACK_PENDING.
constexpr bool is_safety_state(TimerState state) {
  switch (state) {
    case TimerState::PendingCloud:
    case TimerState::Active:
    case TimerState::BackPending:
      return true;
    case TimerState::Idle:
    case TimerState::Cancelled:
    case TimerState::Closed:
      return false;
  }
  return false;
}

// A Leave whose countdown runs: PENDING_CLOUD or ACTIVE. No second Leave may
// begin on top of it.
constexpr bool is_counting_state(TimerState state) {
  switch (state) {
    case TimerState::PendingCloud:
    case TimerState::Active:
      return true;
    case TimerState::Idle:
    case TimerState::BackPending:
    case TimerState::Cancelled:
    case TimerState::Closed:
      return false;
  }
  return false;
}

// An action the cloud has settled for good: COMPLETED or FAILED.
constexpr bool is_settled(ActionStatus status) {
  switch (status) {
    case ActionStatus::Completed:
    case ActionStatus::Failed:
      return true;
    case ActionStatus::Pending:
    case ActionStatus::Retry:
      return false;
  }
  return false;
}

// The column text of a value, as the journal writes it (and tests print it).
const char* to_text(TimerState state);
const char* to_text(ActionStatus status);
std::ostream& operator<<(std::ostream& out, TimerState state);
std::ostream& operator<<(std::ostream& out, ActionStatus status);

// One row of local_actions, field for field. Text columns that SQLite holds as
// NULL read as empty text, except the two whose NULL means "not yet": the
// cloud's reply and the last error.
struct ActionRecord {
  std::string action_id;
  std::string action_type;  // "LEAVE" or "BACK"
  std::string session_id;
  std::string leave_action_id;
  std::string reason_id;
  std::string captured_at;
  std::string language = "en";
  ActionStatus status = ActionStatus::Pending;
  std::string payload_json = "{}";
  std::optional<std::string> result_json;
  std::optional<std::string> last_error;
  std::int64_t attempt_count = 0;
  double next_attempt_epoch = 0;
  double created_epoch = 0;
  double updated_epoch = 0;
};

// The single local_timer row. A default-constructed record is the "IDLE" record
// the journal answers when the row cannot be read.
struct TimerRecord {
  std::string leave_action_id;
  std::string back_action_id;
  std::string session_id;
  TimerState state = TimerState::Idle;
  std::string language = "en";
  std::string reason_id;
  double started_epoch = 0;
  double deadline_epoch = 0;
  std::int64_t duration_seconds = 0;
  bool cloud_confirmed = false;
  bool final_armed = false;
  double final_deadline_epoch = 0;
  std::int64_t generation = 0;
  double last_verified_epoch = 0;
  double updated_epoch = 0;
};

}  // namespace orvo
