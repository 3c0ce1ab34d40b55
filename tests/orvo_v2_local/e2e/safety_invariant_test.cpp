// The safety invariant over many generated schedules. The portal simulator is
// the cloud (real HTTP over loopback) and answers verifications with random
// mixes of confirmations, denials, other sessions, HTTP errors, time-outs and
// malformed bodies, and the actions and the recovery with random failures;
// Backs and cloud cancellations arrive from other threads at random moments,
// some of them exactly while a verification is in flight, between its answer
// and the arming, or during the shutdown command itself. Time is the manual
// clock's; the Windows timer is an in-process recording one.
//
// After every schedule:
//   1. every arming came right after a confirming verification of exactly the
//      session it armed for, with no Back or cancellation taking effect in
//      between;
//   2. no shutdown is armed for a record that is not an ACTIVE, final-armed
//      Leave (so never for BACK_PENDING or CLOSED), checked after every pass;
//   3. every Back and cancellation that took effect had the Windows timer
//      aborted before its acceptance returned;
//   4. no journaled action was lost: each one reached the cloud and is settled;
//   5. no cloud command ran twice: the Leave, the portal Backs and the cloud
//      cancellations arrive as commands through the command handling, each
//      delivered up to three times at once over both links and now and then
//      again after a restart of the handling (the stored acknowledgements as
//      config.json held them), and each ran once, every delivery answered
//      with the same acknowledgement.
//
// Each schedule has its own seed; a failure names it, and ORVO_SAFETY_SEED
// replays that one schedule. ORVO_SAFETY_SCHEDULES sets how many run;
// ORVO_SAFETY_KEEP_GOING=1 goes on after a failing schedule.

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iomanip>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "orvo_leave_back_support/cloud/connection_manager.h"
#include "support/e2e_rig.h"

namespace orvo::test {
namespace {

using sim::Fault;

constexpr int kDefaultSchedules = 60;

struct Totals {
  int schedules = 0;
  int rounds = 0;
  int passes = 0;
  int verifications = 0;
  int armings = 0;
  int events = 0;            // Backs and cancellations that took effect
  int aborted_by_event = 0;  // ... of which found a shutdown armed and aborted it
  int events_during_verify = 0;
  int actions = 0;
};

enum class EventKind { PortalBack, EmergencyBack, CloudCancel, StaleCancel };
enum class Trigger {
  BetweenPasses,   // a thread started before a pass, racing with it
  DuringVerify,    // completes while a verification request is in flight
  AfterVerify,     // completes between a verification's answer and the arming
  RacingVerify,    // a thread started as a verification goes out, racing with it
  DuringArming,    // a thread started while the shutdown command arms; it waits for the action lock
  DuringRecovery,  // completes while the recovery's attendance-state request is in flight
};

const char* kind_name(EventKind k) {
  switch (k) {
    case EventKind::PortalBack:
      return "portal-back";
    case EventKind::EmergencyBack:
      return "emergency-back";
    case EventKind::CloudCancel:
      return "cloud-cancel";
    case EventKind::StaleCancel:
      return "stale-cancel";
  }
  return "?";
}

struct Planned {
  EventKind kind;
  Trigger trigger;
  int at_pass = 0;  // BetweenPasses only
};

bool is_verify_url(const std::string& url) {
  return url.find("/api/device/attendance-state?sessionId=") != std::string::npos;
}
bool is_recovery_url(const std::string& url) {
  const std::string path = "/api/device/attendance-state";
  return url.size() >= path.size() && url.compare(url.size() - path.size(), path.size(), path) == 0;
}

// One generated schedule: a few Leaves, each counted down through its
// deadline with random cloud answers and random Backs and cancellations.
class Schedule {
 public:
  Schedule(std::uint64_t seed, Totals& totals) : seed_(seed), rng_(seed), totals_(totals), rig_(options()) {
    rig_.jitter = uniform(0, 1);
    commands_ = make_command_handling();
    // Held open for the whole schedule: the journal's own connections are then
    // never the last one, so SQLite keeps the write-ahead log between them
    // instead of checkpointing and deleting it at every operation, which
    // otherwise is most of a pass's cost. The journal's logic is untouched.
    reader_ = std::make_unique<SQLite::Database>(rig_.journal_file().string(), SQLite::OPEN_READONLY, 10000);
    rig_.before_request = [this](const std::string& url) {
      if (is_recovery_url(url)) {
        if (auto p = take_trigger({Trigger::DuringRecovery})) run_now(p->kind);
        return;
      }
      if (!is_verify_url(url)) return;
      if (auto p = take_trigger({Trigger::DuringVerify, Trigger::RacingVerify})) {
        ++totals_.events_during_verify;
        if (p->trigger == Trigger::DuringVerify) {
          run_now(p->kind);
        } else {
          spawn(p->kind);
        }
      }
    };
    rig_.after_request = [this](const std::string& url, const std::string&) {
      if (!is_verify_url(url)) return;
      if (auto p = take_trigger({Trigger::AfterVerify})) run_now(p->kind);
    };
    rig_.before_shutdown = [this](const std::vector<std::string>& args) {
      if (args.size() < 2 || args[1] != "/s") return;
      if (auto p = take_trigger({Trigger::DuringArming})) spawn(p->kind);
    };
  }

  ~Schedule() {
    join_all();
    reader_.reset();
  }

  void run() {
    // Mostly one Leave; sometimes a second one on the same journal.
    const int rounds = pick(4) == 0 ? 2 : 1;
    for (int r = 0; r < rounds && !failed(); ++r) round(r);
    check_nothing_lost(/*count=*/true);
    check_armings();
    check_events();
    check_commands();
    const auto events = rig_.trail.events();
    for (const auto& e : events) totals_.verifications += e.kind == "verify";
    ++totals_.schedules;
  }

  bool failed() const { return !failures_.empty(); }
  const std::vector<std::string>& failures() const { return failures_; }
  std::string trail_text() const {
    std::ostringstream out;
    for (const auto& e : rig_.trail.events()) {
      out << e.seq << ' ' << e.kind << ' ' << e.session << ' ' << e.result;
      if (e.kind == "arm" || e.kind == "abort") out << " exit " << e.exit_code;
      out << (e.windows_armed ? " [armed]" : "") << '\n';
    }
    return out.str();
  }
  std::string log_text() const { return rig_.log_text(); }

 private:
  static E2eRig::Options options() {
    E2eRig::Options o;
    o.shutdown = E2eRig::Shutdown::Recording;
    Timings& t = o.timings;
    // Time-outs cost real time; the simulator's "time-out" answers come
    // after 200 ms, so 60 ms tells them apart from a slow answer on a busy
    // machine well enough (a slow answer is one more failure, which the
    // invariants must survive as well).
    t.verify_timeout_seconds = 0.06;
    t.final_verify_timeout_seconds = 0.06;
    t.attendance_action_timeout_seconds = 2;
    t.attendance_state_timeout_seconds = 2;
    return o;
  }

  // --- randomness
  double uniform(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng_); }
  int pick(int n) { return static_cast<int>(rng_() % static_cast<std::uint64_t>(n)); }
  bool chance(double p) { return uniform(0, 1) < p; }

  void fail(const std::string& what) {
    std::lock_guard lock(mutex_);
    failures_.push_back(what);
  }

  // --- faults
  Fault timeout_fault() {
    Fault f = Fault::drop();
    f.delay = std::chrono::milliseconds(200);
    return f;
  }

  Fault verify_answer() {
    const double r = uniform(0, 100);
    if (r < 45) return Fault::verify_confirm();
    if (r < 58) return Fault::delay_ms(0);  // the simulator's own answer
    if (r < 62) return Fault::verify_deny();
    if (r < 66) return Fault::verify_other_session();
    if (r < 69) return Fault::http_status(500);
    if (r < 72) return Fault::http_status(503);
    if (r < 74) return Fault::raw(502, "<html>Bad Gateway</html>");
    if (r < 78) return timeout_fault();
    if (r < 82) return Fault::malformed();
    if (r < 85) return Fault::drop();
    if (r < 88) return Fault::truncated();
    if (r < 92) return Fault::raw(200, "[true]", "application/json");
    if (r < 95) {  // "active" as text confirms nothing
      Fault f = Fault::json_answer(Json{{"ok", true}, {"active", "true"}, {"sessionId", ""}});
      f.echo_session_id = true;
      return f;
    }
    // no "ok": an answer that does not count
    Fault f = Fault::json_answer(Json{{"active", true}, {"sessionId", ""}});
    f.echo_session_id = true;
    return f;
  }

  Fault action_answer() {
    const int r = pick(8);
    if (r == 0) return Fault::http_status(500);
    if (r == 1) return Fault::drop();
    if (r == 2) return Fault::truncated();
    if (r == 3) {
      Fault f = Fault::drop();
      f.process = true;  // the cloud acted; the answer is lost
      return f;
    }
    if (r == 4) return Fault::json_answer(Json{{"ok", true}, {"status", "PENDING"}});
    if (r == 5) return Fault::malformed();
    if (r == 6) return Fault::http_status(503, Json{{"ok", false}, {"message", "Maintenance."}});
    return Fault::http_status(409, Json{{"ok", false}, {"code", "SHIFT_NOT_ACTIVE"}, {"message", "Shift over."}});
  }

  Fault state_answer() {
    const int r = pick(4);
    if (r == 0) return Fault::http_status(500);
    if (r == 1) return Fault::drop();
    if (r == 2) return Fault::malformed();
    // A Leave recorded elsewhere that only the cloud knows, taken over by the
    // recovery; its verifications come from the same random mix.
    const std::string ghost = "sess-ghost-" + std::to_string(seed_) + "-" + std::to_string(++ghosts_);
    return Fault::json_answer(Json{{"ok", true},
                                   {"active", true},
                                   {"sessionId", ghost},
                                   {"leaveActionId", "cloud-" + ghost},
                                   {"localWatchdog", chance(0.7)},
                                   {"leaveStartedAt", utc_iso(rig_.clock->now() - 60)},
                                   {"shutdownDueAt", utc_iso(rig_.clock->now() + uniform(20, 90))},
                                   {"shutdownSeconds", 120}});
  }

  // --- events from other threads
  std::optional<Planned> take_trigger(std::initializer_list<Trigger> kinds) {
    std::lock_guard lock(mutex_);
    for (auto it = triggers_.begin(); it != triggers_.end(); ++it) {
      for (Trigger k : kinds) {
        if (it->trigger == k) {
          Planned p = *it;
          triggers_.erase(it);
          return p;
        }
      }
    }
    return std::nullopt;
  }

  void spawn(EventKind kind) {
    // Counted before the thread exists, so a pass-end check never misses it.
    ++in_flight_;
    ++generation_;
    std::lock_guard lock(mutex_);
    threads_.emplace_back([this, kind] { event_body(kind); });
  }
  void run_now(EventKind kind) {
    ++in_flight_;
    ++generation_;
    std::thread([this, kind] { event_body(kind); }).join();
  }
  void join_all() {
    for (;;) {
      std::vector<std::thread> threads;
      {
        std::lock_guard lock(mutex_);
        threads.swap(threads_);
      }
      if (threads.empty()) return;
      for (auto& t : threads) t.join();
    }
  }

  void event_body(EventKind kind) {
    try {
      auto& c = rig_.c();
      event_seq_ = rig_.trail.add("event_begin", "", kind_name(kind), nullptr);
      bool effective = false;
      std::string accepted_id;
      switch (kind) {
        case EventKind::PortalBack: {
          const Json payload = rig_.portal_back_payload();
          const OutcomeTriple r = deliver("V2_BACK", payload);
          if (!r.ok) fail(std::string("a cloud Back was refused: ") + r.code + " " + r.message);
          effective = r.ok;
          if (r.ok) accepted_id = payload["requestId"];
          break;
        }
        case EventKind::EmergencyBack:
          // Nothing safety-active: false without a Back, as designed.
          effective = c.emergency_back(false, false);
          break;
        case EventKind::CloudCancel: {
          const std::string id = rig_.sim->portal_cancel(rig_.device.device_id);
          const Json payload = rig_.command_payload(id);
          effective = deliver("CANCEL", payload).code == "V2_SAFETY_CANCELLED";
          break;
        }
        case EventKind::StaleCancel:
          effective = deliver("CANCEL", Json{{"sessionId", "sess-stale-" + std::to_string(seed_)}}).code ==
                      "V2_SAFETY_CANCELLED";
          break;
      }
      rig_.trail.add("event_end", "", effective ? "effective" : "none", nullptr);
      if (!accepted_id.empty()) {
        std::lock_guard lock(mutex_);
        accepted_.push_back(accepted_id);
      }
      if (kind == EventKind::EmergencyBack && effective) ++emergency_backs_;
    } catch (const std::exception& e) {
      fail(std::string(kind_name(kind)) + " threw: " + e.what());
    }
    ++generation_;
    --in_flight_;
  }

  // --- commands
  // The connection manager's command handling, not started: acknowledgements
  // go over HTTP to the simulator. Its own abort of the Windows timer finds
  // nothing (the safety controller's is the one the trail records).
  std::shared_ptr<ConnectionManager> make_command_handling() {
    ConnectionManager::Seams seams;
    seams.clock = rig_.clock;
    seams.computer_name = [] { return std::string("INVARIANT-PC"); };
    seams.run_shutdown = [](const std::vector<std::string>&) { return ShutdownRunResult{1116, "", ""}; };
    return std::make_shared<ConnectionManager>(
        rig_.config,
        [this](const std::string& line) {
          if (line.rfind("Executing ", 0) != 0) return;
          const auto at = line.find(" command ");
          if (at == std::string::npos) return;
          std::lock_guard lock(mutex_);
          ++executed_[line.substr(at + 9, 8)];
        },
        [](const std::string&, const std::string&) {}, nullptr, nullptr, nullptr, nullptr,
        [this](const std::string& action, const Json& payload) {
          return rig_.c().accept_cloud_command(action, payload);
        },
        [this](const std::string& session) { return rig_.c().cancel_from_cloud(session); }, seams);
  }

  // One command of the cloud, delivered one to three times at once over both
  // links, and in one of four cases again after a restart of the handling
  // that keeps only what config.json holds. Gives its stored outcome. Runs
  // on event threads too, so its randomness is its own, drawn from the seed
  // and the command's number.
  OutcomeTriple deliver(const std::string& name, const Json& payload) {
    // The event this command belongs to (0 for none): its delivering threads
    // say so in the trail, so that what they do counts as the event's.
    const std::uint64_t event = name == "V2_LEAVE" ? 0 : event_seq_;
    std::string id;
    std::shared_ptr<ConnectionManager> handling;
    {
      std::lock_guard lock(mutex_);
      std::ostringstream text;
      text << 'k' << std::setw(7) << std::setfill('0') << command_ids_.size();
      id = text.str();
      command_ids_.push_back(id);
      handling = commands_;
      ++delivering_;
    }
    std::mt19937_64 local(seed_ * 1000003 + command_ids_.size());
    const Json message = {{"type", "command"}, {"commandId", id}, {"command", name}, {"payload", payload}};
    const auto deliveries = [&](const std::shared_ptr<ConnectionManager>& target, int copies) {
      std::vector<std::thread> links;
      for (int i = 0; i < copies; ++i) {
        links.emplace_back([&, i] {
          if (event != 0) rig_.trail.add("link", std::to_string(event), "", nullptr);
          try {
            target->_handle_command(message, i % 2 ? "HTTP_FALLBACK" : "WEBSOCKET");
          } catch (const std::exception& e) {
            fail("command " + id + " failed: " + e.what());
          }
        });
      }
      for (auto& link : links) link.join();
    };
    deliveries(handling, 1 + static_cast<int>(local() % 3));
    // A restart ends every delivery of the process, so it is simulated only
    // while no other command is being delivered (none can start meanwhile).
    bool restarted = false;
    if (local() % 4 == 0) {
      std::lock_guard lock(mutex_);
      if (delivering_ == 1) {
        const auto stored = AppConfig::load(rig_.config->config_path());
        {
          std::lock_guard config_lock(rig_.config->mutex);
          rig_.config->recent_commands = stored->recent_commands;
        }
        commands_ = make_command_handling();
        handling = commands_;
        restarted = true;
      }
    }
    if (restarted) deliveries(handling, 1);
    {
      std::lock_guard lock(mutex_);
      --delivering_;
    }
    std::lock_guard lock(rig_.config->mutex);
    const Json ack = rig_.config->recent_commands.value(id, Json::object());
    return OutcomeTriple{ack.value("ok", false), ack.value("result", ""), ack.value("message", "")};
  }

  // Every command ran once and every delivery got the same acknowledgement.
  void check_commands() {
    std::map<std::string, std::vector<Json>> acks;
    for (const auto& a : rig_.sim->acks()) acks[a.ack.value("commandId", "")].push_back(a.ack);
    std::lock_guard lock(mutex_);
    for (const std::string& id : command_ids_) {
      const int runs = executed_.count(id) ? executed_.at(id) : 0;
      if (runs != 1) failures_.push_back("command " + id + " ran " + std::to_string(runs) + " times");
      for (const Json& ack : acks[id]) {
        if (ack != acks[id].front()) failures_.push_back("command " + id + " got two different acknowledgements");
      }
    }
  }

  // --- checks
  // After a pass, while no acceptance runs: the Windows timer is armed
  // exactly for an ACTIVE, final-armed Leave whose session the configuration
  // records.
  void check_quiescent(const std::string& where) {
    ++totals_.passes;
    const long g1 = generation_.load();
    if (in_flight_.load() != 0) return;
    const TimerRecord t = rig_.c().store.timer();
    const bool armed = rig_.windows_armed();
    std::string owner;
    {
      std::lock_guard lock(rig_.config->mutex);
      owner = rig_.config->shutdown_session_id;
    }
    if (in_flight_.load() != 0 || generation_.load() != g1) return;  // something ran meanwhile
    if (armed && !(t.state == TimerState::Active && t.final_armed)) {
      fail(where + ": Windows shutdown armed while the record is " + to_text(t.state) +
           (t.final_armed ? " (final-armed)" : " (not final-armed)"));
    }
    if (armed && owner != t.session_id) fail(where + ": armed, but the configuration names '" + owner + "'");
    if (!armed && t.final_armed) fail(where + ": the record is final-armed, Windows holds no shutdown");
  }

  // 1. Every run of "shutdown /s" follows a confirming verification of the
  // session it arms, with no Back or cancellation taking effect in between.
  void check_armings() {
    const auto events = rig_.trail.events();
    for (std::size_t i = 0; i < events.size(); ++i) {
      if (events[i].kind != "arm") continue;
      if (events[i].exit_code == 0) ++totals_.armings;
      bool found = false;
      for (std::size_t j = i; j-- > 0;) {
        const TrailEvent& e = events[j];
        if (e.kind == "event_end" && e.result == "effective") {
          fail("arming #" + std::to_string(events[i].seq) + " came after a Back or cancellation (#" +
               std::to_string(e.seq) + ") that followed its verification");
          found = true;
          break;
        }
        if (e.kind != "verify") continue;
        found = true;
        if (e.result != "confirm")
          fail("arming #" + std::to_string(events[i].seq) + " follows a verification that was '" + e.result + "'");
        else if (e.session != events[i].session)
          fail("arming #" + std::to_string(events[i].seq) + " for session '" + events[i].session +
               "' follows a confirmation of '" + e.session + "'");
        break;
      }
      if (!found) fail("arming #" + std::to_string(events[i].seq) + " without any verification before it");
    }
  }

  // 3. Every Back or cancellation that took effect found the Windows timer
  // aborted by the time it reported the shutdown as gone, inside its
  // acceptance.
  void check_events() {
    const auto events = rig_.trail.events();
    for (std::size_t i = 0; i < events.size(); ++i) {
      if (events[i].kind != "event_begin") continue;
      const auto thread = events[i].thread;
      std::size_t end = i;
      for (std::size_t j = i + 1; j < events.size(); ++j) {
        if (events[j].thread == thread && events[j].kind == "event_end") {
          end = j;
          break;
        }
      }
      if (end == i) {
        fail("event #" + std::to_string(events[i].seq) + " never ended");
        continue;
      }
      if (events[end].result != "effective") continue;
      ++totals_.events;
      // The event's own thread and the threads that delivered its command.
      std::set<std::thread::id> threads = {thread};
      for (std::size_t j = i + 1; j < end; ++j) {
        if (events[j].kind == "link" && events[j].session == std::to_string(events[i].seq))
          threads.insert(events[j].thread);
      }
      bool reported = false;
      bool aborted = false;
      for (std::size_t j = i + 1; j < end; ++j) {
        if (!threads.count(events[j].thread)) continue;
        if (events[j].kind == "abort" && events[j].exit_code == 0) aborted = true;
        if (events[j].kind == "state_off") {
          reported = true;
          if (events[j].windows_armed)
            fail(std::string(events[i].result) + " #" + std::to_string(events[i].seq) +
                 " returned with the Windows shutdown still armed");
          break;
        }
      }
      if (!reported)
        fail(std::string(events[i].result) + " #" + std::to_string(events[i].seq) +
             " took effect without cancelling the local shutdown");
      totals_.aborted_by_event += aborted;
    }
  }

  struct Row {
    std::string id, type, status, payload;
  };
  std::vector<Row> journal_rows() {
    SQLite::Statement st(*reader_, "SELECT action_id, action_type, status, payload_json FROM local_actions");
    std::vector<Row> rows;
    while (st.executeStep())
      rows.push_back({st.getColumn(0).getString(), st.getColumn(1).getString(), st.getColumn(2).getString(),
                      st.getColumn(3).getString()});
    return rows;
  }

  // The earliest next attempt of an action still to be posted, if any.
  std::optional<double> next_due() {
    SQLite::Statement st(*reader_,
                         "SELECT MIN(next_attempt_epoch) FROM local_actions WHERE status NOT IN "
                         "('COMPLETED', 'FAILED')");
    if (!st.executeStep() || st.getColumn(0).isNull()) return std::nullopt;
    return st.getColumn(0).getDouble();
  }
  bool settled() { return !next_due().has_value(); }

  // 4. Nothing the user or the cloud had accepted is gone from the journal,
  // and everything in it reached the cloud and is settled.
  void check_nothing_lost(bool count) {
    const auto rows = journal_rows();
    std::set<std::string> ids;
    int emergency = 0;
    for (const Row& r : rows) ids.insert(r.id);
    std::vector<std::string> accepted;
    {
      std::lock_guard lock(mutex_);
      accepted = accepted_;
    }
    for (const auto& id : accepted)
      if (!ids.count(id)) fail("accepted action " + id + " is not in the journal");
    const auto posts = rig_.sim->requests("attendance_action");
    const auto sessions = rig_.sim->sessions();
    for (const Row& r : rows) {
      totals_.actions += count;
      if (r.id.rfind("emergency-back-", 0) == 0) ++emergency;
      if (r.status != "COMPLETED" && r.status != "FAILED") {
        fail("action " + r.id + " is still " + r.status + " after the queue was drained");
        continue;
      }
      bool answered = false;
      for (const auto& p : posts) {
        const Json body = p.json();
        if (!body.is_object() || body.value("actionId", "") != r.id) continue;
        if (r.status == "COMPLETED" && p.status == 200) answered = true;
        if (r.status == "FAILED" && p.status >= 400 && p.status < 500) answered = true;
      }
      if (!answered) fail("action " + r.id + " is " + r.status + " without a matching answer from the cloud");
      if (r.type == "LEAVE" && r.status == "COMPLETED") {
        bool known = false;
        for (const auto& s : sessions) known = known || s.leave_action_id == r.id;
        if (!known) fail("Leave " + r.id + " is COMPLETED but the cloud has no session for it");
      }
    }
    if (emergency != emergency_backs_.load())
      fail("Emergency Backs: " + std::to_string(emergency_backs_.load()) + " accepted, " + std::to_string(emergency) +
           " journaled");
  }

  // --- one Leave, counted down through its deadline
  void round(int index) {
    ++totals_.rounds;
    const int durations[] = {60, 75, 90, 120};
    const int duration = durations[pick(4)];
    const std::string leave_id = "leave-" + std::to_string(seed_) + "-" + std::to_string(index);

    // The cloud's answers for this round, queued in the order they will serve.
    const int verify_faults = 4 + pick(14);
    for (int i = 0; i < verify_faults; ++i) rig_.sim->add_fault("attendance_verify", verify_answer());
    for (int i = pick(4); i > 0; --i) rig_.sim->add_fault("attendance_action", action_answer());
    for (int i = pick(3); i > 0; --i) rig_.sim->add_fault("attendance_state", state_answer());

    std::vector<Planned> between;
    {
      std::lock_guard lock(mutex_);
      for (int i = pick(4); i > 0; --i) {
        Planned p;
        const int k = pick(10);
        p.kind = k < 4   ? EventKind::PortalBack
                 : k < 6 ? EventKind::EmergencyBack
                 : k < 9 ? EventKind::CloudCancel
                         : EventKind::StaleCancel;
        p.trigger = static_cast<Trigger>(pick(6));
        p.at_pass = pick(40);
        if (p.trigger == Trigger::BetweenPasses)
          between.push_back(p);
        else
          triggers_.push_back(p);
      }
    }

    const OutcomeTriple accepted = deliver("V2_LEAVE", rig_.leave_payload_now(duration, leave_id));
    if (accepted.ok) {
      std::lock_guard lock(mutex_);
      accepted_.push_back(leave_id);
    }
    const double deadline = rig_.clock->now() + duration;
    rig_.pass();
    check_quiescent("after the first pass");
    // The interesting minute: the first verification, the arming, the final
    // phase and the deadline.
    rig_.clock->set(deadline - uniform(59, 66));
    const double end = deadline + uniform(0, 3);
    const double steps[] = {0.25, 0.5, 0.75, 1, 1.5, 2, 3};
    for (int n = 0; rig_.clock->now() < end && n < 90 && !failed(); ++n) {
      for (const Planned& p : between)
        if (p.at_pass == n) spawn(p.kind);
      rig_.pass_after(steps[pick(7)]);
      check_quiescent("pass " + std::to_string(n) + " of round " + std::to_string(index));
      // Once the Leave is over and nothing races any more, the rest is the
      // queue, which the drain works off.
      if (in_flight_.load() == 0 && !rig_.c().has_active_safety_state()) break;
    }
    drain(index);
  }

  // Lets every thread finish, answers truthfully from then on, and works the
  // queue off; a Leave still on is ended by a Back.
  void drain(int index) {
    join_all();
    {
      std::lock_guard lock(mutex_);
      triggers_.clear();
    }
    rig_.sim->clear_faults();
    const std::string where = "draining round " + std::to_string(index);
    // Straight to the next due attempt each time: only the passes that post
    // something are run.
    auto work_off = [&](bool until_inactive) {
      for (int i = 0; i < 80; ++i) {
        const auto due = next_due();
        if (!due && !(until_inactive && rig_.c().has_active_safety_state())) break;
        rig_.clock->set(std::max(rig_.clock->now() + 0.25, due.value_or(0)));
        rig_.pass();
        check_quiescent(where);
      }
    };
    work_off(false);
    if (rig_.sim->active_session(rig_.device.device_id)) rig_.sim->close_session(rig_.device.device_id);
    for (int attempt = 0; attempt < 2 && rig_.c().has_active_safety_state(); ++attempt) {
      run_now(EventKind::PortalBack);
      work_off(true);
    }
    if (rig_.c().has_active_safety_state()) {
      // A Back the cloud refused for good keeps the record BACK_PENDING until
      // the cloud cancels it.
      run_now(EventKind::CloudCancel);
      work_off(true);
    }
    check_quiescent(where);
    if (rig_.c().has_active_safety_state())
      fail(where + ": still safety-active: " + to_text(rig_.c().store.timer().state));
    if (rig_.windows_armed()) fail(where + ": a shutdown is still armed");
    check_nothing_lost(false);
  }

  std::uint64_t seed_;
  std::mt19937_64 rng_;
  Totals& totals_;
  E2eRig rig_;
  std::unique_ptr<SQLite::Database> reader_;
  std::mutex mutex_;
  std::vector<Planned> triggers_;
  std::vector<std::thread> threads_;
  std::vector<std::string> accepted_;
  std::vector<std::string> failures_;
  std::atomic<int> in_flight_{0};
  std::atomic<long> generation_{0};
  std::atomic<int> emergency_backs_{0};
  int ghosts_ = 0;
  std::shared_ptr<ConnectionManager> commands_;
  std::vector<std::string> command_ids_;
  std::map<std::string, int> executed_;  // "Executing" lines per command ID
  int delivering_ = 0;                   // commands being delivered, under mutex_
  // The trail's number of the event its thread is taking.
  thread_local static std::uint64_t event_seq_;
};

thread_local std::uint64_t Schedule::event_seq_ = 0;

std::optional<std::uint64_t> env_number(const char* name) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return std::nullopt;
  return std::stoull(text);
}

TEST(SafetyInvariant, HoldsOverRandomSchedules) {
  std::vector<std::uint64_t> seeds;
  if (const auto one = env_number("ORVO_SAFETY_SEED")) {
    seeds.push_back(*one);
  } else {
    const std::uint64_t base = std::random_device{}() % 1'000'000'000ULL * 1000ULL;
    const auto count = env_number("ORVO_SAFETY_SCHEDULES").value_or(kDefaultSchedules);
    for (std::uint64_t i = 0; i < count; ++i) seeds.push_back(base + i);
  }
  Totals totals;
  const auto started = std::chrono::steady_clock::now();
  for (const std::uint64_t seed : seeds) {
    Schedule schedule(seed, totals);
    schedule.run();
    if (schedule.failed()) {
      std::ostringstream why;
      for (const auto& f : schedule.failures()) why << "  " << f << "\n";
      ADD_FAILURE() << "schedule with seed " << seed << " broke the safety invariant (replay: ORVO_SAFETY_SEED=" << seed
                    << "):\n"
                    << why.str() << "trail:\n"
                    << schedule.trail_text() << "log:\n"
                    << schedule.log_text();
      if (!env_number("ORVO_SAFETY_KEEP_GOING").value_or(0)) break;
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::cout << "safety invariant: " << totals.schedules << " schedules (seeds " << seeds.front() << ".." << seeds.back()
            << "), " << totals.rounds << " Leaves, " << totals.passes << " passes, " << totals.verifications
            << " verifications, " << totals.armings << " armings, " << totals.events
            << " Backs and cancellations taking effect (" << totals.aborted_by_event << " aborting an armed shutdown, "
            << totals.events_during_verify << " around a verification), " << totals.actions
            << " journaled actions settled, in " << seconds << " s\n";
  RecordProperty("schedules", totals.schedules);
  RecordProperty("armings", totals.armings);
}

}  // namespace
}  // namespace orvo::test
