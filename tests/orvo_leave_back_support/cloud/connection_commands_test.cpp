// Cloud commands against the portal simulator over loopback: every row of
// the dispatch and result tables, exactly once across deliveries, links and
// restarts, the acknowledgement over the WebSocket or over HTTP with the
// simulator's faults in between, and the local events.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "command_rig.h"
#include "orvo_leave_back_support/app_constants.h"

namespace orvo {
namespace {

using namespace std::chrono_literals;
using sim::Fault;
using test::CommandRig;

constexpr const char* ONLINE = "Online \u00b7 WebSocket";

Json command(const std::string& id, const std::string& name, Json payload = Json::object()) {
  return Json{{"type", "command"}, {"commandId", id}, {"command", name}, {"payload", std::move(payload)}};
}

class Commands : public CommandRig {
 protected:
  void SetUp() override {
    CommandRig::SetUp();
    pair_with_portal();
    // The safety controller's side of a cancellation, by the session asked.
    v2_cancel_handler = [](const std::string& session_id) {
      if (session_id == "sess-active")
        return OutcomeTriple{true, "V2_SAFETY_CANCELLED", "Orvo countdown and automatic shutdown were cancelled."};
      if (session_id == "sess-old")
        return OutcomeTriple{true, "STALE_V2_CANCEL_IGNORED", "Ignored cancellation for an older Leave session."};
      return OutcomeTriple{true, "V2_SAFETY_ALREADY_CLEAR", "No active Orvo countdown was found."};
    };
  }

  // Connected and registered on both sides.
  void go_online() {
    make(seams());
    manager->start();
    ASSERT_TRUE(told->wait_for([&] { return told->count_states(ONLINE) > 0; }));
    ASSERT_TRUE(portal->wait_for_ws(device.device_id, 1, 10s));
  }

  std::vector<sim::AckRecord> acks_of(const std::string& id) {
    std::vector<sim::AckRecord> found;
    for (auto& a : portal->acks())
      if (a.ack.value("commandId", "") == id) found.push_back(a);
    return found;
  }
  bool wait_acks(const std::string& id, std::size_t count) {
    for (int i = 0; i < 1000; ++i) {
      if (acks_of(id).size() >= count) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
};

// The dispatch table, each command over the WebSocket, acknowledged there.
TEST_F(Commands, EveryCommandGetsItsOutcome) {
  struct Row {
    const char* name;
    Json message;
    ShutdownRunResult legacy;  // the answer to "shutdown /a"
    bool ok;
    const char* result;
    std::string text;
    std::vector<std::string> v2;  // the v2 actions run
    bool runs_shutdown;
  };
  const std::string none =
      "No active Orvo countdown was found. No active Windows shutdown timer was found; Back can "
      "continue.";
  Json not_object = command("c-payload", "V2_BACK");
  not_object["payload"] = "a text";
  Json numeric = command("c-num", "x");
  numeric["command"] = 5;
  Json no_name = command("c-noname", "x");
  no_name.erase("command");
  Json snake = command("", "V2_BACK");
  snake["command_id"] = "  c-snake  ";
  const std::vector<Row> rows = {
      {"legacy shutdown is refused",
       command("c-shut", "SHUTDOWN"),
       {},
       false,
       "LEGACY_SHUTDOWN_REJECTED",
       std::string("Orvo Attendance v2 rejected a legacy SHUTDOWN command. Use the Employee Portal at ") + PORTAL_URL +
           ".",
       {},
       false},
      {"leave in lower case",
       command("c-leave", "v2_leave", {{"requestId", "r1"}}),
       {},
       true,
       "V2_LEAVE_ACCEPTED",
       "Leave saved.",
       {"LEAVE"},
       false},
      {"back in mixed case",
       command("c-back", "V2_Back"),
       {},
       true,
       "V2_BACK_ACCEPTED",
       "Back saved.",
       {"BACK"},
       false},
      {"payload that is no object", not_object, {}, true, "V2_BACK_ACCEPTED", "Back saved.", {"BACK"}, false},
      {"command_id when commandId is empty", snake, {}, true, "V2_BACK_ACCEPTED", "Back saved.", {"BACK"}, false},
      {"cancel with nothing anywhere",
       command("c-cancel0", "CANCEL"),
       ShutdownRunResult{1116, "", ""},
       true,
       "NO_ACTIVE_TIMER",
       none,
       {},
       true},
      {"cancel of the active Leave, no Windows timer",
       command("c-cancel1", "CANCEL", {{"sessionId", "sess-active"}}),
       ShutdownRunResult{1116, "", ""},
       true,
       "V2_SAFETY_CANCELLED",
       "Orvo countdown and automatic shutdown were cancelled. No active Windows shutdown timer was found; Back can "
       "continue.",
       {},
       true},
      {"cancel whose Windows abort fails",
       command("c-cancel2", "CANCEL", {{"sessionId", "sess-active"}}),
       ShutdownRunResult{5, "Access is denied.", ""},
       false,
       "V2_SAFETY_CANCELLED",
       "Orvo countdown and automatic shutdown were cancelled. Access is denied.",
       {},
       true},
      {"cancel with an aborted Windows timer",
       command("c-cancel3", "CANCEL"),
       ShutdownRunResult{0, "", ""},
       true,
       "SHUTDOWN_CANCELLED",
       "No active Orvo countdown was found. Windows shutdown timer cancelled.",
       {},
       true},
      {"cancel of an older session",
       command("c-cancel4", "CANCEL", {{"sessionId", "sess-old"}}),
       ShutdownRunResult{1116, "", ""},
       true,
       "STALE_V2_CANCEL_IGNORED",
       "Ignored cancellation for an older Leave session. No active Windows shutdown timer was found; Back can "
       "continue.",
       {},
       true},
      {"unknown command",
       command("c-unknown", "reboot"),
       {},
       false,
       "UNSUPPORTED",
       "Unsupported command: REBOOT",
       {},
       false},
      {"command that is a number", numeric, {}, false, "UNSUPPORTED", "Unsupported command: 5", {}, false},
      {"no command name", no_name, {}, false, "UNSUPPORTED", "Unsupported command: ", {}, false},
  };
  go_online();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string id = row.message.value("commandId", "").empty() ? "c-snake" : row.message.value("commandId", "");
    shutdown.clear();
    shutdown.script = [legacy = row.legacy](const test::FakeShutdown::Args&) { return legacy; };
    told->record([&] { told->v2_actions.clear(); });
    portal->ws_send(device.device_id, row.message);
    ASSERT_TRUE(wait_acks(id, 1));
    const auto acks = acks_of(id);
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].via, "WEBSOCKET");
    const Json& ack = acks[0].ack;
    EXPECT_EQ(ack["ok"], row.ok);
    EXPECT_EQ(ack["result"], row.result);
    EXPECT_EQ(ack["message"], row.text);
    EXPECT_EQ(ack["source"], "WEBSOCKET");
    std::vector<std::string> ran;
    {
      std::lock_guard lock(told->mu);
      for (const auto& [action, payload] : told->v2_actions) {
        ran.push_back(action);
        EXPECT_TRUE(payload.is_object());
      }
    }
    EXPECT_EQ(ran, row.v2);
    EXPECT_EQ(shutdown.summary(), row.runs_shutdown ? std::vector<std::string>{"/a"} : std::vector<std::string>{});
    EXPECT_EQ(reloaded()->recent_commands[id], ack);
  }
  // The record's fields, in order, with the metadata.
  const Json ack = acks_of("c-leave")[0].ack;
  std::vector<std::string> keys;
  for (const auto& [key, value] : ack.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "commandId", "ok", "result", "message", "executedAt", "source",
                                            "deviceId", "email", "deviceName", "computerName", "appVersion",
                                            "helperVersion"}));
  EXPECT_EQ(ack["deviceId"], device.device_id);
  EXPECT_EQ(told->count_logs("Executing V2_LEAVE command c-leave via WEBSOCKET."), 1u);
  EXPECT_EQ(told->count_logs("Acknowledgement sent for command c-leave over WebSocket."), 1u);
}

TEST_F(Commands, ExpiryIsCheckedBeforeExecution) {
  go_online();
  struct Row {
    const char* name;
    Json expires;
    bool runs;
  };
  // The manual clock stands at 2026-05-28T20:26:40Z.
  const std::vector<Row> rows = {
      {"in the past", "2026-05-28T20:26:39Z", false},
      {"exactly now", "2026-05-28T20:26:40Z", false},
      {"with an offset, in the past", "2026-05-29T03:26:00+07:00", false},
      {"in the future", "2026-05-28T20:27:00Z", true},
      {"not an instant", "soon", true},
      {"empty", "", true},
      {"a number", 12, true},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string id = "c-exp-" + std::to_string(n++);
    Json message = command(id, "V2_BACK");
    message["expiresAt"] = row.expires;
    const std::size_t executed = told->count_logs("Executing");
    portal->ws_send(device.device_id, message);
    ASSERT_TRUE(wait_acks(id, 1));
    const Json ack = acks_of(id)[0].ack;
    EXPECT_EQ(told->count_logs("Executing"), executed + (row.runs ? 1 : 0));
    if (!row.runs) {
      EXPECT_EQ(ack["ok"], false);
      EXPECT_EQ(ack["result"], "EXPIRED");
      EXPECT_EQ(ack["message"], "Command expired before execution.");
      // Settled all the same: a repeat gets the same record.
      portal->ws_send(device.device_id, message);
      ASSERT_TRUE(wait_acks(id, 2));
      EXPECT_EQ(acks_of(id)[1].ack, ack);
    } else {
      EXPECT_EQ(ack["result"], "V2_BACK_ACCEPTED");
    }
  }
}

TEST_F(Commands, RepeatedDeliveriesGetTheStoredRecord) {
  go_online();
  const Json message = command("c-twice", "V2_LEAVE", {{"requestId", "r-twice"}});
  portal->ws_send(device.device_id, message);
  portal->ws_send(device.device_id, message);
  ASSERT_TRUE(wait_acks("c-twice", 2));
  ASSERT_TRUE(told->wait_log("Duplicate command c-twice received; re-sending stored acknowledgement."));
  const auto acks = acks_of("c-twice");
  EXPECT_EQ(acks[0].ack, acks[1].ack);  // executedAt and source as stored
  std::lock_guard lock(told->mu);
  EXPECT_EQ(told->v2_actions.size(), 1u);
}

// The same command on both links at once: the WebSocket's command thread
// and the fallback thread (its handling of a polled command) race for it.
TEST_F(Commands, BothLinksAtOnceExecuteOnce) {
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  v2_action_handler = [&](const std::string& action, const Json&) {
    most = std::max(most.load(), inside.fetch_add(1) + 1);
    std::this_thread::sleep_for(5ms);
    inside.fetch_sub(1);
    return OutcomeTriple{true, "V2_" + action + "_ACCEPTED", "saved"};
  };
  go_online();
  for (int i = 0; i < 10; ++i) {
    const std::string id = "c-both-" + std::to_string(i);
    const Json message = command(id, "V2_BACK");
    Json polled = message;
    polled.erase("type");
    std::thread fallback([&] { manager->_handle_command(polled, "HTTP_FALLBACK"); });
    portal->ws_send(device.device_id, message);
    fallback.join();
    ASSERT_TRUE(wait_acks(id, 2));
    const auto acks = acks_of(id);
    EXPECT_EQ(acks[0].ack, acks[1].ack);
  }
  std::lock_guard lock(told->mu);
  EXPECT_EQ(told->v2_actions.size(), 10u);
  EXPECT_EQ(most.load(), 1);
}

TEST_F(Commands, RestartAnswersFromTheStoredRecord) {
  make(seams());
  const Json message = command("c-restart", "V2_LEAVE", {{"requestId", "r-restart"}});
  manager->_handle_command(message, "WEBSOCKET");
  ASSERT_TRUE(wait_acks("c-restart", 1));
  manager.reset();

  // A new process: the configuration from disk, a new manager.
  config = reloaded();
  make(seams());
  manager->_handle_command(message, "HTTP_FALLBACK");
  ASSERT_TRUE(wait_acks("c-restart", 2));
  const auto acks = acks_of("c-restart");
  EXPECT_EQ(acks[1].ack["source"], "WEBSOCKET");  // as stored
  EXPECT_EQ(acks[1].ack["executedAt"], acks[0].ack["executedAt"]);
  EXPECT_EQ(acks[1].ack["result"], "V2_LEAVE_ACCEPTED");
  std::lock_guard lock(told->mu);
  EXPECT_EQ(told->v2_actions.size(), 1u);
}

TEST_F(Commands, PruningKeepsTheLastHundred) {
  make(seams());
  for (int i = 0; i < 105; ++i) manager->_handle_command(command("c-p" + std::to_string(i), "UNKNOWN"), "WEBSOCKET");
  const auto stored = reloaded();
  EXPECT_EQ(stored->recent_commands.size(), RECENT_COMMAND_LIMIT);
  EXPECT_TRUE(stored->recent_commands.contains("c-p104"));
  EXPECT_TRUE(stored->recent_commands.contains("c-p5"));
  EXPECT_FALSE(stored->recent_commands.contains("c-p4"));
  // One pushed out runs again; a kept one does not.
  const std::size_t executed = told->count_logs("Executing");
  manager->_handle_command(command("c-p4", "UNKNOWN"), "WEBSOCKET");
  manager->_handle_command(command("c-p50", "UNKNOWN"), "WEBSOCKET");
  EXPECT_EQ(told->count_logs("Executing"), executed + 1);
}

TEST_F(Commands, BadCommandsChangeNothing) {
  record_timer("sess-1", 1'780'000'900.0);
  make(seams());
  const std::size_t before = portal->acks().size();
  // No ID at all, an ID of blanks, an ID that is an object, a message that is no object.
  Json object_id = command("x", "CANCEL");
  object_id["commandId"] = Json{{"a", 1}};
  for (const Json& message : {Json{{"command", "CANCEL"}}, command("   ", "CANCEL"), object_id, Json("CANCEL")}) {
    manager->_handle_command(message, "WEBSOCKET");
  }
  EXPECT_EQ(told->count_logs("Ignored command without command ID."), 4u);
  // An ID far longer than any the service gives would bloat config.json.
  manager->_handle_command(command(std::string(100'000, 'x'), "CANCEL"), "WEBSOCKET");
  EXPECT_EQ(told->count_logs("Ignored command with an over-long command ID xxxxxxxx."), 1u);
  // A huge payload runs like any other and is not stored.
  Json huge = command("c-huge", "V2_BACK", {{"note", std::string(900'000, 'n')}});
  manager->_handle_command(huge, "WEBSOCKET");
  EXPECT_LT(std::filesystem::file_size(config->config_path()), 10'000u);
  // An ID seen before with another body: the stored answer.
  manager->_handle_command(command("c-huge", "CANCEL", {{"sessionId", "sess-1"}}), "WEBSOCKET");
  EXPECT_EQ(portal->acks().size(), before + 2);
  EXPECT_EQ(acks_of("c-huge")[1].ack["result"], "V2_BACK_ACCEPTED");
  EXPECT_TRUE(shutdown.runs().empty());
  const auto stored = reloaded();
  EXPECT_EQ(stored->shutdown_session_id, "sess-1");
  EXPECT_EQ(stored->shutdown_deadline_epoch, 1'780'000'900.0);
  EXPECT_EQ(stored->recent_commands.size(), 1u);
}

TEST_F(Commands, AFailingHandlerOrSaveSendsNoAcknowledgement) {
  v2_action_handler = [](const std::string&, const Json&) -> OutcomeTriple {
    throw std::runtime_error("journal is not writable");
  };
  make(seams());
  EXPECT_THROW(manager->_handle_command(command("c-throw", "V2_LEAVE"), "WEBSOCKET"), std::runtime_error);
  EXPECT_TRUE(acks_of("c-throw").empty());
  EXPECT_FALSE(reloaded()->recent_commands.contains("c-throw"));

  // The save fails: kept in memory, so the next delivery of this run is a duplicate.
  config = std::make_shared<AppConfig>(folder / "gone" / "config.json");
  {
    std::lock_guard lock(config->mutex);
    config->device_id = device.device_id;
    config->encrypted_device_token = "DEV:" + base64_encode(device.token);
    config->fallback_ack_url = portal->fallback_ack_url();
  }
  v2_action_handler = [](const std::string&, const Json&) { return OutcomeTriple{true, "V2_BACK_ACCEPTED", "ok"}; };
  make(seams());
  EXPECT_ANY_THROW(manager->_handle_command(command("c-nosave", "V2_BACK"), "WEBSOCKET"));
  EXPECT_TRUE(acks_of("c-nosave").empty());
  manager->_handle_command(command("c-nosave", "V2_BACK"), "WEBSOCKET");
  EXPECT_EQ(told->count_logs("Duplicate command c-nosave"), 1u);
  ASSERT_EQ(acks_of("c-nosave").size(), 1u);
  std::lock_guard lock(told->mu);
  EXPECT_EQ(told->v2_actions.size(), 2u);  // the throwing one and the one whose save failed
}

// With the WebSocket down the acknowledgement goes to fallback_ack_url with
// the current metadata; the simulator's faults in between.
TEST_F(Commands, AcknowledgementOverHttpAndItsFaults) {
  make(seams());
  manager->_handle_command(command("c-http", "V2_BACK"), "HTTP_FALLBACK");
  ASSERT_EQ(acks_of("c-http").size(), 1u);
  const auto first = acks_of("c-http")[0];
  EXPECT_EQ(first.via, "HTTP_FALLBACK");
  EXPECT_EQ(first.ack["computerName"], "TEST-PC");
  const auto request = portal->requests("fallback_ack").back();
  EXPECT_EQ(request.header("Authorization"), "Device " + device.device_id + "." + device.token);
  EXPECT_EQ(told->count_logs("Acknowledgement sent for command c-http over HTTP fallback."), 1u);

  struct Row {
    const char* name;
    Fault fault;
    bool cloud_has_it;  // the simulator recorded it before the answer went wrong
  };
  const std::vector<Row> rows = {
      {"HTTP 500", Fault::http_status(500, {{"ok", false}, {"message", "ack store is down"}}), false},
      {"dropped connection", Fault::drop(), false},
      {"answer lost after the cloud recorded it",
       [] {
         Fault f = Fault::drop();
         f.process = true;
         return f;
       }(),
       true},
      {"ok false", Fault::json_answer({{"ok", false}, {"message", "not now"}}), false},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string id = "c-fault-" + std::to_string(n++);
    portal->add_fault("fallback_ack", row.fault);
    const std::size_t retries = told->count_logs("Acknowledgement retry needed: ");
    manager->_handle_command(command(id, "V2_BACK"), "WEBSOCKET");
    EXPECT_EQ(told->count_logs("Acknowledgement retry needed: "), retries + 1);
    EXPECT_EQ(acks_of(id).size(), row.cloud_has_it ? 1u : 0u);
    // Nothing is retried on its own; the next delivery gets the stored record.
    manager->_handle_command(command(id, "V2_BACK"), "WEBSOCKET");
    ASSERT_EQ(acks_of(id).size(), row.cloud_has_it ? 2u : 1u);
    EXPECT_EQ(acks_of(id).back().ack["result"], "V2_BACK_ACCEPTED");
  }
  std::lock_guard lock(told->mu);
  EXPECT_EQ(told->v2_actions.size(), 1u + rows.size());
}

// The WebSocket drops while the command runs: its acknowledgement goes
// over HTTP, and the redelivery on the next session is answered from the store.
TEST_F(Commands, ConnectionDroppedDuringTheCommand) {
  std::atomic<bool> drop{true};
  v2_action_handler = [&](const std::string& action, const Json&) {
    if (drop.exchange(false)) {
      portal->ws_drop(device.device_id);
      test::eventually([&] { return !manager->ws_connected.is_set(); });
    }
    return OutcomeTriple{true, "V2_" + action + "_ACCEPTED", "saved"};
  };
  go_online();
  const std::string id = portal->queue_command(device.device_id, "V2_BACK", {{"requestId", "back-drop"}});
  ASSERT_TRUE(wait_acks(id, 1));
  EXPECT_EQ(acks_of(id)[0].via, "HTTP_FALLBACK");
  EXPECT_EQ(acks_of(id)[0].ack["source"], "WEBSOCKET");
  // Delivered again on the next session (the fallback poll may have asked
  // for it meanwhile as well): answered from the store, over the WebSocket.
  ASSERT_TRUE(test::eventually([&] { return manager->ws_connected.is_set(); }));
  ASSERT_TRUE(portal->wait_for_ws(device.device_id, 1, 10s));
  portal->ws_send(device.device_id, command(id, "V2_BACK", {{"requestId", "back-drop"}}));
  ASSERT_TRUE(test::eventually([&] {
    for (const auto& a : acks_of(id))
      if (a.via == "WEBSOCKET") return true;
    return false;
  }));
  for (const auto& a : acks_of(id)) EXPECT_EQ(a.ack, acks_of(id)[0].ack);
  std::lock_guard lock(told->mu);
  EXPECT_EQ(told->v2_actions.size(), 1u);
}

TEST_F(Commands, AcknowledgementRefusedForTheVersionStopsTheManager) {
  make(seams());
  portal->add_fault("fallback_ack", Fault::http_status(426, {{"ok", false},
                                                             {"code", "APPLICATION_UPDATE_REQUIRED"},
                                                             {"updateRequired", true},
                                                             {"message", "Update required."},
                                                             {"minimumVersion", "9.0.0"}}));
  manager->_handle_command(command("c-old", "V2_BACK"), "WEBSOCKET");
  EXPECT_TRUE(manager->stop_event.is_set());
  std::lock_guard lock(told->mu);
  ASSERT_EQ(told->updates.size(), 1u);
  EXPECT_EQ(told->updates[0]["minimumVersion"], "9.0.0");
  EXPECT_EQ(told->count_logs("Acknowledgement retry needed"), 0u);
}

TEST_F(Commands, LocalEventsOverEitherLink) {
  make(seams());
  manager->_report_local_event("MANUAL_SHUTDOWN_STARTED", "MANUAL_TIMER", "SHUTDOWN_STARTED", "started");
  ASSERT_EQ(portal->local_events().size(), 1u);
  const auto over_http = portal->local_events()[0];
  EXPECT_EQ(over_http.via, "HTTP");
  std::vector<std::string> keys;
  for (const auto& [key, value] : over_http.event.items()) keys.push_back(key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"type", "eventType", "sessionId", "result", "message", "occurredAt", "deviceId",
                                      "email", "deviceName", "computerName", "appVersion", "helperVersion"}));
  EXPECT_EQ(told->count_logs("Local event MANUAL_SHUTDOWN_STARTED recorded over HTTP."), 1u);

  portal->add_fault("local_event", Fault::http_status(500, {{"ok", false}, {"message", "events are down"}}));
  manager->_report_local_event("MANUAL_SHUTDOWN_CANCELLED", "MANUAL_TIMER", "SHUTDOWN_CANCELLED", "cancelled");
  EXPECT_EQ(told->count_logs("Local event could not be recorded: "), 1u);
  EXPECT_EQ(portal->local_events().size(), 1u);
  manager.reset();

  go_online();
  manager->_report_local_event("MANUAL_SHUTDOWN_CANCELLED", "MANUAL_TIMER", "SHUTDOWN_CANCELLED", "cancelled");
  ASSERT_TRUE(told->wait_log("Local event MANUAL_SHUTDOWN_CANCELLED sent over WebSocket."));
  for (int i = 0; i < 500 && portal->local_events().size() < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(portal->local_events().size(), 2u);
  EXPECT_EQ(portal->local_events()[1].via, "WEBSOCKET");
}

}  // namespace
}  // namespace orvo
