#pragma once

#include <string>

#include "orvo_leave_back_support/json.h"

namespace orvo {

// The answer of a safety acceptance operation: an HTTP-like status (200, 400,
// 409 or 500) and a JSON object that always carries "ok".
struct LocalResponse {
  int status = 200;
  Json body = Json::object();
};

// The result of a command handler: did it succeed, a result code in upper
// snake case (such as "V2_LEAVE_ACCEPTED") and a human-readable message.
struct OutcomeTriple {
  bool ok = false;
  std::string code;
  std::string message;
};

}  // namespace orvo
