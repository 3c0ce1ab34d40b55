// Many threads accepting cloud Leaves and Backs at once through one safety
// controller, with its real safety thread running and a UI-like reader
// polling the timer record. The action lock must never let two Leaves pass
// the conflict check, and the journal must read as one serial history.

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "orvo_leave_back_support/config/app_config.h"
#include "orvo_v2_local/action_journal_test_support.h"
#include "orvo_v2_local/iso_time.h"
#include "orvo_v2_local/v2_local_controller.h"
#include "support/silent_overlay.h"
#include "support/start_line.h"

namespace orvo {
namespace {

const std::set<std::string> kStates = {"IDLE", "PENDING_CLOUD", "ACTIVE", "BACK_PENDING", "CANCELLED", "CLOSED"};

class SafetyConcurrencyTest : public ::testing::Test {
 protected:
  SafetyConcurrencyTest() {
    config_ = std::make_shared<AppConfig>(dir_.path() / "config.json");
    config_->email = "ana@example.com";
    config_->device_id = "device-1";
    config_->encrypted_device_token = "not-a-real-token";
    config_->ws_url = "wss://portal.invalid/ws";
    controller_ = std::make_unique<V2LocalController>(
        [](std::function<void()>) {}, journal_file(), config_, "2.1.5", "https://portal.invalid",
        // The safety thread is detached and may log after the fixture is
        // gone: the callback must not reach into it.
        [](const std::string&) {},
        [](const std::string&, const std::string&, const std::optional<Json>&, const HttpHeaders&, double) -> Json {
          throw std::runtime_error("offline");
        },
        [](const std::vector<std::string>&) { return ShutdownRunResult{}; }, [](bool, long long) {},
        std::make_shared<orvo::test::SilentOverlay>());
  }
  ~SafetyConcurrencyTest() override { controller_.reset(); }

  std::filesystem::path journal_file() const { return dir_.path() / "v2_action_journal.db"; }

  static Json leave_payload(const std::string& id) {
    return Json{{"requestId", id}, {"reasonId", "lunch"}, {"capturedAt", utc_iso()}, {"shutdownSeconds", 7200}};
  }
  static Json back_payload(const std::string& id) { return Json{{"requestId", id}, {"capturedAt", utc_iso()}}; }

  struct Row {
    std::string id;
    std::string type;
    std::string leave_action_id;
  };
  // The timer row's state as the file holds it.
  std::string state_column() const {
    SQLite::Database db(journal_file(), SQLite::OPEN_READONLY, 10000);  // the safety thread still writes
    SQLite::Statement q(db, "SELECT state FROM local_timer");
    return q.executeStep() ? q.getColumn(0).getString() : std::string();
  }

  // Every action in the order it was inserted.
  std::vector<Row> rows() const {
    SQLite::Database db(journal_file(), SQLite::OPEN_READONLY, 10000);  // the safety thread still writes
    SQLite::Statement q(db, "SELECT action_id, action_type, leave_action_id FROM local_actions ORDER BY rowid");
    std::vector<Row> out;
    while (q.executeStep()) {
      out.push_back({q.getColumn(0).getString(), q.getColumn(1).getString(), q.getColumn(2).getString()});
    }
    return out;
  }

  std::string integrity() const {
    SQLite::Database db(journal_file(), SQLite::OPEN_READONLY, 10000);  // the safety thread still writes
    SQLite::Statement q(db, "PRAGMA integrity_check");
    q.executeStep();
    return q.getColumn(0).getString();
  }

  testing::TempDir dir_;
  std::shared_ptr<AppConfig> config_;
  std::unique_ptr<V2LocalController> controller_;
};

// Rounds of simultaneous Leaves on a timer that admits one: exactly one wins.
TEST_F(SafetyConcurrencyTest, RacingLeavesAdmitExactlyOne) {
  constexpr int kRounds = 15;
  constexpr int kThreads = 12;
  V2LocalController& c = *controller_;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    test::StartLine go(kThreads);
    std::atomic<int> accepted{0};
    std::mutex mutex;
    std::string winner;
    std::vector<std::string> refusals;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        const std::string id = "leave-" + std::to_string(round) + "-" + std::to_string(t);
        go.arrive_and_wait();
        const OutcomeTriple outcome = c.accept_cloud_command("LEAVE", leave_payload(id));
        std::lock_guard lock(mutex);
        if (outcome.ok) {
          ++accepted;
          winner = id;
        } else {
          refusals.push_back(outcome.code + " " + outcome.message);
        }
      });
    }
    for (auto& t : threads) t.join();
    ASSERT_EQ(accepted.load(), 1);
    for (const auto& r : refusals) {
      EXPECT_EQ(r, "V2_LEAVE_REJECTED A Leave countdown is already active. Press Back before starting another Leave.");
    }
    const TimerRecord t = c.store.timer();
    EXPECT_EQ(t.state, TimerState::PendingCloud);
    EXPECT_EQ(t.leave_action_id, winner);
    EXPECT_EQ(t.generation, round + 1);
    // A refused Leave writes nothing: one new row per round, the winner's.
    const auto all = rows();
    ASSERT_EQ(all.size(), static_cast<std::size_t>(2 * round + 1));
    EXPECT_EQ(all.back().id, winner);

    ASSERT_TRUE(c.accept_cloud_command("BACK", back_payload("back-" + std::to_string(round))).ok);
    EXPECT_EQ(c.store.timer().state, TimerState::BackPending);
  }
  EXPECT_EQ(integrity(), "ok");
}

// Leaves and Backs from many threads in any order, with the safety thread
// and a reader at work: the journal is one serial history in which no Leave
// follows another without a Back between them.
TEST_F(SafetyConcurrencyTest, MixedLeavesAndBacksKeepTheJournalSerial) {
  constexpr int kThreads = 16;
  constexpr int kPerThread = 8;
  V2LocalController& c = *controller_;
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::atomic<int> bad_reads{0};
  std::thread reader([&] {
    while (!done) {
      (void)c.store.timer();
      // The column itself: a record reads any text it does not know as IDLE.
      if (!kStates.count(state_column())) ++bad_reads;
      (void)c.has_active_safety_state();
      ++reads;
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
  });

  test::StartLine go(kThreads);
  std::atomic<int> leaves_ok{0}, leaves_refused{0}, backs_ok{0}, other{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 random(static_cast<unsigned>(t) * 7919u + 1u);
      go.arrive_and_wait();
      for (int i = 0; i < kPerThread; ++i) {
        const std::string suffix = std::to_string(t) + "-" + std::to_string(i);
        if (random() % 5 < 3) {
          const OutcomeTriple o = c.accept_cloud_command("LEAVE", leave_payload("leave-" + suffix));
          if (o.ok) {
            ++leaves_ok;
          } else if (o.code == "V2_LEAVE_REJECTED") {
            ++leaves_refused;
          } else {
            ++other;
          }
        } else {
          const OutcomeTriple o = c.accept_cloud_command("BACK", back_payload("back-" + suffix));
          (o.ok ? backs_ok : other)++;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  done = true;
  reader.join();

  EXPECT_EQ(other.load(), 0);
  EXPECT_EQ(bad_reads.load(), 0);
  EXPECT_GT(reads.load(), 0);
  EXPECT_GT(leaves_ok.load(), 1);
  EXPECT_GT(leaves_refused.load(), 0) << "no Leave ever met another one; the test proves nothing";

  const auto all = rows();
  int leaves = 0, backs = 0;
  std::string last_leave;  // the Leave the timer named at each point of the history
  bool leave_open = false;
  for (const auto& row : all) {
    SCOPED_TRACE(row.id);
    if (row.type == "LEAVE") {
      ++leaves;
      EXPECT_FALSE(leave_open) << "a second Leave passed the conflict check before any Back";
      leave_open = true;
      last_leave = row.id;
    } else {
      ASSERT_EQ(row.type, "BACK");
      ++backs;
      leave_open = false;
      // Taken from the timer inside the same locked acceptance.
      EXPECT_EQ(row.leave_action_id, last_leave);
    }
  }
  EXPECT_EQ(leaves, leaves_ok.load());
  EXPECT_EQ(backs, backs_ok.load());

  const TimerRecord t = c.store.timer();
  EXPECT_EQ(t.generation, leaves);
  ASSERT_FALSE(all.empty());
  if (all.back().type == "LEAVE") {
    EXPECT_EQ(t.state, TimerState::PendingCloud);
    EXPECT_EQ(t.leave_action_id, all.back().id);
  } else {
    EXPECT_EQ(t.state, TimerState::BackPending);
    EXPECT_EQ(t.back_action_id, all.back().id);
    EXPECT_EQ(t.leave_action_id, last_leave);
  }
  // Every action is still queued for the cloud (which never answered).
  for (const auto& row : all) {
    const auto action = c.store.get_action(row.id);
    ASSERT_TRUE(action);
    EXPECT_TRUE(action->status == ActionStatus::Pending || action->status == ActionStatus::Retry) << action->status;
  }
  EXPECT_EQ(integrity(), "ok");
}

}  // namespace
}  // namespace orvo
