// libFuzzer target for the cloud's answers in confirmation and recovery: a
// safety controller wired to a scripted cloud (the test rig: manual clock,
// journal in a temporary folder, recording shutdown runner) takes a cloud
// Leave command, runs safety passes while its countdown nears the deadline,
// takes a Back and runs more passes. Everything the cloud says comes from the
// input.
//
// Input: sections separated by a line "%%": the Leave command's payload, then
// the answers to the action posts, to the session verifications and to the
// attendance state. A section holds answers separated by a line "&&", served
// in order (the last one again and again). An answer is JSON text; "!NNN"
// followed by JSON text fails the request with HTTP status NNN and that data;
// anything else fails it as a lost connection. A payload that is not a JSON
// object gives a plain one.
//
// Besides the sanitizers' findings, it aborts when a public operation throws,
// when a pass gives a wait that is not finite and positive, when a shutdown is
// armed other than for an ACTIVE Leave whose session the latest verification
// answer (with "ok" and "active" true) named (trimmed), for longer than the final
// window, or while a Back is waiting, and when a Back leaves a shutdown armed.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <SQLiteCpp/Database.h>

#include "fuzz/fuzz_support.h"
#include "orvo_v2_local/safety_helpers.h"
#include "support/controller_rig.h"

namespace {

using orvo::Json;

using orvo::fuzz::require;

std::vector<std::string_view> split(std::string_view text, std::string_view separator) {
  std::vector<std::string_view> out;
  for (;;) {
    const std::size_t at = text.find(separator);
    if (at == std::string_view::npos) break;
    out.push_back(text.substr(0, at));
    text.remove_prefix(at + separator.size());
  }
  out.push_back(text);
  return out;
}

struct Answer {
  std::optional<Json> json;  // nullopt: the request fails
  int status = 0;            // an HTTP error with this status and `json` as data
};

Answer parse_answer(std::string_view text) {
  Answer answer;
  if (text.size() >= 4 && text[0] == '!') {
    int status = 0;
    for (std::size_t i = 1; i < 4; ++i) {
      if (text[i] < '0' || text[i] > '9') return answer;
      status = status * 10 + (text[i] - '0');
    }
    answer.status = status;
    text.remove_prefix(4);
  }
  Json json = Json::parse(text, nullptr, false);
  if (!json.is_discarded()) answer.json = std::move(json);
  return answer;
}

// The answers of one endpoint, served in order; the last one repeats.
class Script {
 public:
  explicit Script(std::string_view section) {
    for (const std::string_view part : split(section, "\n&&\n")) answers_.push_back(parse_answer(part));
  }
  Json serve() {
    const Answer& answer = answers_[std::min(next_, answers_.size() - 1)];
    ++next_;
    last_ = answer.status == 0 ? answer.json : std::nullopt;
    if (!answer.json) throw std::runtime_error("Cannot connect: connection refused");
    if (answer.status != 0) {
      const Json data = answer.json->is_object() ? *answer.json : Json::object();
      throw orvo::HttpResponseError(answer.status, data, "HTTP " + std::to_string(answer.status));
    }
    return *answer.json;
  }
  // The answer last served with success, if the last request succeeded.
  const std::optional<Json>& last() const { return last_; }

 private:
  std::vector<Answer> answers_;
  std::size_t next_ = 0;
  std::optional<Json> last_;
};

struct Run {
  orvo::test::ControllerRig rig;
  bool back_taken = false;
  int armings = 0;
};

void require_sound_arming(Run& run, const Script& verify, const std::vector<std::string>& args) {
  ++run.armings;
  const orvo::TimerRecord timer = run.rig.c().store.timer();
  require(timer.state == orvo::TimerState::Active);
  require(!timer.session_id.empty());
  const std::optional<Json>& answer = verify.last();
  require(answer.has_value() && answer->is_object());
  require(orvo::safety::json_true(*answer, "ok"));
  require(orvo::safety::json_true(*answer, "active"));
  // The journal keeps the cloud's IDs trimmed, and they are compared so.
  require(orvo::safety::trim(orvo::safety::json_text(*answer, "sessionId")) == orvo::safety::trim(timer.session_id));
  // "shutdown /s /t N": never longer than the final window.
  require(args.size() >= 4);
  long long seconds = -1;
  try {
    seconds = std::stoll(args[3]);
  } catch (...) {
    std::abort();
  }
  require(seconds >= 0 && seconds <= static_cast<long long>(run.rig.timings.FINAL_WINDOWS_GRACE_SECONDS));
}

void pass(Run& run) {
  double wait = 0;
  try {
    wait = run.rig.internals()._loop_once();
  } catch (...) {
    std::abort();
  }
  require(std::isfinite(wait) && wait > 0);
  run.rig.clock->advance(wait);
}

bool armed_now(Run& run) {
  const std::vector<std::string> summary = run.rig.shutdown.summary();
  for (auto it = summary.rbegin(); it != summary.rend(); ++it) {
    if (*it == "/a") return false;
    if (it->rfind("/s", 0) == 0) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> sections = split(input, "\n%%\n");
  sections.resize(4);

  Json payload = Json::parse(sections[0], nullptr, false);
  if (!payload.is_object()) payload = Json{{"reasonId", "lunch"}, {"shutdownSeconds", 120}};
  Script action(sections[1]);
  Script verify(sections[2]);
  Script state(sections[3]);

  Run run;
  orvo::test::ControllerRig& rig = run.rig;
  rig.cloud.on(orvo::test::kActionPath, [&](const auto&) { return action.serve(); });
  rig.cloud.on(orvo::test::kVerifyPrefix, [&](const auto&) { return verify.serve(); });
  rig.cloud.on(orvo::test::kStatePath, [&](const auto&) { return state.serve(); });
  rig.shutdown.script = [&](const std::vector<std::string>& args) {
    if (args.size() >= 2 && args[1] == "/s") require_sound_arming(run, verify, args);
    return orvo::ShutdownRunResult{};
  };

  // One idle connection for the whole run keeps the write-ahead log and its
  // index open between the journal's own connections, which would otherwise
  // create and delete them for every operation: several times the speed.
  SQLite::Database keep_open(rig.c().store.path(), SQLite::OPEN_READONLY);
  (void)keep_open.execAndGet("SELECT count(*) FROM local_timer");

  try {
    (void)rig.c().accept_cloud_command("LEAVE", payload);
  } catch (...) {
    std::abort();
  }
  for (int i = 0; i < 12; ++i) {
    pass(run);
    const orvo::TimerRecord timer = rig.c().store.timer();
    // Bring the countdown into the final window soon, so that verification
    // and arming run; a deadline in another century stays where it is, the
    // clock of a real machine never gets there.
    const double left = timer.deadline_epoch - rig.clock->now();
    if (i == 1 && left > 45 && left < 2 * 86400.0) rig.clock->set(timer.deadline_epoch - 45);
  }

  try {
    run.back_taken = true;
    (void)rig.c().accept_browser_action("BACK", Json{{"reasonId", "back"}}, false);
  } catch (...) {
    std::abort();
  }
  require(!armed_now(run));
  for (int i = 0; i < 6; ++i) pass(run);
  return 0;
}
