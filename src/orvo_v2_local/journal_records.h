#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace orvo {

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
  std::string status = "PENDING";  // PENDING, RETRY, COMPLETED, FAILED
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
  std::string state = "IDLE";  // IDLE, PENDING_CLOUD, ACTIVE, BACK_PENDING, CANCELLED, CLOSED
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
