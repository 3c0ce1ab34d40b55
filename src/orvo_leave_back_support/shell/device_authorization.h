#pragma once

// Reading the cloud's pairing answers and writing an approval into the
// configuration record. No Qt here: the flow that uses it runs on the
// authorization thread.

#include <cstdint>
#include <optional>
#include <string>

#include "orvo_leave_back_support/json.h"
#include "orvo_leave_back_support/timings.h"

namespace orvo {

class AppConfig;

// The answer to "/api/device/bootstrap/start".
struct BootstrapStart {
  std::string request_id;
  std::string secret;  // goes back with every status poll and nowhere else
  std::string approval_url;
  std::string expires_at;  // empty when the answer has none
};

// Throws std::runtime_error: "'requestId'" (the field's name in single quotes)
// for a missing required field, and a plain message for an approval page that
// is not an http(s) address, which is never handed to the browser.
BootstrapStart read_bootstrap_start(const Json& answer);

// When the polling gives up: the answer's expiry plus the grace when it reads
// as an instant (without an offset: local time), else the full window from
// `now`.
double authorization_deadline(const BootstrapStart& start, double now, const Timings& timings);

// true, or any other non-empty non-zero value; false, 0, "", null, an empty
// array or object, or no field at all keep the polling going.
bool approval_granted(const Json& status);

// The fields an approval delivers, read in full before anything is written.
struct Approval {
  std::string email;
  std::string account_name;  // the e-mail when the answer's is empty or missing
  std::string device_id;
  std::string device_token;
  std::string ws_url;
  std::string fallback_command_url;
  std::string fallback_ack_url;
  std::int64_t shutdown_seconds = 0;  // 0: none given
};

// Throws std::runtime_error: "'email'" and the like for a missing field, and a
// message naming "shutdownSeconds" when that is not a whole number.
Approval read_approval(const Json& status);

// Writes the approval into the record and saves: the token first, protected
// through set_device_token, then the other fields in file order and the save
// under the configuration lock, so no other thread's save writes a record that
// pairs half of it. The record's shutdown_seconds is kept when the approval
// names none (1800 when that is 0 too). Throws what protecting or saving
// throws; a refused token leaves the record as it was.
void apply_approval(AppConfig& config, const Approval& approval, const std::string& portal_url);

}  // namespace orvo
