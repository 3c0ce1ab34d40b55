// The journal under threads: one journal object shared by many threads (the
// process's case), and two journal objects on one file, whose locks know
// nothing of each other (the case of two processes during a takeover), where
// only SQLite's file locks and immediate transactions keep order.

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "orvo_v2_local/action_journal.h"
#include "orvo_v2_local/action_journal_test_support.h"
#include "support/start_line.h"

namespace orvo {
namespace {

using testing::JournalTest;

TEST_F(JournalTest, ManyThreadsOnOneJournalLoseNoAction) {
  constexpr int kThreads = 12;
  constexpr int kEach = 10;
  test::StartLine go(kThreads + 1);
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    go.arrive_and_wait();
    while (!done) {
      const TimerRecord t = journal_->timer();
      if (t.state != TimerState::Idle && t.state != TimerState::PendingCloud && t.state != TimerState::BackPending)
        ++bad;
      (void)journal_->next_pending_action();
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kThreads - 1; ++w) {
    writers.emplace_back([&, w] {
      go.arrive_and_wait();
      for (int i = 0; i < kEach; ++i) {
        const std::string id = "a-" + std::to_string(w) + "-" + std::to_string(i);
        ASSERT_TRUE(journal_->add_action(id, i % 2 ? "BACK" : "LEAVE"));
        if (i % 2) {
          journal_->begin_back(id);
        } else {
          journal_->begin_leave_timer(id, "r", "", 600, "en");
        }
        journal_->retry_action(id, "offline", 0);
      }
    });
  }
  go.arrive_and_wait();
  for (auto& t : writers) t.join();
  done = true;
  reader.join();

  EXPECT_EQ(bad.load(), 0);
  for (int w = 0; w < kThreads - 1; ++w) {
    for (int i = 0; i < kEach; ++i) {
      const auto a = journal_->get_action("a-" + std::to_string(w) + "-" + std::to_string(i));
      ASSERT_TRUE(a);
      EXPECT_EQ(a->attempt_count, 1);
    }
  }
  EXPECT_EQ(journal_->timer().generation, (kThreads - 1) * (kEach / 2));
}

// Two journal objects, two connections at a time: every read-then-write is
// whole, so no generation is counted twice or lost.
TEST_F(JournalTest, TwoJournalsOnOneFileCountEveryLeave) {
  ActionJournal second(file_, clock_);
  constexpr int kEach = 15;
  test::StartLine go(4);
  std::vector<std::thread> threads;
  for (ActionJournal* j : {journal_.get(), &second}) {
    threads.emplace_back([&, j] {
      go.arrive_and_wait();
      for (int i = 0; i < kEach; ++i) j->begin_leave_timer("leave", "r", "", 600, "en");
    });
    // Recoveries from the cloud, each of a new session, count a generation
    // too; they read and overwrite the row in one immediate transaction.
    threads.emplace_back([&, j] {
      go.arrive_and_wait();
      for (int i = 0; i < kEach; ++i) {
        j->restore_cloud_timer(
            Json{{"active", true},
                 {"sessionId", "s-" + std::to_string(reinterpret_cast<std::uintptr_t>(j)) + "-" + std::to_string(i)}});
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(journal_->timer().generation, 4 * kEach);
}

// Backs and timer reads from another "process" while this one adds actions:
// each side sees only whole rows, and all rows arrive.
TEST_F(JournalTest, TwoJournalsOnOneFileKeepEveryAction) {
  ActionJournal second(file_, clock_);
  constexpr int kEach = 20;
  test::StartLine go(2);
  std::thread a([&] {
    go.arrive_and_wait();
    for (int i = 0; i < kEach; ++i) journal_->add_action("one-" + std::to_string(i), "LEAVE");
  });
  std::thread b([&] {
    go.arrive_and_wait();
    for (int i = 0; i < kEach; ++i) {
      second.add_action("two-" + std::to_string(i), "BACK");
      ASSERT_TRUE(second.begin_back("two-" + std::to_string(i)));
    }
  });
  a.join();
  b.join();
  auto db = raw();
  SQLite::Statement count(db, "SELECT COUNT(*) FROM local_actions");
  ASSERT_TRUE(count.executeStep());
  EXPECT_EQ(count.getColumn(0).getInt(), 2 * kEach);
  EXPECT_EQ(journal_->timer().back_action_id, "two-" + std::to_string(kEach - 1));
}

}  // namespace
}  // namespace orvo
