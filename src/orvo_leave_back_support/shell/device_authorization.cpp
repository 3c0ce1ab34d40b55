#include "orvo_leave_back_support/shell/device_authorization.h"

#include <cmath>
#include <limits>
#include <mutex>
#include <stdexcept>

#include "orvo_leave_back_support/config/app_config.h"
#include "orvo_leave_back_support/text.h"
#include "orvo_v2_local/iso_time.h"
#include "platform/browser.h"

namespace orvo {
namespace {

// A field "taken as text": a string as it is, any other value in its JSON
// form. Absent and null count as missing.
std::optional<std::string> text_field(const Json& answer, const char* name) {
  if (!answer.is_object()) return std::nullopt;
  const auto it = answer.find(name);
  if (it == answer.end() || it->is_null()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

std::string required(const Json& answer, const char* name) {
  auto value = text_field(answer, name);
  if (!value) throw std::runtime_error(std::string("'") + name + "'");
  return *value;
}

std::runtime_error not_whole(const Json& value) {
  std::string shown = value.dump();
  if (shown.size() > 40) shown = shown.substr(0, 40) + "...";
  return std::runtime_error("shutdownSeconds is not a whole number of seconds: " + shown);
}

// Whole seconds from a number or from the text of one; 0 when none is given.
std::int64_t whole_seconds(const Json& status) {
  const auto it = status.find("shutdownSeconds");
  if (it == status.end() || it->is_null()) return 0;
  const Json& value = *it;
  constexpr double kLimit = 9.0e15;  // well inside what a double holds exactly
  if (value.is_number_integer()) {
    if (value.is_number_unsigned() && value.get<std::uint64_t>() > static_cast<std::uint64_t>(kLimit)) {
      throw not_whole(value);
    }
    return value.get<std::int64_t>();
  }
  if (value.is_number_float()) {
    const double number = value.get<double>();
    if (!std::isfinite(number) || std::floor(number) != number || std::fabs(number) > kLimit) throw not_whole(value);
    return static_cast<std::int64_t>(number);
  }
  if (value.is_string()) {
    const std::string text = text::trim(value.get<std::string>(), " \t\r\n");
    if (text.empty()) return 0;
    std::size_t digits_from = (text[0] == '-' || text[0] == '+') ? 1 : 0;
    if (digits_from == text.size() || text.size() - digits_from > 15 ||
        text.find_first_not_of("0123456789", digits_from) != std::string::npos) {
      throw not_whole(value);
    }
    return std::stoll(text);
  }
  throw not_whole(value);
}

}  // namespace

BootstrapStart read_bootstrap_start(const Json& answer) {
  BootstrapStart start;
  start.request_id = required(answer, "requestId");
  start.secret = required(answer, "secret");
  start.approval_url = required(answer, "approvalUrl");
  start.expires_at = text_field(answer, "expiresAt").value_or("");
  if (!platform::is_browser_url(start.approval_url)) {
    throw std::runtime_error("The portal's approval page is not an http(s) address.");
  }
  return start;
}

double authorization_deadline(const BootstrapStart& start, double now, const Timings& timings) {
  const double window = now + timings.authorization_window_seconds;
  if (text::trim(start.expires_at, " \t\r\n").empty()) return window;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double expires = parse_iso(start.expires_at, nan);
  if (std::isnan(expires)) return window;
  return expires + timings.authorization_expiry_grace_seconds;
}

bool approval_granted(const Json& status) {
  if (!status.is_object()) return false;
  const auto it = status.find("approved");
  if (it == status.end()) return false;
  const Json& value = *it;
  if (value.is_null()) return false;
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>() != 0.0;
  if (value.is_string()) return !value.get<std::string>().empty();
  return !value.empty();  // an array or an object
}

Approval read_approval(const Json& status) {
  Approval approval;
  approval.email = required(status, "email");
  approval.account_name = text_field(status, "accountName").value_or("");
  if (approval.account_name.empty()) approval.account_name = approval.email;
  approval.device_id = required(status, "deviceId");
  approval.device_token = required(status, "deviceToken");
  approval.ws_url = required(status, "wsUrl");
  approval.fallback_command_url = required(status, "fallbackCommandUrl");
  approval.fallback_ack_url = required(status, "fallbackAckUrl");
  approval.shutdown_seconds = whole_seconds(status);
  return approval;
}

void apply_approval(AppConfig& config, const Approval& approval, const std::string& portal_url) {
  // The token goes first, outside the configuration lock: the secret store is
  // another process that may wait for the user to unlock it, and no other
  // thread may wait for the lock meanwhile. A save by another thread in
  // between writes the new protected token beside credentials that are still
  // empty (a first pairing or a renewal after clear_device_authorization), a
  // record that is not paired, never one that pairs the wrong token. A token
  // the store refuses changes nothing.
  config.set_device_token(approval.device_token);
  std::lock_guard lock(config.mutex);
  config.portal_url = portal_url;
  config.email = approval.email;
  config.account_name = approval.account_name;
  config.device_id = approval.device_id;
  config.ws_url = approval.ws_url;
  config.fallback_command_url = approval.fallback_command_url;
  config.fallback_ack_url = approval.fallback_ack_url;
  std::int64_t seconds = approval.shutdown_seconds;
  if (seconds == 0) seconds = config.shutdown_seconds;
  if (seconds == 0) seconds = DEFAULT_MANUAL_SHUTDOWN_SECONDS;
  config.shutdown_seconds = seconds;
  config.save();
}

}  // namespace orvo
