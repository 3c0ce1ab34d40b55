// Cloud commands survive SIGKILL at any moment between a command's arrival,
// its execution, the storing of its acknowledgement and its sending: a child
// (command_kill_child) takes Leave and Back commands through the real command
// handling and safety controller and is killed at random moments, many times
// over the same journal and config.json; the simulator plays the cloud,
// delivering again what it has no acknowledgement for. After every kill no
// executed action is lost, no acknowledgement is stored for a command that
// did not run, and no command that had a stored acknowledgement runs again.
// The window in which a command has run but its acknowledgement is not yet
// stored is measured, and how often a kill lands in it; the journal's
// action-ID check answers the repeat then.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "orvo_leave_back_support/config/app_config.h"
#include "orvo_v2_local/action_journal.h"
#include "platform/child_process.h"
#include "portal_sim.h"

namespace orvo {
namespace {

using SteadyClock = std::chrono::steady_clock;

struct Said {
  std::vector<long> arrived;
  std::map<long, long long> arrive_at, exec_at, sent_at, done_at;
  std::vector<long> exec_order;  // every execution, repeats included
  std::set<long> accepted;       // executions the safety controller accepted
};

Said parse(const std::vector<std::string>& lines) {
  Said said;
  for (const auto& line : lines) {
    std::istringstream in(line);
    std::string word;
    long n = -1;
    long long at = 0;
    std::string outcome;
    in >> word >> n;
    if (!in) continue;  // a line cut by the kill
    if (word == "arrive") said.arrived.push_back(n);
    in >> at;
    if (!in) continue;
    if (word == "arrive") said.arrive_at[n] = at;
    if (word == "exec") {
      in >> outcome;
      if (outcome.empty()) continue;
      said.exec_at[n] = at;
      said.exec_order.push_back(n);
      if (outcome == "ok") said.accepted.insert(n);
    }
    if (word == "sent") said.sent_at[n] = at;
    if (word == "done") said.done_at[n] = at;
  }
  return said;
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

TEST(CommandKill, NoCommandRunsTwiceAndNoActionIsLost) {
  sim::PortalSimulator portal;
  portal.start();
  const sim::DeviceInfo device = portal.add_device(sim::DeviceSpec{"dev-kill", "token-k", "k@example.test", "K", 900});
  std::random_device seed_source;
  const unsigned seed = seed_source();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  const auto folder = std::filesystem::temp_directory_path() / ("orvo-command-kill-" + std::to_string(seed));
  std::filesystem::create_directories(folder);
  const auto journal_file = folder / "v2_action_journal.db";
  const auto config_file = folder / "config.json";

  long next = 0;
  std::set<long> executed;  // every command whose action the journal holds
  int kills = 0, window_hits = 0;
  std::vector<double> windows_ms, cycles_ms, executions_ms, sends_ms;
  const auto budget_end = SteadyClock::now() + std::chrono::seconds(8);
  const std::string child_program = test::helper_program("command_kill_child");

  while (kills < 30 || (SteadyClock::now() < budget_end && kills < 150)) {
    // What the cloud delivers again: every command handed out and not acknowledged.
    std::set<long> unacked;
    for (long n = 0; n < next; ++n) unacked.insert(n);
    for (const auto& ack : portal.acks()) {
      const std::string id = ack.ack.value("commandId", "");
      if (id.size() > 2) unacked.erase(std::stol(id.substr(2)));
    }
    std::set<long> stored_before;
    {
      const auto config = AppConfig::load(config_file);
      for (const auto& [id, record] : config->recent_commands.items()) stored_before.insert(std::stol(id.substr(2)));
    }

    test::ScriptedChild child(child_program);
    child.send("setup " + journal_file.string() + " " + config_file.string() + " " + portal.origin() + " " +
               device.device_id + " " + device.token);
    for (const long n : unacked) child.send("redeliver " + std::to_string(n));
    child.send("run " + std::to_string(next));
    std::vector<std::string> lines;
    const auto ready = child.reply(20000);
    ASSERT_EQ(ready.value_or(""), "ready");
    const auto ready_at = SteadyClock::now();
    // A kill at a random moment inside one of the first few deliveries,
    // however fast this disk's syncs are.
    const int answers = std::uniform_int_distribution<int>(1, 3)(random);
    for (int done = 0; done < answers;) {
      const auto line = child.reply(20000);
      ASSERT_TRUE(line) << "the child stopped answering";
      lines.push_back(*line);
      if (line->rfind("done ", 0) == 0) ++done;
    }
    const auto per_answer =
        std::chrono::duration_cast<std::chrono::microseconds>(SteadyClock::now() - ready_at).count() / answers;
    std::this_thread::sleep_for(
        std::chrono::microseconds(std::uniform_int_distribution<long long>(0, per_answer)(random)));
    child.kill();
    ++kills;
    while (const auto line = child.reply(200)) lines.push_back(*line);
    const Said said = parse(lines);

    // The state a restart finds.
    const auto config = AppConfig::load(config_file);
    ASSERT_TRUE(config->recent_commands.is_object());
    std::set<long> stored;
    std::set<long> stored_ok;
    for (const auto& [id, record] : config->recent_commands.items()) {
      stored.insert(std::stol(id.substr(2)));
      if (record.value("ok", false)) stored_ok.insert(std::stol(id.substr(2)));
    }
    ActionJournal journal(journal_file);
    long highest = next - 1;
    for (const long n : said.arrived) highest = std::max(highest, n);
    for (long n = 0; n <= highest; ++n) {
      if (journal.get_action("a-" + std::to_string(n))) executed.insert(n);
    }
    for (const long n : said.accepted) {
      EXPECT_TRUE(executed.count(n)) << "accepted action a-" << n << " is lost";
    }
    for (const long n : stored_ok) {
      EXPECT_TRUE(executed.count(n)) << "acceptance stored for c-" << n << ", whose action is not journalled";
    }
    // No command with a stored acknowledgement ran again, and none ran twice in one run.
    std::set<long> ran;
    for (const long n : said.exec_order) {
      EXPECT_FALSE(stored_before.count(n)) << "c-" << n << " ran again although its acknowledgement was stored";
      EXPECT_TRUE(ran.insert(n).second) << "c-" << n << " ran twice in one run";
    }
    for (const long n : stored) {
      EXPECT_TRUE(said.exec_at.count(n) || stored_before.count(n) || executed.count(n))
          << "acknowledgement stored for c-" << n << ", which never ran";
    }
    for (const long n : said.arrived) next = std::max(next, n + 1);
    // The kill landed in the accepted window when the command in flight has
    // run (it said so, or its action is in the journal) and its
    // acknowledgement is not stored; the next run executes it again and the
    // journal recognises its action.
    if (!said.arrived.empty()) {
      const long last = said.arrived.back();
      if ((said.exec_at.count(last) || executed.count(last)) && !stored.count(last)) ++window_hits;
    }
    for (const auto& [n, at] : said.exec_at) {
      if (said.sent_at.count(n)) windows_ms.push_back((said.sent_at.at(n) - at) / 1000.0);
      if (said.arrive_at.count(n)) executions_ms.push_back((at - said.arrive_at.at(n)) / 1000.0);
      if (said.sent_at.count(n) && said.done_at.count(n))
        sends_ms.push_back((said.done_at.at(n) - said.sent_at.at(n)) / 1000.0);
    }
    long previous_done = -1;
    long long previous_at = 0;
    for (const auto& [n, at] : said.done_at) {
      if (previous_done >= 0 && n == previous_done + 1) cycles_ms.push_back((at - previous_at) / 1000.0);
      previous_done = n;
      previous_at = at;
    }
  }

  // A last run that is not killed settles everything the cloud still lacks.
  {
    std::set<long> unacked;
    for (long n = 0; n < next; ++n) unacked.insert(n);
    for (const auto& ack : portal.acks()) unacked.erase(std::stol(ack.ack.value("commandId", "c--1").substr(2)));
    test::ScriptedChild child(child_program);
    child.send("setup " + journal_file.string() + " " + config_file.string() + " " + portal.origin() + " " +
               device.device_id + " " + device.token);
    for (const long n : unacked) child.send("redeliver " + std::to_string(n));
    child.send("run " + std::to_string(next));
    std::size_t done = 0;
    while (done < unacked.size() + 1) {
      const auto line = child.reply(20000);
      ASSERT_TRUE(line);
      if (line->rfind("done ", 0) == 0) ++done;
    }
    child.kill();
  }
  std::map<std::string, int> acks_per_command;
  for (const auto& ack : portal.acks()) ++acks_per_command[ack.ack.value("commandId", "")];
  for (long n = 0; n < next; ++n) EXPECT_GE(acks_per_command["c-" + std::to_string(n)], 1) << "c-" << n;
  // Every repeat of a command got the same record as its first acknowledgement.
  std::map<std::string, Json> first_ack;
  for (const auto& ack : portal.acks()) {
    const std::string id = ack.ack.value("commandId", "");
    if (!first_ack.count(id)) first_ack[id] = ack.ack;
    EXPECT_EQ(ack.ack.value("executedAt", ""), first_ack[id].value("executedAt", "")) << id;
  }
  // Every acknowledged acceptance has its action in the journal.
  ActionJournal journal(journal_file);
  for (const auto& [id, ack] : first_ack) {
    if (ack.value("ok", false)) {
      EXPECT_TRUE(journal.get_action("a-" + id.substr(2))) << id;
    }
  }

  std::printf(
      "[ measured ] %d kills, %d in the accepted window (%.1f%%); medians: execution %.2f ms, "
      "handler's return to the stored acknowledgement %.2f ms, sending %.2f ms, a whole command %.2f ms "
      "(%ld commands)\n",
      kills, window_hits, 100.0 * window_hits / kills, median(executions_ms), median(windows_ms), median(sends_ms),
      median(cycles_ms), next);
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}

}  // namespace
}  // namespace orvo
