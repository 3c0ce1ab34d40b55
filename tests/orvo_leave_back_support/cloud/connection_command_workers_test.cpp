// The command threads: reused while there is work, bounded, and gone once
// they have been idle or their owner has ended.

#include "orvo_leave_back_support/cloud/connection_command_workers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace orvo {
namespace {

using namespace std::chrono_literals;

// What the jobs did, and a gate that holds them until the test opens it.
struct Jobs {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::thread::id> ran_on;
  int entered = 0;
  bool open = true;

  std::function<void()> job(bool fail = false) {
    return [this, fail] {
      std::unique_lock lock(mu);
      ++entered;
      cv.notify_all();
      cv.wait(lock, [this] { return open; });
      ran_on.push_back(std::this_thread::get_id());
      cv.notify_all();
      if (fail) throw std::runtime_error("a failing job ends that job only");
    };
  }
  bool wait_for(const std::function<bool()>& done) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, done);
  }
  void set_open(bool value) {
    {
      std::lock_guard lock(mu);
      open = value;
    }
    cv.notify_all();
  }
};

// The threads' own counts change a moment after a job's last line.
bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(10ms);
  return done();
}

TEST(CommandWorkers, AThreadThatFinishedAJobTakesTheNextOneEvenAfterAFailure) {
  Jobs jobs;
  CommandWorkers workers(4, 3600);
  ASSERT_TRUE(workers.try_run(jobs.job(/*fail=*/true)));
  ASSERT_TRUE(jobs.wait_for([&] { return jobs.ran_on.size() == 1; }));
  ASSERT_TRUE(eventually([&] { return workers.idle_threads() == 1; }));
  ASSERT_TRUE(workers.try_run(jobs.job()));
  ASSERT_TRUE(jobs.wait_for([&] { return jobs.ran_on.size() == 2; }));
  EXPECT_EQ(jobs.ran_on[0], jobs.ran_on[1]);
  EXPECT_NE(jobs.ran_on[0], std::this_thread::get_id());
  EXPECT_EQ(workers.threads(), 1);
}

TEST(CommandWorkers, TheBoundCountsQueuedAndRunningJobsAndFreesWithThem) {
  Jobs jobs;
  jobs.set_open(false);
  CommandWorkers workers(3, 3600);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(workers.try_run(jobs.job())) << i;
  // Each waiting job has a thread of its own: none waits behind another.
  ASSERT_TRUE(jobs.wait_for([&] { return jobs.entered == 3; }));
  EXPECT_FALSE(workers.try_run(jobs.job()));
  EXPECT_EQ(workers.threads(), 3);
  jobs.set_open(true);
  ASSERT_TRUE(jobs.wait_for([&] { return jobs.ran_on.size() == 3; }));
  ASSERT_TRUE(eventually([&] { return workers.idle_threads() == 3; }));
  ASSERT_TRUE(workers.try_run(jobs.job()));
  ASSERT_TRUE(jobs.wait_for([&] { return jobs.ran_on.size() == 4; }));
  EXPECT_EQ(workers.threads(), 3);
}

TEST(CommandWorkers, AnIdleThreadEndsAndTheNextJobGetsANewOne) {
  Jobs jobs;
  CommandWorkers workers(2, 0);
  ASSERT_TRUE(workers.try_run(jobs.job()));
  ASSERT_TRUE(jobs.wait_for([&] { return jobs.ran_on.size() == 1; }));
  ASSERT_TRUE(eventually([&] { return workers.threads() == 0; }));
  ASSERT_TRUE(workers.try_run(jobs.job()));
  ASSERT_TRUE(jobs.wait_for([&] { return jobs.ran_on.size() == 2; }));
}

// The owner may end while a job runs (the job may even hold the owner's last
// reference): the job still finishes, and the idle threads go.
TEST(CommandWorkers, AJobUnderWayOutlivesItsOwner) {
  auto jobs = std::make_shared<Jobs>();
  jobs->set_open(false);
  auto workers = std::make_shared<CommandWorkers>(2, 3600);
  std::weak_ptr<CommandWorkers> gone = workers;
  ASSERT_TRUE(workers->try_run([jobs, owner = workers] { jobs->job()(); }));
  ASSERT_TRUE(workers->try_run(jobs->job()));
  ASSERT_TRUE(jobs->wait_for([&] { return jobs->entered == 2; }));
  workers.reset();
  EXPECT_FALSE(gone.expired());
  jobs->set_open(true);
  ASSERT_TRUE(jobs->wait_for([&] { return jobs->ran_on.size() == 2; }));
  EXPECT_TRUE(eventually([&] { return gone.expired(); }));
}

}  // namespace
}  // namespace orvo
