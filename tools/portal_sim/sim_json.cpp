// The JSON readers and answer builders of the simulator.

#include "sim_json.h"

namespace orvo::sim {

Answer json_reply(int status, const Json& body) {
  Answer a;
  a.status = status;
  a.body = wire_dump(body);
  return a;
}

Answer refusal(int status, const std::string& code, const std::string& message) {
  Json body = {{"ok", false}};
  if (!code.empty()) body["code"] = code;
  body["message"] = message;
  return json_reply(status, body);
}

Json parse_object(const std::string& text) {
  Json parsed = Json::parse(text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return Json::object();
  return parsed;
}

std::string text_of(const Json& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return "";
  if (it->is_string()) return trim(it->get<std::string>());
  if (it->is_number_integer()) return std::to_string(it->get<long long>());
  if (it->is_number()) return std::to_string(it->get<double>());
  if (it->is_boolean()) return it->get<bool>() ? "true" : "false";
  return "";
}

long long int_of(const Json& obj, const char* key, long long fallback) {
  if (!obj.is_object()) return fallback;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return fallback;
  if (it->is_number()) return static_cast<long long>(it->get<double>());
  if (it->is_string()) {
    try {
      std::size_t used = 0;
      auto s = it->get<std::string>();
      long long v = std::stoll(s, &used);
      if (used == trim(s).size()) return v;
    } catch (...) {
    }
  }
  return fallback;
}

bool bool_of(const Json& obj, const char* key, bool fallback) {
  if (!obj.is_object()) return fallback;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return fallback;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number()) return it->get<double>() != 0;
  if (it->is_string()) {
    auto s = lower(it->get<std::string>());
    return s == "true" || s == "1" || s == "yes";
  }
  return fallback;
}

Answer html(const std::string& page) {
  Answer a;
  a.content_type = "text/html; charset=utf-8";
  a.body = page;
  return a;
}

Json session_json(const SessionInfo& s, double now) {
  return Json{{"ok", true},
              {"active", s.active},
              {"status", s.active ? "ACTIVE" : "CLOSED"},
              {"sessionId", s.session_id},
              {"leaveActionId", s.leave_action_id},
              {"localWatchdog", s.local_watchdog},
              {"leaveStartedAt", utc_iso(s.leave_started_at)},
              {"shutdownDueAt", utc_iso(s.shutdown_due_at)},
              {"shutdownSeconds", s.shutdown_seconds},
              {"durationSeconds", s.shutdown_seconds},
              {"language", s.language},
              {"reasonId", s.reason_id},
              {"attendanceStatus", s.active ? "ON_LEAVE" : "ON_SHIFT"},
              {"serverTime", utc_iso(now)}};
}

Answer fault_answer(const Fault& f, const Incoming& in) {
  Answer a;
  switch (f.kind) {
    case FaultKind::Json:
    case FaultKind::WsRefuse: {
      Json body = f.json;
      if (f.echo_session_id && body.is_object()) {
        auto q = parse_query(in.query);
        body["sessionId"] = q.count("sessionId") ? q["sessionId"] : "";
      }
      a.status = f.status;
      a.body = (f.kind == FaultKind::WsRefuse && !f.body.empty()) ? f.body : wire_dump(body);
      a.content_type = f.content_type.empty() ? "application/json" : f.content_type;
      break;
    }
    case FaultKind::Raw:
      a.status = f.status;
      a.body = f.body;
      a.content_type = f.content_type;
      break;
    case FaultKind::Malformed:
      a.status = 200;
      a.body = f.body.empty() ? "{\"ok\": tru" : f.body;
      a.content_type = "application/json";
      break;
    case FaultKind::Drop:
    case FaultKind::WsClose:
      a.action = Answer::Action::Drop;
      break;
    case FaultKind::Truncated:
      a.action = Answer::Action::Truncate;
      a.status = 200;
      a.body = f.body.empty() ? "{\"ok\": true, \"message\": \"this answer was cut short by the simulator\"}" : f.body;
      break;
    case FaultKind::Real:
      break;
  }
  return a;
}

}  // namespace orvo::sim
