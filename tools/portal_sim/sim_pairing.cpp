// The page a pairing request's "approvalUrl" opens: the request as the portal
// received it, with Approve and Deny as plain HTML forms, so it works in any
// browser, scripts on or off, and a test can drive it as a browser would.

#include "sim_internal.h"

namespace orvo::sim {

namespace {

// Serves the approval page, takes its forms, and has a JSON route that keeps a request waiting.
// For the page, find_request picks the request, request_section and decision_forms build the
// content, and html_page wraps it. The forms post a requestId and a decision, which decide turns
// into deny_bootstrap or approve_bootstrap. Text that came with the request goes through
// escape_html on its way into the markup; html_page inserts its content argument unchanged, so
// callers must have escaped it already.
std::string escape_html(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// A string is shown without the quotes dump() would add; other values appear as JSON, so 16
// becomes "16" and a nested object its JSON text.
std::string shown(const Json& value) {
  return value.is_string() ? value.get<std::string>() : value.dump();
}

std::string field(const Json& body, const char* name) {
  // The check comes first because operator[] on a const object must not be used with a missing
  // key. A missing field shows as an empty cell.
  if (!body.is_object() || !body.contains(name)) return "";
  return shown(body[name]);
}

Answer html_page(int status, const std::string& title, const std::string& content) {
  Answer answer;
  answer.status = status;
  answer.content_type = "text/html; charset=utf-8";
  answer.body = "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>" + escape_html(title) +
                "</title><style>" + page_style() + "</style></head><body>\n<header><h1>Orvo Attendance \u00b7 " +
                escape_html(title) + "</h1><small>portal simulator</small></header>\n<main>" + content +
                "</main></body></html>\n";
  return answer;
}

std::string hidden(const char* name, const std::string& value) {
  return std::string("<input type=\"hidden\" name=\"") + name + "\" value=\"" + escape_html(value) + "\">";
}

std::string request_section(const BootstrapInfo& request) {
  const Json& body = request.start_body;
  std::string html = "<section><h2>Authorization request</h2><table>";
  auto row = [&html](const std::string& name, const std::string& value) {
    html += "<tr><th>" + escape_html(name) + "</th><td>" + escape_html(value) + "</td></tr>";
  };
  row("Request", request.request_id);
  row("State", to_string(request.state));
  row("Device ID", field(body, "deviceId"));
  row("Computer name", field(body, "computerName"));
  row("Expires at", utc_iso(request.expires_at));
  html += "</table></section>";

  html += "<section><h2>Inventory the computer sent</h2><table id=\"inventory\">";
  if (body.is_object()) {
    for (auto it = body.begin(); it != body.end(); ++it) {
      // Already shown in the table above.
      if (it.key() == "deviceId") continue;
      row(it.key(), shown(*it));
    }
  }
  html += "</table></section>";
  return html;
}

// Two separate forms, each with its own hidden requestId and decision, so the button pressed
// decides what is sent without any script. The field names must match those decide reads.
std::string decision_forms(const BootstrapInfo& request) {
  const std::string id = hidden("requestId", request.request_id);
  return "<section><h2>Approve this computer?</h2>"
         "<form method=\"post\" action=\"/__sim/approve\" id=\"approve\">" +
         id + hidden("decision", "approve") +
         "<p><label>E-mail <input name=\"email\" value=\"employee@example.com\" size=\"28\"></label> "
         "<label>Name <input name=\"accountName\" value=\"Demo Employee\" size=\"20\"></label> "
         "<label>Shutdown countdown <input name=\"shutdownSeconds\" value=\"1800\" size=\"6\"> s</label></p>"
         "<p><button type=\"submit\">Approve</button></p></form>"
         "<form method=\"post\" action=\"/__sim/approve\" id=\"deny\">" +
         id + hidden("decision", "deny") +
         "<p><button type=\"submit\" class=\"warn\">Deny</button></p></form></section>";
}

std::optional<BootstrapInfo> find_request(const PortalSimulator& sim, const std::string& request_id) {
  std::optional<BootstrapInfo> found;
  for (const auto& request : sim.bootstraps()) {
    // An empty id matches any pending request. A given id matches in any state, so the page can
    // also show one that is already decided or expired.
    if (request_id.empty() ? request.state == BootstrapState::Pending : request.request_id == request_id) {
      found = request;  // the newest wins when none is named
    }
  }
  return found;
}

Answer approval_page(const PortalSimulator& sim, const std::string& request_id) {
  const auto request = find_request(sim, request_id);
  if (!request) {
    const std::string named = request_id.empty() ? "pending" : "<code>" + escape_html(request_id) + "</code>";
    return html_page(404, "authorize this computer",
                     "<section><p>No " + named +
                         " authorization request is known here. Press Authorize in the application to make a new "
                         "one.</p></section>");
  }
  std::string content = request_section(*request);
  // The forms are offered only while a decision is still possible; otherwise a line with the state
  // takes their place.
  if (request->state == BootstrapState::Pending) {
    content = decision_forms(*request) + content;
  } else {
    content =
        "<section><p id=\"state\">This request is " + lower(to_string(request->state)) + ".</p></section>" + content;
  }
  return html_page(200, "authorize this computer", content);
}

Answer decide(PortalSimulator& sim, const Incoming& in) {
  auto form = parse_query(in.body);
  // A field missing from the form reads as an empty string, so a post without a decision ends at
  // the 400 below.
  const std::string request_id = form["requestId"];
  const std::string decision = form["decision"];
  auto done = [](int status, const std::string& text) {
    return html_page(status, "authorize this computer",
                     "<section><p id=\"result\">" + escape_html(text) +
                         "</p><p><a href=\"/__sim/\">simulator dashboard</a></p></section>");
  };
  if (decision == "deny") {
    if (!sim.deny_bootstrap(request_id)) return done(409, "This request is no longer waiting for a decision.");
    return done(200, "Denied. The application will ask again only when someone presses Authorize.");
  }
  if (decision != "approve") return done(400, "Choose Approve or Deny.");
  ApprovalSpec spec;
  // A blank e-mail leaves the value ApprovalSpec starts with, whereas a blank name is passed on as
  // blank.
  if (!trim(form["email"]).empty()) spec.email = trim(form["email"]);
  spec.account_name = trim(form["accountName"]);
  const std::string seconds = trim(form["shutdownSeconds"]);
  if (!seconds.empty()) {
    // At most six digits keep the number within int for stoi, with 999999 the largest. "-5" and
    // "1.5" are refused for their characters, and an empty field skips the check and keeps the
    // default.
    if (seconds.size() > 6 || seconds.find_first_not_of("0123456789") != std::string::npos) {
      return done(400, "The shutdown countdown is a whole number of seconds.");
    }
    spec.shutdown_seconds = std::stoi(seconds);
  }
  const auto device = sim.approve_bootstrap(request_id, spec);
  // The request may have been decided or have expired since the page was loaded; approve_bootstrap
  // then returns nothing.
  if (!device) return done(409, "This request is no longer waiting for a decision.");
  return done(200, "Approved as device " + device->device_id + ". You can return to the application.");
}

}  // namespace

Answer approval_route(PortalSimulator& sim, const Incoming& in) {
  if (in.method == "POST") return decide(sim, in);
  return approval_page(sim, parse_query(in.query)["requestId"]);
}

Answer bootstrap_pending_route(PortalSimulator& sim, const Incoming& in) {
  // With exceptions turned off, malformed JSON gives a value that is not an object, so the id
  // stays empty instead of the parse throwing.
  const Json body = Json::parse(in.body.empty() ? "{}" : in.body, nullptr, false);
  const std::string request_id =
      body.is_object() && body.contains("requestId") && body["requestId"].is_string() ? body["requestId"] : "";
  Answer answer;
  if (!sim.hold_bootstrap(request_id)) {
    answer.status = 404;
    answer.body = Json{{"ok", false}, {"message", "No such pending authorization request."}}.dump();
  } else {
    answer.body = Json{{"ok", true}}.dump();
  }
  return answer;
}

bool PortalSimulator::hold_bootstrap(const std::string& request_id) {
  std::lock_guard lock(impl_->mu);
  BootstrapRec* rec = impl_->find_bootstrap(request_id, true);
  if (!rec) return false;
  // bootstrap_status skips automatic approval for a held request, so it stays pending even with
  // auto_approve on, until someone decides or it expires.
  rec->held = true;
  impl_->changed();
  return true;
}

}  // namespace orvo::sim
