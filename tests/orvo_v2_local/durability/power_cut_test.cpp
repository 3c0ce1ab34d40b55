// Power cuts: every write the program made after its last sync may be lost.
// A seeded run of Leaves, Backs, safety-loop passes (synchronisation with a
// scripted cloud or the portal simulator, verification and arming) and
// configuration saves (pairing fields, recent commands, the shutdown mirror)
// and cloud commands through the command handling (each acknowledgement
// stored before it is sent, repeated deliveries answered from the store) is
// recorded step by step; cut states are built from it (power_cut_disk.h
// states the file-system rules) and each is opened with the real journal and
// configuration code.
//
// ORVO_POWER_CUT_SEED replays one run; ORVO_POWER_CUT_STATES sets how many cut
// states a test checks, ORVO_POWER_CUT_STEPS how long a run is, and
// ORVO_POWER_CUT_LOG=1 prints the run's activity log (scripts/power-cut-long.sh
// runs many seeds).

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "orvo_leave_back_support/cloud/connection_manager.h"
#include "orvo_leave_back_support/config/app_config.h"
#include "orvo_v2_local/action_journal.h"
#include "orvo_v2_local/durability/power_cut_disk.h"
#include "orvo_v2_local/iso_time.h"
#include "support/controller_rig.h"
#include "support/e2e_rig.h"
#include "support/fake_clock.h"

namespace orvo {
namespace {

using test::CutStateBuilder;
using test::DiskRecorder;
using test::DiskStep;

constexpr const char* kJournal = "journal/v2_action_journal.db";
constexpr const char* kConfig = "config.json";

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
  const char* text = std::getenv(name);
  return text && *text ? std::strtoull(text, nullptr, 10) : fallback;
}

auto timer_fields(const TimerRecord& t) {
  return std::make_tuple(t.leave_action_id, t.back_action_id, t.session_id, t.state, t.language, t.reason_id,
                         t.started_epoch, t.deadline_epoch, t.duration_seconds, t.cloud_confirmed, t.final_armed,
                         t.final_deadline_epoch, t.generation, t.last_verified_epoch, t.updated_epoch);
}

// The fields of an action row that nothing changes after its acceptance.
auto accepted_fields(const ActionRecord& a) {
  return std::make_tuple(a.action_id, a.action_type, a.leave_action_id, a.reason_id, a.captured_at, a.language,
                         a.payload_json);
}

std::string read_text(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A cloud command the run handled, with its acknowledgement as stored when
// the handling returned (after which it was sent).
struct HandledCommand {
  std::size_t mark = 0;  // acknowledged
  std::string command_id;
  std::string command;    // "V2_LEAVE" or "V2_BACK"
  std::string action_id;  // the payload's requestId
  Json payload;
  Json stored;
};

Json command_message(const HandledCommand& c) {
  return Json{{"type", "command"}, {"commandId", c.command_id}, {"command", c.command}, {"payload", c.payload}};
}

// An acknowledgement as sent carries the device's metadata beside the stored fields.
bool sends_stored(const Json& sent, const Json& stored) {
  for (const auto& [key, value] : stored.items()) {
    if (!sent.contains(key) || sent[key] != value) return false;
  }
  return true;
}

// A connection manager for the command handling alone: no thread, no
// WebSocket; each acknowledgement goes out over HTTP into `sent`.
std::shared_ptr<ConnectionManager> command_manager(std::shared_ptr<AppConfig> config,
                                                   std::shared_ptr<const Clock> clock,
                                                   ConnectionManager::V2ActionHandler handler,
                                                   std::vector<Json>& sent) {
  ConnectionManager::Seams seams;
  seams.clock = std::move(clock);
  seams.computer_name = [] { return std::string("POWER-CUT-PC"); };
  seams.json_request = [&sent](const std::string&, const std::string&, const std::optional<Json>& body,
                               const HttpHeaders&, double) {
    if (body) sent.push_back(*body);
    return Json{{"ok", true}};
  };
  return std::make_shared<ConnectionManager>(
      std::move(config), [](const std::string&) {}, [](const std::string&, const std::string&) {},
      ConnectionManager::ShutdownStateFn{}, ConnectionManager::SettingsStateFn{}, ConnectionManager::UpdateStateFn{},
      ConnectionManager::AuthorizationInvalidFn{}, std::move(handler), ConnectionManager::V2CancelHandler{},
      std::move(seams));
}

// One recorded run and what it promised along the way.
struct RecordedRun {
  std::vector<DiskStep> steps;
  std::vector<std::pair<std::size_t, ActionRecord>> accepted;  // mark index, row as accepted
  std::vector<std::pair<std::size_t, bool>> step_ends;         // mark index, final flag then
  std::vector<HandledCommand> commands;
  std::size_t journal_ready = SIZE_MAX;  // mark index
  std::string device_id;
  std::size_t first_cut = 0;
};

// Leaves, Backs, safety passes, configuration saves and cloud commands in a
// seeded order, recorded from when `recorder` was made.
template <typename Rig>
void record_steps(Rig& rig, DiskRecorder& recorder, RecordedRun& run, std::uint64_t seed, int step_count) {
  std::mt19937_64 random(seed);
  run.device_id = rig.config->device_id;
  std::vector<Json> sent;
  std::map<std::string, int> executions;  // by action ID
  const auto manager = command_manager(
      rig.config, rig.clock,
      [&rig, &executions](const std::string& action, const Json& payload) {
        ++executions[payload.value("requestId", std::string())];
        return rig.c().accept_cloud_command(action, payload);
      },
      sent);
  // A Leave or Back made in the portal, as the cloud's command.
  const auto handle_command = [&](const std::string& id, bool leave) {
    HandledCommand command;
    command.command_id = "command-" + id;
    command.command = leave ? "V2_LEAVE" : "V2_BACK";
    command.action_id = (leave ? "cloud-leave-" : "cloud-back-") + id;
    command.payload = {{"requestId", command.action_id}, {"language", "vi"}};
    if (leave) {
      command.payload["reasonId"] = "reason-" + id;
      command.payload["shutdownSeconds"] = 30;
    }
    manager->_handle_command(command_message(command), random() % 2 ? "WEBSOCKET" : "HTTP_FALLBACK");
    {
      std::lock_guard lock(rig.config->mutex);
      command.stored = rig.config->recent_commands.value(command.command_id, Json());
    }
    command.mark = recorder.mark("acknowledged " + command.command_id);
    if (command.stored.value("ok", false)) {
      if (const auto row = rig.c().store.get_action(command.action_id)) run.accepted.emplace_back(command.mark, *row);
    }
    run.commands.push_back(std::move(command));
  };
  // The cloud delivers a command again until it hears the acknowledgement.
  const auto deliver_again = [&] {
    const HandledCommand& earlier = run.commands[random() % run.commands.size()];
    {
      std::lock_guard lock(rig.config->mutex);
      if (!rig.config->recent_commands.contains(earlier.command_id)) return;  // trimmed from a full store
    }
    sent.clear();
    manager->_handle_command(command_message(earlier), "HTTP_FALLBACK");
    EXPECT_EQ(executions[earlier.action_id], 1) << earlier.command_id << " ran again";
    EXPECT_TRUE(sent.size() == 1 && sends_stored(sent[0], earlier.stored))
        << earlier.command_id << " was not answered from its stored acknowledgement";
  };
  run.journal_ready = recorder.mark("journal ready");
  for (int n = 0; n < step_count; ++n) {
    const std::string id = std::to_string(n);
    // Passes outnumber acceptances so the queue drains and Leaves get
    // confirmed, verified and armed before their Back.
    switch (random() % 10) {
      case 0:
      case 1: {
        const bool leave = !is_counting_state(rig.c().store.timer().state);
        // A third of them come as cloud commands.
        if (random() % 3 == 0) {
          handle_command(id, leave);
          break;
        }
        const std::string action_id = (leave ? "leave-" : "back-") + id;
        Json payload{{"requestId", action_id}, {"language", "th"}};
        if (leave) {
          payload["reasonId"] = "reason-" + id;
          payload["shutdownSeconds"] = 30;
        }
        if (rig.c().accept_cloud_command(leave ? "LEAVE" : "BACK", payload).ok) {
          const auto row = rig.c().store.get_action(action_id);
          if (row) run.accepted.emplace_back(recorder.mark("accepted " + action_id), *row);
        }
        break;
      }
      case 2:
      case 3:
      case 4:
        rig.internals()._loop_once();
        break;
      case 5:
      case 6:
      case 7:
        rig.clock->advance(static_cast<double>(random() % 40));
        rig.internals()._tick_timer();
        break;
      case 8: {
        // Pairing fields and the acknowledgement store change and are saved.
        std::lock_guard lock(rig.config->mutex);
        rig.config->account_name = "Account " + id;
        rig.config->recent_commands["cmd-" + id] = Json{{"ok", true}, {"code", "V2_LEAVE_ACCEPTED"}};
        rig.config->save();
        break;
      }
      default:
        rig.clock->advance(1);
        if (!run.commands.empty()) deliver_again();
        break;
    }
    run.step_ends.emplace_back(recorder.mark("step"), rig.c().store.timer().final_armed);
  }
  recorder.stop();
  if (std::getenv("ORVO_POWER_CUT_LOG"))
    for (const auto& line : rig.logs()) std::printf("log: %s\n", line.c_str());
  run.steps = recorder.steps();
  run.first_cut = recorder.first_cut();
}

// Against a scripted cloud that confirms each Leave with a deadline a minute
// away and every verification of the session it gave; the journal and the
// first configuration file are made while recording.
RecordedRun record_scripted_run(std::uint64_t seed, int step_count) {
  test::ControllerRig rig;
  RecordedRun run;
  DiskRecorder recorder(rig.dir);
  rig.cloud.on(test::kActionPath, [&rig](const test::FakeCloud::Call& call) {
    const std::string id = call.body ? call.body->value("requestId", std::string()) : std::string();
    return Json{{"ok", true}, {"sessionId", "sess-" + id}, {"shutdownDueAt", utc_iso(rig.clock->now() + 60)}};
  });
  rig.cloud.on(test::kVerifyPrefix, [](const test::FakeCloud::Call& call) {
    const std::string session = call.path.substr(std::string(test::kVerifyPrefix).size());
    return Json{{"ok", true}, {"active", true}, {"sessionId", session}};
  });
  rig.config->save();
  rig.c();
  record_steps(rig, recorder, run, seed, step_count);
  return run;
}

// Against the portal simulator over loopback, from a journal and a
// configuration that are on the disk already.
RecordedRun record_simulator_run(std::uint64_t seed, int step_count) {
  test::E2eRig::Options options;
  options.shutdown = test::E2eRig::Shutdown::Recording;
  test::E2eRig rig(options);
  rig.config->save();
  RecordedRun run;
  DiskRecorder recorder(rig.dir);
  record_steps(rig, recorder, run, seed, step_count);
  return run;
}

struct Figures {
  std::size_t states = 0;
  std::size_t actions = 0;
  std::size_t acknowledgements = 0;
  std::vector<std::string> faults;
};

class Checker {
 public:
  Checker(const RecordedRun& run, std::filesystem::path scratch) : run_(run), scratch_(std::move(scratch)) {
    collect_references();
  }

  std::size_t references() const { return references_.size(); }
  std::size_t config_saves() const { return config_saves_.size(); }

  void check_cuts(std::uint64_t seed, std::size_t count, Figures& figures) {
    std::mt19937_64 random(seed ^ 0x9e3779b97f4a7c15ULL);
    std::vector<std::size_t> cuts(count);
    for (auto& cut : cuts) cut = std::uniform_int_distribution<std::size_t>(run_.first_cut, run_.steps.size())(random);
    std::sort(cuts.begin(), cuts.end());
    CutStateBuilder builder(run_.steps);
    for (const std::size_t cut : cuts) {
      builder.advance_to(cut);
      builder.write_state(state_dir(), random, false);
      check_state(cut, figures, "seed " + std::to_string(seed) + " cut " + std::to_string(cut));
      ++figures.states;
    }
    std::filesystem::remove_all(state_dir());
  }

 private:
  std::filesystem::path state_dir() const { return scratch_ / "state"; }

  // The timer record after each sync of the journal with every step kept:
  // the records the run could have left.
  void collect_references() {
    CutStateBuilder builder(run_.steps);
    std::mt19937_64 unused;
    for (std::size_t i = 0; i < run_.steps.size(); ++i) {
      const DiskStep& s = run_.steps[i];
      if (s.kind != DiskStep::Sync) continue;
      builder.advance_to(i + 1);
      builder.write_state(state_dir(), unused, true);
      if (!std::filesystem::exists(state_dir() / kJournal)) continue;
      try {
        references_.emplace_back(i, ActionJournal(state_dir() / kJournal).timer());
      } catch (const std::exception&) {
        // A state where the tables are not made yet.
      }
    }
    for (const DiskStep& s : run_.steps) {
      if (s.kind != DiskStep::Write) continue;
      std::string& content = written_[s.inode];
      if (content.size() < s.offset + s.bytes.size()) content.resize(s.offset + s.bytes.size());
      content.replace(s.offset, s.bytes.size(), s.bytes);
    }
    // A replacement's file is written whole before it takes the name; a
    // file that was there when recording began is a save too.
    for (std::size_t i = 0; i < run_.steps.size(); ++i) {
      const DiskStep& s = run_.steps[i];
      if ((s.kind == DiskStep::Rename && s.to == kConfig) || (s.kind == DiskStep::Create && s.path == kConfig)) {
        config_saves_.emplace_back(i, written_[s.inode]);
      }
    }
  }

  std::size_t last_step_end_before(std::size_t cut) const {
    std::size_t last = SIZE_MAX;
    for (const auto& [mark, armed] : run_.step_ends) {
      if (mark < cut) last = mark;
    }
    return last;
  }

  void check_state(std::size_t cut, Figures& figures, const std::string& where) {
    const auto fault = [&](const std::string& what) { figures.faults.push_back(where + ": " + what); };
    std::set<std::string> journal_actions;
    check_journal(cut, figures, fault, journal_actions);
    if (const auto config = check_config(cut, fault)) check_commands(cut, config, journal_actions, figures, fault);
  }

  template <typename Fault>
  void check_journal(std::size_t cut, Figures& figures, const Fault& fault, std::set<std::string>& journal_actions) {
    const std::filesystem::path file = state_dir() / kJournal;
    if (!std::filesystem::exists(file)) {
      if (cut > run_.journal_ready) fault("the journal file is gone");
      return;
    }
    std::optional<TimerRecord> timer;
    try {
      ActionJournal journal(file);
      timer = journal.timer();
      SQLite::Database db(file, SQLite::OPEN_READONLY);
      const std::string integrity = db.execAndGet("PRAGMA integrity_check").getString();
      if (integrity != "ok") fault("integrity_check: " + integrity);
      // One query for all rows: a connection per row would cost most of the run.
      std::map<std::string, ActionRecord> rows;
      SQLite::Statement select(db,
                               "SELECT action_id, action_type, leave_action_id, reason_id, captured_at, language,"
                               " payload_json FROM local_actions");
      while (select.executeStep()) {
        ActionRecord& r = rows[select.getColumn(0).getString()];
        r.action_id = select.getColumn(0).getString();
        r.action_type = select.getColumn(1).getString();
        r.leave_action_id = select.getColumn(2).getString();
        r.reason_id = select.getColumn(3).getString();
        r.captured_at = select.getColumn(4).getString();
        r.language = select.getColumn(5).getString();
        r.payload_json = select.getColumn(6).getString();
        journal_actions.insert(r.action_id);
      }
      for (const auto& [mark, row] : run_.accepted) {
        if (mark >= cut) break;
        ++figures.actions;
        const auto stored = rows.find(row.action_id);
        if (stored == rows.end()) {
          fault("accepted action " + row.action_id + " is lost");
        } else if (accepted_fields(stored->second) != accepted_fields(row)) {
          fault("accepted action " + row.action_id + " has a changed row");
        }
      }
    } catch (const std::exception& failure) {
      fault(std::string("the journal cannot be used: ") + failure.what());
      return;
    }

    // The record of the last sync before the cut, or of any sync up to the
    // first one after it (its commit may have reached the disk whole).
    std::size_t first = 0;
    while (first + 1 < references_.size() && references_[first + 1].first < cut) ++first;
    bool known = references_.empty() || references_[0].first >= cut
                     ? timer_fields(*timer) == timer_fields(TimerRecord{})
                     : false;
    bool later_unarmed = false;
    for (std::size_t i = first; i < references_.size(); ++i) {
      if (timer_fields(*timer) == timer_fields(references_[i].second)) known = true;
      if (!references_[i].second.final_armed) later_unarmed = true;
      if (references_[i].first >= cut) break;
    }
    if (!known)
      fault("the timer record (state " + std::string(to_text(timer->state)) + ", generation " +
            std::to_string(timer->generation) + ") is none the run made");
    const std::size_t last_end = last_step_end_before(cut);
    bool armed_before = false;
    for (const auto& [mark, armed] : run_.step_ends) {
      if (mark == last_end) armed_before = armed;
    }
    if (armed_before && !timer->final_armed && !later_unarmed) fault("the armed shutdown is no longer recorded");
  }

  // The configuration as the state holds it, when it is one the run saved.
  template <typename Fault>
  std::shared_ptr<AppConfig> check_config(std::size_t cut, const Fault& fault) {
    const std::filesystem::path file = state_dir() / kConfig;
    const std::size_t last_end = last_step_end_before(cut);
    // Saves that returned before the last step ended are promised; the one
    // under way may or may not have landed.
    std::size_t oldest = SIZE_MAX;
    for (std::size_t i = 0; i < config_saves_.size(); ++i) {
      if (last_end != SIZE_MAX && config_saves_[i].first < last_end) oldest = i;
    }
    if (!std::filesystem::exists(file)) {
      if (oldest != SIZE_MAX) fault("config.json is gone");
      return nullptr;
    }
    const std::string text = read_text(file);
    bool whole = false;
    for (std::size_t i = oldest == SIZE_MAX ? 0 : oldest; i < config_saves_.size() && config_saves_[i].first < cut;
         ++i) {
      whole = whole || config_saves_[i].second == text;
    }
    if (!whole) {
      bool older = false;
      for (const auto& [index, saved] : config_saves_) older = older || (index < cut && saved == text);
      fault(older ? "config.json went back to a version older than a save that had returned"
                  : "config.json holds no whole saved version (" + std::to_string(text.size()) + " bytes)");
      return nullptr;
    }
    auto config = AppConfig::load(file, [] { return 1.0; });
    if (config->device_id != run_.device_id) fault("config.json loads with a fresh device ID");
    return config;
  }

  // Every command acknowledged before the cut keeps its stored
  // acknowledgement (only a full store drops its oldest), and a delivery
  // after the restart is answered from it without running the command; a
  // stored acceptance has its action in the journal.
  template <typename Fault>
  void check_commands(std::size_t cut, const std::shared_ptr<AppConfig>& config,
                      const std::set<std::string>& journal_actions, Figures& figures, const Fault& fault) {
    if (run_.commands.empty()) return;
    Json store;
    {
      std::lock_guard lock(config->mutex);
      store = config->recent_commands;
    }
    std::vector<Json> sent;
    int runs = 0;
    const auto manager = command_manager(
        config, std::make_shared<test::ManualClock>(),
        [&runs](const std::string&, const Json&) {
          ++runs;
          return OutcomeTriple{false, "RAN_AGAIN", "ran again"};
        },
        sent);
    for (const HandledCommand& command : run_.commands) {
      const auto stored = store.find(command.command_id);
      if (stored == store.end()) {
        if (command.mark < cut && store.size() < RECENT_COMMAND_LIMIT)
          fault("the stored acknowledgement of command " + command.command_id + " is lost");
        continue;
      }
      ++figures.acknowledgements;
      if (*stored != command.stored) {
        fault("command " + command.command_id + " has a changed stored acknowledgement");
        continue;
      }
      if (command.stored.value("ok", false) && !journal_actions.count(command.action_id))
        fault("command " + command.command_id + " is stored as accepted but its action is lost");
      runs = 0;
      sent.clear();
      manager->_handle_command(command_message(command), "WEBSOCKET");
      if (runs != 0) {
        fault("command " + command.command_id + " ran again instead of being answered from its stored acknowledgement");
      } else if (sent.size() != 1 || !sends_stored(sent[0], command.stored)) {
        fault("command " + command.command_id + " was not answered with its stored acknowledgement");
      }
    }
  }

  const RecordedRun& run_;
  std::filesystem::path scratch_;
  std::vector<std::pair<std::size_t, TimerRecord>> references_;
  std::map<int, std::string> written_;
  std::vector<std::pair<std::size_t, std::string>> config_saves_;
};

std::filesystem::path scratch_folder() {
  std::random_device rd;
  std::error_code ec;
  const std::filesystem::path base = std::filesystem::is_directory("/dev/shm", ec)
                                         ? std::filesystem::path("/dev/shm")
                                         : std::filesystem::temp_directory_path();
  return base / ("orvo-power-cut-" + std::to_string(rd()) + std::to_string(rd()));
}

Figures check_power_cuts(const RecordedRun& run, std::uint64_t seed, std::size_t states) {
  const std::filesystem::path scratch = scratch_folder();
  Figures figures;
  std::size_t armed_steps = 0;
  for (const auto& [mark, armed] : run.step_ends) armed_steps += armed;
  {
    Checker checker(run, scratch);
    checker.check_cuts(seed, states, figures);
    std::printf("seed %llu: %zu journal commits, %zu configuration saves, %zu of %zu steps armed\n",
                static_cast<unsigned long long>(seed), checker.references(), checker.config_saves(), armed_steps,
                run.step_ends.size());
  }
  std::error_code ignored;
  std::filesystem::remove_all(scratch, ignored);
  std::printf(
      "seed %llu: %zu steps recorded, %zu actions checked, %zu stored acknowledgements of %zu commands "
      "checked, %zu faults found\n",
      static_cast<unsigned long long>(seed), run.steps.size(), figures.actions, figures.acknowledgements,
      run.commands.size(), figures.faults.size());
  std::printf("%zu cut states checked\n", figures.states);
  for (std::size_t i = 0; i < figures.faults.size() && i < 10; ++i) std::printf("  %s\n", figures.faults[i].c_str());
  return figures;
}

DiskStep step(DiskStep::Kind kind, int inode, std::string path = "", std::string bytes = "", std::string to = "") {
  DiskStep s;
  s.kind = kind;
  s.inode = inode;
  s.path = std::move(path);
  s.bytes = std::move(bytes);
  s.to = std::move(to);
  return s;
}

// The generator against the rules it claims: every state it gives is allowed
// and every allowed one comes up.
TEST(PowerCutStates, FollowTheFileSystemRules) {
  const std::string a(512, 'a'), b(512, 'b');
  const std::vector<DiskStep> old_file{step(DiskStep::Create, 0, "f"), step(DiskStep::Write, 0, "", a + a),
                                       step(DiskStep::Sync, 0), step(DiskStep::SyncFolder, -1, "")};
  const auto with = [&](std::vector<DiskStep> more) {
    std::vector<DiskStep> all = old_file;
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };
  const std::vector<DiskStep> replace_unsynced_folder{step(DiskStep::Create, 1, "f.tmp"),
                                                      step(DiskStep::Write, 1, "", "new"), step(DiskStep::Sync, 1),
                                                      step(DiskStep::Rename, 1, "f.tmp", "", "f")};
  struct Row {
    std::string name;
    std::vector<DiskStep> steps;
    std::set<std::string> states;  // of "f"; "-" for no file
  };
  const std::vector<Row> rows = {
      {"synced data is kept", old_file, {a + a}},
      {"an unsynced write may be lost or torn by sectors",
       with({step(DiskStep::Write, 0, "", b + b)}),
       {a + a, a + b, b + a, b + b}},
      {"an unsynced truncation may be lost", with({step(DiskStep::Truncate, 0)}), {a + a, ""}},
      {"a rename before its folder sync may be undone", with(replace_unsynced_folder), {a + a, "new"}},
      {"a rename after its folder sync stays",
       [&] {
         auto all = with(replace_unsynced_folder);
         all.push_back(step(DiskStep::SyncFolder, -1, ""));
         return all;
       }(),
       {"new"}},
      {"a create before its folder sync may be undone",
       {step(DiskStep::Create, 0, "f"), step(DiskStep::Write, 0, "", "x"), step(DiskStep::Sync, 0)},
       {"-", "x"}},
      {"a renamed file whose data was not synced may be empty",
       with({step(DiskStep::Create, 1, "f.tmp"), step(DiskStep::Write, 1, "", "new"),
             step(DiskStep::Rename, 1, "f.tmp", "", "f"), step(DiskStep::SyncFolder, -1, "")}),
       {"", "new"}},
  };
  const std::filesystem::path scratch = scratch_folder();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<DiskStep> steps = row.steps;
    for (auto& s : steps) {
      if (s.kind == DiskStep::Write) s.offset = 0;
    }
    CutStateBuilder builder(steps);
    builder.advance_to(steps.size());
    std::mt19937_64 random(7);
    std::set<std::string> seen;
    for (int i = 0; i < 400; ++i) {
      builder.write_state(scratch, random, false);
      seen.insert(std::filesystem::exists(scratch / "f") ? read_text(scratch / "f") : "-");
    }
    EXPECT_EQ(seen, row.states);
  }
  std::filesystem::remove_all(scratch);
}

// The checker on a run whose replacement of config.json skips the folder
// sync: a cut after that save returned can bring the old file back.
TEST(PowerCut, CheckerFindsAReplacementWithoutItsFolderSync) {
  const std::string old_file = R"({"device_id": "dev-x", "account_name": "old"})";
  const std::string new_file = R"({"device_id": "dev-x", "account_name": "new"})";
  RecordedRun run;
  run.device_id = "dev-x";
  run.steps = {step(DiskStep::Create, 0, "config.json"), step(DiskStep::Write, 0, "", old_file),
               step(DiskStep::Sync, 0), step(DiskStep::SyncFolder, -1, ""), step(DiskStep::Mark, -1)};
  run.step_ends.emplace_back(run.steps.size() - 1, false);
  for (DiskStep s : {step(DiskStep::Create, 1, "config.json.1.tmp"), step(DiskStep::Write, 1, "", new_file),
                     step(DiskStep::Sync, 1), step(DiskStep::Rename, 1, "config.json.1.tmp", "", "config.json"),
                     step(DiskStep::Mark, -1), step(DiskStep::Mark, -1)}) {
    run.steps.push_back(s);
  }
  run.step_ends.emplace_back(run.steps.size() - 2, false);
  run.first_cut = run.steps.size() - 1;  // only cuts after the second save returned

  const Figures figures = check_power_cuts(run, 1, 50);
  ASSERT_FALSE(figures.faults.empty());
  EXPECT_NE(figures.faults.front().find("config.json went back to a version older"), std::string::npos)
      << figures.faults.front();
}

// The checker on a run whose command handling sent an acknowledgement it
// never saved: after a cut the next delivery would run the command again.
TEST(PowerCut, CheckerFindsAnAcknowledgementSentButNotStored) {
  RecordedRun run;
  run.device_id = "dev-x";
  run.steps = {step(DiskStep::Create, 0, "config.json"),
               step(DiskStep::Write, 0, "", R"({"device_id": "dev-x", "recent_commands": {}})"),
               step(DiskStep::Sync, 0), step(DiskStep::SyncFolder, -1, ""), step(DiskStep::Mark, -1)};
  run.step_ends.emplace_back(run.steps.size() - 1, false);
  HandledCommand command;
  command.command_id = "command-1";
  command.command = "V2_BACK";
  command.action_id = "cloud-back-1";
  command.stored = Json{{"type", "ack"}, {"commandId", "command-1"}, {"ok", false}, {"result", "V2_BACK_REJECTED"}};
  command.mark = run.steps.size();
  run.steps.push_back(step(DiskStep::Mark, -1));
  run.commands.push_back(command);
  run.steps.push_back(step(DiskStep::Mark, -1));
  run.step_ends.emplace_back(run.steps.size() - 1, false);
  run.first_cut = command.mark + 1;

  const Figures figures = check_power_cuts(run, 1, 20);
  ASSERT_EQ(figures.faults.size(), 20u);
  EXPECT_NE(figures.faults.front().find("the stored acknowledgement of command command-1 is lost"), std::string::npos)
      << figures.faults.front();
}

struct Settings {
  std::uint64_t seed = env_number("ORVO_POWER_CUT_SEED", 22);
  std::size_t states = env_number("ORVO_POWER_CUT_STATES", 10000);
  int steps = static_cast<int>(env_number("ORVO_POWER_CUT_STEPS", 150));
};

TEST(PowerCut, LeavesBacksSafetyPassesSavesAndCommandsSurviveEveryCut) {
  const Settings s;
  const Figures figures = check_power_cuts(record_scripted_run(s.seed, s.steps), s.seed, s.states);
  EXPECT_EQ(figures.states, s.states);
  EXPECT_TRUE(figures.faults.empty()) << figures.faults.front();
}

// A quarter as many states: each pass here is a real exchange over loopback.
TEST(PowerCut, RunAgainstThePortalSimulatorSurvivesEveryCut) {
  const Settings s;
  const Figures figures = check_power_cuts(record_simulator_run(s.seed, s.steps), s.seed, s.states / 4);
  EXPECT_EQ(figures.states, s.states / 4);
  EXPECT_TRUE(figures.faults.empty()) << figures.faults.front();
}

}  // namespace
}  // namespace orvo
