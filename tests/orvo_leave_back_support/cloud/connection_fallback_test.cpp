// The HTTP fallback poll against the portal simulator over loopback, one
// pass at a time: its waits, what it publishes and picks up, the inventory
// of the first poll, the quiet WebSocket, the refusals, and commands that
// arrive through it with the simulator's faults in between.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "command_rig.h"
#include "orvo_leave_back_support/app_constants.h"

namespace orvo {
namespace {

using namespace std::chrono_literals;
using sim::Fault;
using test::CommandRig;

constexpr const char* ONLINE_WS = "Online \u00b7 WebSocket";
constexpr const char* ONLINE_FALLBACK = "Online \u00b7 HTTP fallback";
constexpr const char* QUIET =
    "WebSocket is connected but quiet; HTTP fallback is taking over until it is healthy again.";

class Fallback : public CommandRig {
 protected:
  // Lets the loop's passes run one at a time: each wait after a poll is
  // recorded and held until the test releases it; the idle turns while the
  // WebSocket is healthy are counted and pass at once.
  struct Gate {
    std::mutex mu;
    int allowed = 0;
    int used = 0;
    std::atomic<int> idle{0};
    std::atomic<bool> ws_waiting{false};
    std::atomic<bool> loop_ended{false};
  };

  void SetUp() override {
    CommandRig::SetUp();
    pair_with_portal();
  }

  ConnectionManager::Seams fallback_seams() {
    auto s = seams();
    // No pings, so no pongs: the session is quiet unless the test says otherwise.
    s.timings.ws_ping_interval_seconds = 3600;
    auto record = told;
    auto g = gate;
    const double idle = s.timings.fallback_idle_seconds;
    s.fallback_wait = [record, g, idle](const Event& stop, double seconds) {
      if (seconds == idle) {
        g->idle.fetch_add(1);
        return stop.wait_for(0.005);
      }
      record->record([&] { record->fallback_waits.push_back(seconds); });
      for (;;) {
        if (stop.wait_for(0.005)) return true;
        std::lock_guard lock(g->mu);
        if (g->allowed > g->used) {
          ++g->used;
          return false;
        }
      }
    };
    s.fallback_loop = [g](ConnectionManager& m) {
      m._fallback_loop();
      g->loop_ended = true;
    };
    // One refused WebSocket attempt, then the loop waits until the stop.
    s.reconnect_wait = [g](const Event& stop, double) {
      g->ws_waiting = true;
      return stop.wait_for(1e9);
    };
    return s;
  }

  void start_with_websocket_down() {
    portal->add_fault("websocket", Fault::ws_refuse(503, {{"ok", false}, {"message", "maintenance"}}, -1));
    make(fallback_seams());
    manager->start();
    ASSERT_TRUE(test::eventually([&] { return gate->ws_waiting.load() || manager->stop_event.is_set(); }));
  }

  // The wait the loop chose at the end of its next pass.
  double pass() {
    EXPECT_TRUE(told->wait_for([&] { return told->fallback_waits.size() > seen; }));
    std::lock_guard lock(told->mu);
    return seen < told->fallback_waits.size() ? told->fallback_waits[seen++] : -1;
  }
  void release() {
    std::lock_guard lock(gate->mu);
    ++gate->allowed;
  }
  std::string last_state() {
    std::lock_guard lock(told->mu);
    return told->states.empty() ? "" : told->states.back().first;
  }
  long long last_setting() {
    std::lock_guard lock(told->mu);
    return told->settings.empty() ? -1 : told->settings.back();
  }

  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  std::size_t seen = 0;
};

TEST_F(Fallback, AnswersAndFailuresOfOnePoll) {
  struct Row {
    const char* name;
    Fault answer;
    double wait;
    long long setting;  // -1: none published by this pass
    const char* log;    // the pass's log line, or ""
    const char* state;  // the state it leaves
  };
  const auto answer = [](Json extra) {
    Json body = {{"ok", true}};
    for (const auto& [k, v] : extra.items()) body[k] = v;
    return Fault::json_answer(body);
  };
  const std::vector<Row> rows = {
      {"pollAfterSeconds 5 waits 15", answer({{"pollAfterSeconds", 5}, {"shutdownSeconds", 900}}), 15, 900, "",
       ONLINE_FALLBACK},
      {"300 waits 120", answer({{"pollAfterSeconds", 300}, {"shutdownSeconds", 600}}), 120, 600, "", ONLINE_FALLBACK},
      {"absent waits 15, configuration's duration", answer({}), 15, 1200, "", ONLINE_FALLBACK},
      {"0 waits 15", answer({{"pollAfterSeconds", 0}, {"shutdownSeconds", 0}}), 15, 1200, "", ONLINE_FALLBACK},
      {"a fraction is cut off", answer({{"pollAfterSeconds", 45.7}}), 45, 1200, "", ONLINE_FALLBACK},
      {"shutdownSeconds that is no number", answer({{"shutdownSeconds", "soon"}}), 15, -1,
       "Fallback connection: shutdownSeconds is not a number", "Connecting"},
      {"pollAfterSeconds that is no number", answer({{"pollAfterSeconds", Json::array()}}), 15, -1,
       "Fallback connection: pollAfterSeconds is not a number", "Connecting"},
      {"ok false", Fault::json_answer({{"ok", false}, {"message", "poll refused"}}), 15, -1,
       "Fallback connection: ", "Connecting"},
      {"HTTP 500", Fault::http_status(500, {{"ok", false}, {"message", "server fault"}}), 15, -1,
       "Fallback connection: ", "Connecting"},
      {"dropped connection", Fault::drop(), 15, -1, "Fallback connection: ", "Connecting"},
      {"real answer", Fault{}, 15, 900, "", ONLINE_FALLBACK},
  };
  start_with_websocket_down();
  pass();  // the first poll, before any row
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.answer.kind != sim::FaultKind::Real) portal->add_fault("fallback_command", row.answer);
    told->record([&] { told->settings.clear(); });
    const std::size_t logs = row.log[0] ? told->count_logs(row.log) : 0;
    release();
    EXPECT_EQ(pass(), row.wait);
    EXPECT_EQ(last_setting(), row.setting);
    if (row.log[0]) {
      EXPECT_EQ(told->count_logs(row.log), logs + 1);
    }
    EXPECT_EQ(last_state(), row.state);
    EXPECT_EQ(manager->fallback_online.is_set(), std::string(row.state) == ONLINE_FALLBACK);
  }
  // With the configuration's duration 0 too: 1800.
  {
    std::lock_guard lock(config->mutex);
    config->shutdown_seconds = 0;
  }
  portal->add_fault("fallback_command", answer({}));
  release();
  pass();
  EXPECT_EQ(last_setting(), 1800);
}

TEST_F(Fallback, InventoryGoesWithTheFirstSuccessfulPollOnly) {
  portal->add_fault("fallback_command", Fault::http_status(500, {{"ok", false}, {"message", "busy"}}));
  start_with_websocket_down();
  pass();
  for (int i = 0; i < 3; ++i) {
    release();
    pass();
  }
  const auto polls = portal->requests("fallback_command");
  ASSERT_GE(polls.size(), 4u);
  std::vector<bool> carried;
  for (const auto& poll : polls) carried.push_back(poll.json().contains("cpuName"));
  EXPECT_EQ(carried, (std::vector<bool>{true, true, false, false}));
  EXPECT_EQ(polls[1].json()["deviceId"], device.device_id);
  EXPECT_EQ(polls[1].header("Authorization"), "Device " + device.device_id + "." + device.token);
  EXPECT_TRUE(manager->inventory_sent_this_run.load());
}

TEST_F(Fallback, IdleWhileHealthyAndTakesOverWhileQuiet) {
  make(fallback_seams());
  manager->start();
  ASSERT_TRUE(told->wait_for([&] { return told->count_states(ONLINE_WS) > 0; }));
  ASSERT_TRUE(portal->wait_for_ws(device.device_id, 1, 10s));
  // A pass before the session opened may have polled; none while healthy.
  ASSERT_TRUE(test::eventually([&] { return gate->idle.load() > 0 || !told->fallback_waits.empty(); }));
  if (gate->idle.load() == 0) {
    pass();
    release();
  }
  ASSERT_TRUE(test::eventually([&] { return gate->idle.load() > 3; }));
  const std::size_t polls = portal->requests("fallback_command").size();
  const int idle = gate->idle.load();
  ASSERT_TRUE(test::eventually([&] { return gate->idle.load() > idle + 3; }));
  EXPECT_EQ(portal->requests("fallback_command").size(), polls);

  for (int spell = 1; spell <= 2; ++spell) {
    SCOPED_TRACE(spell);
    clock->advance(100);  // no message or pong for 100 s
    const double first = pass();
    EXPECT_EQ(first, 15);
    release();
    pass();
    EXPECT_EQ(told->count_logs(QUIET), static_cast<std::size_t>(spell));
    EXPECT_EQ(last_state(), ONLINE_WS);
    EXPECT_TRUE(manager->fallback_online.is_set());
    // A message makes it healthy again: the loop idles, and the next quiet
    // spell is announced anew.
    portal->ws_send(device.device_id, Json{{"type", "heartbeat_ack"}});
    ASSERT_TRUE(test::eventually([&] { return manager->_websocket_is_healthy(); }));
    const int before = gate->idle.load();
    release();
    ASSERT_TRUE(test::eventually([&] { return gate->idle.load() > before; }));
  }
}

TEST_F(Fallback, VersionRefusalStopsTheManager) {
  portal->add_fault("fallback_command", Fault::http_status(426, {{"ok", false},
                                                                 {"code", "APPLICATION_UPDATE_REQUIRED"},
                                                                 {"updateRequired", true},
                                                                 {"message", "Update required."},
                                                                 {"minimumVersion", "9.0.0"}}));
  start_with_websocket_down();
  ASSERT_TRUE(told->wait_log(std::string("Fallback rejected because v") + APP_VERSION + " is outdated."));
  ASSERT_TRUE(told->wait_for([&] { return !told->updates.empty(); }));
  EXPECT_EQ(told->updates[0]["minimumVersion"], "9.0.0");
  // The stop is set after the block is handed on: read once the loop has ended.
  ASSERT_TRUE(test::eventually([&] { return gate->loop_ended.load(); }));
  EXPECT_TRUE(manager->stop_event.is_set());
  EXPECT_TRUE(told->fallback_waits.empty());  // the loop ended without waiting
  EXPECT_EQ(portal->requests("fallback_command").size(), 1u);
}

TEST_F(Fallback, RefusedAuthorizationIsReportedOnceAndEndsTheLoop) {
  portal->add_fault("fallback_command", Fault::http_status(401, {{"ok", false}, {"message", "Invalid device token."}}));
  start_with_websocket_down();
  ASSERT_TRUE(told->wait_for([&] { return !told->rejections.empty(); }));
  ASSERT_TRUE(test::eventually([&] { return gate->loop_ended.load(); }));
  EXPECT_TRUE(manager->stop_event.is_set());
  EXPECT_TRUE(told->fallback_waits.empty());
  EXPECT_EQ(told->count_logs("Saved device authorization was rejected."), 1u);
}

TEST_F(Fallback, UnpairedEndsTheLoop) {
  start_with_websocket_down();
  pass();
  {
    std::lock_guard lock(config->mutex);
    config->clear_device_authorization();
  }
  const std::size_t polls = portal->requests("fallback_command").size();
  release();
  ASSERT_TRUE(test::eventually([&] { return gate->loop_ended.load(); }));
  EXPECT_EQ(portal->requests("fallback_command").size(), polls);
}

// Commands through the poll, executed once and acknowledged over HTTP, with
// the poll's answer and the acknowledgement lost in between.
TEST_F(Fallback, CommandsThroughThePollSurviveLostAnswers) {
  start_with_websocket_down();
  pass();
  // The simulator hands the command out, but its answer is lost.
  Fault lost = Fault::drop();
  lost.process = true;
  portal->add_fault("fallback_command", lost);
  const std::string id = portal->queue_command(device.device_id, "V2_BACK", {{"requestId", "back-1"}});
  release();
  EXPECT_EQ(pass(), 15);
  EXPECT_EQ(portal->commands().back().deliveries.size(), 1u);
  EXPECT_EQ(told->count_logs("Executing"), 0u);

  // Delivered again, executed, but the acknowledgement gets HTTP 500.
  portal->add_fault("fallback_ack", Fault::http_status(500, {{"ok", false}, {"message", "ack store is down"}}));
  release();
  pass();
  EXPECT_EQ(told->count_logs("Executing V2_BACK command " + id.substr(0, 8) + " via HTTP_FALLBACK."), 1u);
  EXPECT_EQ(told->count_logs("Acknowledgement retry needed: "), 1u);
  EXPECT_FALSE(portal->commands().back().acked);

  // Delivered a third time: answered from the stored record.
  release();
  pass();
  EXPECT_EQ(told->count_logs("Duplicate command " + id.substr(0, 8)), 1u);
  ASSERT_TRUE(portal->commands().back().acked);
  EXPECT_EQ(portal->commands().back().ack["result"], "V2_BACK_ACCEPTED");
  EXPECT_EQ(portal->commands().back().ack["source"], "HTTP_FALLBACK");
  std::lock_guard lock(told->mu);
  EXPECT_EQ(told->v2_actions.size(), 1u);
}

// A command whose handling fails counts as a failed poll.
TEST_F(Fallback, AFailingCommandFailsThePoll) {
  v2_action_handler = [](const std::string&, const Json&) -> OutcomeTriple {
    throw std::runtime_error("journal is not writable");
  };
  start_with_websocket_down();
  pass();
  portal->queue_command(device.device_id, "V2_LEAVE", {{"requestId", "leave-1"}});
  release();
  EXPECT_EQ(pass(), 15);
  EXPECT_EQ(told->count_logs("Fallback connection: journal is not writable"), 1u);
  EXPECT_FALSE(manager->fallback_online.is_set());
  EXPECT_FALSE(portal->commands().back().acked);
}

}  // namespace
}  // namespace orvo
