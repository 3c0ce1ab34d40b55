#include "outcome.h"

#include "shutdown_command.h"

namespace orvo::shutdown_helper {

Outcome scheduled_outcome() {
  return {EXIT_OK, "", "scheduled"};
}
Outcome already_scheduled_outcome() {
  return {EXIT_SHUTDOWN_IS_SCHEDULED, TEXT_SHUTDOWN_IS_SCHEDULED, "already_scheduled"};
}
Outcome aborted_outcome() {
  return {EXIT_OK, "", "aborted"};
}
Outcome nothing_to_abort_outcome() {
  return {EXIT_NO_SHUTDOWN_IN_PROGRESS, TEXT_NO_SHUTDOWN_IN_PROGRESS, "nothing_to_abort"};
}
// shutdown.exe prints its usage for a wrong command line; the reason and the
// error line say more in less room.
Outcome invalid_outcome(const std::string& reason) {
  return {EXIT_INVALID_PARAMETER, "orvo-shutdown: " + reason + "\n" + TEXT_INVALID_PARAMETER, "invalid"};
}
Outcome access_denied_outcome() {
  return {EXIT_ACCESS_DENIED, TEXT_ACCESS_DENIED, "access_denied"};
}
Outcome failed_outcome(const std::string& reason) {
  return {EXIT_FAILURE_OTHER, "orvo-shutdown: " + reason, "failed"};
}

}  // namespace orvo::shutdown_helper
