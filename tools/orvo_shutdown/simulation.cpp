#include "simulation.h"

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "simulation_files.h"

namespace orvo::shutdown_helper {

namespace {

using Json = nlohmann::ordered_json;

Json idle_state() {
  return Json{{"scheduled", false},
              {"due_epoch", 0.0},
              {"seconds", 0},
              {"comment", ""},
              {"scheduled_at_epoch", 0.0},
              {"fired", Json::array()},
              {"invocations", Json::array()}};
}

void set_idle(Json& state) {
  state["scheduled"] = false;
  state["due_epoch"] = 0.0;
  state["seconds"] = 0;
  state["comment"] = "";
  state["scheduled_at_epoch"] = 0.0;
}

// A missing or empty file is a machine with nothing scheduled.
Json load(const std::string& path) {
  std::ifstream in(utf8_path(path), std::ios::binary);
  if (!in) {
    if (!std::filesystem::exists(utf8_path(path))) return idle_state();
    throw std::runtime_error("cannot open " + path);
  }
  std::stringstream text;
  text << in.rdbuf();
  if (text.str().find_first_not_of(" \t\r\n") == std::string::npos) return idle_state();
  Json read;
  try {
    read = Json::parse(text.str());
  } catch (const std::exception& e) {
    throw std::runtime_error(path + " is not valid JSON: " + e.what());
  }
  if (!read.is_object()) throw std::runtime_error(path + " does not hold a JSON object");
  // Whatever the file lacks gets its idle value; fields of the wrong type are
  // a broken file, not something to guess about.
  Json state = idle_state();
  for (auto& [key, value] : read.items()) state[key] = value;
  if (!state["scheduled"].is_boolean() || !state["due_epoch"].is_number() || !state["comment"].is_string() ||
      !state["fired"].is_array() || !state["invocations"].is_array()) {
    throw std::runtime_error(path + " is not a simulation state (a field has the wrong type)");
  }
  return state;
}

void keep_newest(Json& list, std::size_t count) {
  if (list.size() > count) list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(list.size() - count));
}

// A shutdown whose due time has come has happened, as far as anyone can tell
// from outside: it moves to "fired" and the machine is back to nothing
// scheduled (the simulated computer is on again at once).
void settle(Json& state, double now) {
  if (state["scheduled"].get<bool>() && state["due_epoch"].get<double>() <= now) {
    state["fired"].push_back(
        Json{{"due_epoch", state["due_epoch"]}, {"comment", state["comment"]}, {"noticed_at_epoch", now}});
    keep_newest(state["fired"], MAX_FIRED_KEPT);
    set_idle(state);
  }
}

Outcome apply(Json& state, const Request& request, double now) {
  if (const auto* schedule = std::get_if<ScheduleRequest>(&request)) {
    if (state["scheduled"].get<bool>()) return already_scheduled_outcome();
    state["scheduled"] = true;
    state["due_epoch"] = now + static_cast<double>(schedule->seconds);
    state["seconds"] = schedule->seconds;
    state["comment"] = schedule->comment;
    state["scheduled_at_epoch"] = now;
    return scheduled_outcome();
  }
  if (std::holds_alternative<AbortRequest>(request)) {
    if (!state["scheduled"].get<bool>()) return nothing_to_abort_outcome();
    set_idle(state);
    return aborted_outcome();
  }
  if (const auto* invalid = std::get_if<InvalidRequest>(&request)) return invalid_outcome(invalid->reason);
  return failed_outcome("this request does not change the simulation state");
}

}  // namespace

Outcome simulate(const std::string& path, const Request& request, const std::vector<std::string>& args, double now) {
  try {
    StateLock lock(path);
    Json state = load(path);
    settle(state, now);
    Outcome outcome = apply(state, request, now);

    auto& invocations = state["invocations"];
    const long long seq = invocations.empty() ? 1 : invocations.back().value("seq", 0LL) + 1;
    invocations.push_back(Json{{"seq", seq},
                               {"at_epoch", now},
                               {"pid", current_process_id()},
                               {"args", args},
                               {"exit_code", outcome.exit_code},
                               {"result", outcome.result}});
    keep_newest(invocations, MAX_INVOCATIONS_KEPT);
    store_state(path, state.dump(2, ' ', false, Json::error_handler_t::replace) + "\n");
    return outcome;
  } catch (const std::exception& e) {
    return failed_outcome(std::string("simulation state: ") + e.what());
  }
}

std::string simulation_status(const std::string& path, double now) {
  Json state = load(path);
  settle(state, now);
  return Json{{"mode", "simulation"},
              {"scheduled", state["scheduled"]},
              {"due_epoch", state["due_epoch"]},
              {"comment", state["comment"]}}
      .dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace orvo::shutdown_helper
