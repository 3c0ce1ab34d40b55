// Crash durability with a real child process: the child accepts Leaves and
// Backs in a loop and prints each action ID once its acceptance answered ok;
// the test kills it without warning (SIGKILL, on Windows TerminateProcess) at random moments, many times over the same
// journal file, and after every kill a fresh ActionJournal must find every
// printed action and a readable, current timer row. Not one accepted action
// may be lost, and the timer may not fall back behind what was answered.

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "orvo_v2_local/action_journal.h"
#include "orvo_v2_local/action_journal_test_support.h"
#include "orvo_v2_local/durability/child_process.h"

namespace orvo {
namespace {

using Clock_ = std::chrono::steady_clock;

class Child {
 public:
  Child(const std::vector<std::string>& args) : process_(args) {}

  // Reads until the text holds "ready\n" or the time is up.
  bool wait_ready(std::chrono::milliseconds limit) {
    return read_until([&] { return text_.find("ready\n") != std::string::npos; }, limit);
  }

  // Reads until `count` answers came after "ready" or the time is up.
  bool wait_answers(std::size_t count, std::chrono::milliseconds limit) {
    return read_until([&] { return accepted_ids().size() >= count; }, limit);
  }

  // Kills, and reads what the child had written before it died; true when
  // the kill ended it.
  bool kill_and_collect() {
    const bool killed = process_.kill();
    while (process_.read_some(text_, std::chrono::milliseconds(0))) {
    }
    return killed;
  }

  // Complete lines after "ready"; a line cut by the kill is no answer.
  std::vector<std::string> accepted_ids() const {
    std::vector<std::string> ids;
    std::size_t pos = text_.find("ready\n");
    if (pos == std::string::npos) return ids;
    pos += 6;
    for (;;) {
      const std::size_t nl = text_.find('\n', pos);
      if (nl == std::string::npos) break;
      ids.push_back(text_.substr(pos, nl - pos));
      pos = nl + 1;
    }
    return ids;
  }

 private:
  template <typename Done>
  bool read_until(Done done, std::chrono::milliseconds limit) {
    const auto end = Clock_::now() + limit;
    while (!done()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock_::now());
      if (left.count() <= 0) return false;
      if (!process_.read_some(text_, left)) return false;
    }
    return true;
  }

  test::KillableChild process_;
  std::string text_;
};

struct Scenario {
  const char* name;
  const char* mode;
};

class DurabilityTest : public ::testing::TestWithParam<Scenario> {};

TEST_P(DurabilityTest, NoAcceptedActionIsLostToSigkill) {
  const Scenario scenario = GetParam();
  testing::TempDir dir;
  const auto journal_file = dir.path() / "v2_action_journal.db";
  const auto config_file = dir.path() / "config.json";
  std::mt19937 random(std::random_device{}());

  std::set<std::string> all_accepted;
  std::optional<TimerRecord> previous;  // the timer after the last round
  int rounds = 0, killed_before_ready = 0, total_printed = 0;
  const auto budget_end = Clock_::now() + std::chrono::seconds(5);

  while (rounds < 12 || (Clock_::now() < budget_end && rounds < 200)) {
    ++rounds;
    const std::string prefix = "r" + std::to_string(rounds);
    SCOPED_TRACE(prefix);
    // A Leave would be refused while the last one is still counting down, so
    // the child then starts with a Back (it looks at the same timer).
    const long first = previous && is_counting_state(previous->state) ? 1 : 0;

    Child child({DURABILITY_CHILD, scenario.mode, journal_file.string(), config_file.string(), prefix});
    // Every fifth round dies at once, possibly while the journal is opened.
    const bool early = rounds % 5 == 0;
    if (early) {
      std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 8000)(random)));
    } else {
      // The kill lands at a random moment inside one of the first few
      // actions, however slow this disk's syncs are: wait for one to three
      // answers, then for a random part of the time one answer took.
      ASSERT_TRUE(child.wait_ready(std::chrono::seconds(20))) << "the child did not start";
      const auto ready_at = Clock_::now();
      const int answers = std::uniform_int_distribution<int>(1, 3)(random);
      ASSERT_TRUE(child.wait_answers(static_cast<std::size_t>(answers), std::chrono::seconds(20)))
          << "the child gave no answer";
      const auto per_answer =
          std::chrono::duration_cast<std::chrono::microseconds>(Clock_::now() - ready_at).count() / answers;
      std::this_thread::sleep_for(
          std::chrono::microseconds(std::uniform_int_distribution<long long>(0, per_answer)(random)));
    }
    ASSERT_TRUE(child.kill_and_collect()) << "the child ended by itself before it was killed";
    const std::vector<std::string> ids = child.accepted_ids();
    if (ids.empty() && early) ++killed_before_ready;
    total_printed += static_cast<int>(ids.size());

    // The child numbers its actions from `first`: even a Leave, odd a Back.
    for (std::size_t i = 0; i < ids.size(); ++i) {
      ASSERT_EQ(ids[i], prefix + "-" + std::to_string(first + static_cast<long>(i)));
    }

    ActionJournal fresh(journal_file);
    for (std::size_t i = 0; i < ids.size(); ++i) {
      const auto action = fresh.get_action(ids[i]);
      ASSERT_TRUE(action) << "accepted action " << ids[i] << " is lost";
      EXPECT_EQ(action->action_type, (first + static_cast<long>(i)) % 2 == 0 ? "LEAVE" : "BACK");
      EXPECT_TRUE(action->status == ActionStatus::Pending || action->status == ActionStatus::Retry) << action->status;
      all_accepted.insert(ids[i]);
    }

    // The timer row is readable and no older than the last answer: it names
    // the last accepted action or the one the kill interrupted.
    const TimerRecord t = fresh.timer();
    const auto id_of = [&](long n) { return prefix + "-" + std::to_string(n); };
    if (ids.empty()) {
      const bool untouched = previous ? (t.state == previous->state && t.leave_action_id == previous->leave_action_id &&
                                         t.back_action_id == previous->back_action_id)
                                      : t.state == TimerState::Idle;
      const bool first_began = first == 0 ? (t.state == TimerState::PendingCloud && t.leave_action_id == id_of(0))
                                          : (t.state == TimerState::BackPending && t.back_action_id == id_of(1));
      EXPECT_TRUE(untouched || first_began)
          << "timer " << t.state << " " << t.leave_action_id << " " << t.back_action_id;
    } else {
      const long last = first + static_cast<long>(ids.size()) - 1;
      if (last % 2 == 0) {
        const bool leave_only = t.state == TimerState::PendingCloud && t.leave_action_id == id_of(last);
        const bool next_back = t.state == TimerState::BackPending && t.leave_action_id == id_of(last) &&
                               t.back_action_id == id_of(last + 1);
        EXPECT_TRUE(leave_only || next_back) << "after Leave " << id_of(last) << ": timer " << t.state << " "
                                             << t.leave_action_id << " " << t.back_action_id;
      } else {
        const bool back_only = t.state == TimerState::BackPending && t.back_action_id == id_of(last);
        const bool next_leave = t.state == TimerState::PendingCloud && t.leave_action_id == id_of(last + 1);
        EXPECT_TRUE(back_only || next_leave) << "after Back " << id_of(last) << ": timer " << t.state << " "
                                             << t.leave_action_id << " " << t.back_action_id;
      }
    }
    previous = t;
    if (::testing::Test::HasFailure()) break;
  }

  // Every action of every round is still there, and the file is sound.
  SQLite::Database db(journal_file, SQLite::OPEN_READONLY, 10000);
  SQLite::Statement check(db, "PRAGMA integrity_check");
  ASSERT_TRUE(check.executeStep());
  EXPECT_EQ(check.getColumn(0).getString(), "ok");
  std::set<std::string> stored;
  SQLite::Statement all(db, "SELECT action_id FROM local_actions");
  while (all.executeStep()) stored.insert(all.getColumn(0).getString());
  for (const auto& id : all_accepted) EXPECT_TRUE(stored.count(id)) << id << " lost";

  RecordProperty("rounds", rounds);
  RecordProperty("accepted", total_printed);
  std::printf("[ %s ] %d kills, %d accepted actions checked, %d kills before the first answer\n", scenario.name, rounds,
              total_printed, killed_before_ready);
  EXPECT_GE(rounds, 12);
  EXPECT_GT(total_printed, 0) << "no kill came after an accepted action";
}

INSTANTIATE_TEST_SUITE_P(Kill, DurabilityTest,
                         ::testing::Values(Scenario{"controller", "controller"}, Scenario{"journal", "journal"}),
                         [](const ::testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orvo
