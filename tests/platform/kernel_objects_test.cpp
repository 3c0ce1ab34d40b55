// The semantics the single-instance handover relies on, checked against the
// platform's own named mutex and event: the same tests run on Linux (our
// implementation) and on Windows (the kernel's objects), the second process
// being kernel_object_child.

#include "platform/kernel_objects.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "child_process.h"

namespace orvo::platform {
namespace {

using namespace std::chrono_literals;
using test::ScriptedChild;
using test::unique_object_name;

constexpr std::uint32_t NONE = KERNEL_ERROR_NONE;
constexpr std::uint32_t EXISTS = KERNEL_ERROR_ALREADY_EXISTS;

std::string code(WaitResult result) {
  return std::to_string(static_cast<std::uint32_t>(result));
}

// A waiter on another thread that first looks (wait 0) and reports what it
// saw, then waits for real: the test acts once the waiter has found the object
// taken, not after a guessed pause. A time-out is checked by its outcome; how
// long a wait lasts is no test's business.
template <typename Handle>
class Waiter {
 public:
  Waiter(Handle& handle, std::uint32_t timeout_ms)
      : result_(std::async(std::launch::async, [this, &handle, timeout_ms] {
          looked_.set_value(handle.wait(0));
          return handle.wait(timeout_ms);
        })) {}
  WaitResult looked() { return looked_future_.get(); }
  WaitResult result() { return result_.get(); }

 private:
  std::promise<WaitResult> looked_;
  std::future<WaitResult> looked_future_ = looked_.get_future();
  std::future<WaitResult> result_;  // last: the thread starts once the promise exists
};

class KernelObjectsTest : public ::testing::Test {
 protected:
  std::unique_ptr<ScriptedChild> start_child() {
    return std::make_unique<ScriptedChild>(test::helper_program("kernel_object_child"));
  }

  test::PrivateObjectFolder folder_;
  std::shared_ptr<KernelObjects> objects_ = system_kernel_objects();
};

TEST_F(KernelObjectsTest, NewMutexIsOwnedByItsCreatorRecursively) {
  auto created = objects_->create_mutex(unique_object_name("new"), true);
  ASSERT_TRUE(created.handle) << created.error_message;
  EXPECT_EQ(created.last_error, NONE);
  EXPECT_FALSE(created.already_existed());

  // The owner may wait again at once and must release once per acquisition.
  EXPECT_EQ(created.handle->wait(0), WaitResult::object_0);
  EXPECT_TRUE(created.handle->release());
  EXPECT_TRUE(created.handle->release());
  EXPECT_FALSE(created.handle->release());
}

TEST_F(KernelObjectsTest, SecondCreateInTheSameProcessOpensTheExistingMutex) {
  const auto name = unique_object_name("twice");
  auto first = objects_->create_mutex(name, true);
  ASSERT_TRUE(first.handle);
  auto second = objects_->create_mutex(name, true);
  ASSERT_TRUE(second.handle);
  EXPECT_EQ(second.last_error, EXISTS);
  EXPECT_TRUE(second.already_existed());

  // Both handles name one mutex, still owned by this thread only.
  auto other_thread = std::async(std::launch::async, [&] { return second.handle->wait(0); });
  EXPECT_EQ(other_thread.get(), WaitResult::timeout);
  EXPECT_TRUE(first.handle->release());
  auto after_release = std::async(std::launch::async, [&] {
    const auto result = second.handle->wait(0);
    if (result == WaitResult::object_0) second.handle->release();
    return result;
  });
  EXPECT_EQ(after_release.get(), WaitResult::object_0);
}

TEST_F(KernelObjectsTest, AnotherProcessOpensTheMutexWithoutItsInitialOwnership) {
  const auto name = unique_object_name("other");
  auto mine = objects_->create_mutex(name, true);
  ASSERT_TRUE(mine.handle);
  auto child = start_child();
  EXPECT_EQ(child->ask("mutex " + name + " 1"), std::to_string(EXISTS));
  EXPECT_EQ(child->ask("wait 0"), code(WaitResult::timeout));

  EXPECT_EQ(child->ask("wait 150"), code(WaitResult::timeout));

  ASSERT_TRUE(mine.handle->release());
  EXPECT_EQ(child->ask("wait 5000"), code(WaitResult::object_0));
  EXPECT_EQ(mine.handle->wait(0), WaitResult::timeout);
  EXPECT_EQ(child->ask("release"), "1");
  EXPECT_EQ(mine.handle->wait(0), WaitResult::object_0);
  EXPECT_TRUE(mine.handle->release());
}

TEST_F(KernelObjectsTest, WaiterGetsTheMutexOnceTheOtherProcessReleasesIt) {
  const auto name = unique_object_name("handover");
  auto child = start_child();
  ASSERT_EQ(child->ask("mutex " + name + " 1"), std::to_string(NONE));
  auto mine = objects_->create_mutex(name, false);
  ASSERT_TRUE(mine.handle);
  EXPECT_EQ(mine.last_error, EXISTS);

  Waiter waiting(*mine.handle, 10000);
  EXPECT_EQ(waiting.looked(), WaitResult::timeout);
  EXPECT_EQ(child->ask("release"), "1");
  EXPECT_EQ(waiting.result(), WaitResult::object_0);
  // The waiting thread owns it now, not this one.
  EXPECT_FALSE(mine.handle->release());
}

TEST_F(KernelObjectsTest, ProcessEndingWhileOwningAbandonsTheMutex) {
  const auto name = unique_object_name("abandon");
  auto child = start_child();
  ASSERT_EQ(child->ask("mutex " + name + " 1"), std::to_string(NONE));
  auto mine = objects_->create_mutex(name, false);
  ASSERT_TRUE(mine.handle);
  EXPECT_EQ(mine.last_error, EXISTS);

  child->send("exit 0");
  ASSERT_EQ(child->wait_for_exit(), 0);
  EXPECT_EQ(mine.handle->wait(5000), WaitResult::abandoned_0);
  EXPECT_TRUE(mine.handle->release());

  // A clean release clears the abandonment for the next owner.
  auto next = start_child();
  EXPECT_EQ(next->ask("mutex " + name + " 0"), std::to_string(EXISTS));
  EXPECT_EQ(next->ask("wait 5000"), code(WaitResult::object_0));
}

TEST_F(KernelObjectsTest, KilledOwnerAbandonsTheMutexToAWaiter) {
  const auto name = unique_object_name("killed");
  auto child = start_child();
  ASSERT_EQ(child->ask("mutex " + name + " 1"), std::to_string(NONE));
  auto mine = objects_->create_mutex(name, false);
  ASSERT_TRUE(mine.handle);

  Waiter waiting(*mine.handle, 10000);
  EXPECT_EQ(waiting.looked(), WaitResult::timeout);
  child->kill();
  EXPECT_EQ(waiting.result(), WaitResult::abandoned_0);
}

TEST_F(KernelObjectsTest, ThreadEndingWhileOwningAbandonsTheMutex) {
  const auto name = unique_object_name("thread");
  auto mine = objects_->create_mutex(name, false);
  ASSERT_TRUE(mine.handle);
  // The thread hands its result back: an assertion inside it could not stop the test.
  WaitResult took = WaitResult::failed;
  std::thread owner([&] {
    auto handle = objects_->create_mutex(name, false);
    took = handle.handle ? handle.handle->wait(0) : WaitResult::failed;
    // ends without releasing, its handle closed before it ends
  });
  owner.join();
  ASSERT_EQ(took, WaitResult::object_0);
  EXPECT_EQ(mine.handle->wait(5000), WaitResult::abandoned_0);
  EXPECT_TRUE(mine.handle->release());
  EXPECT_EQ(mine.handle->wait(0), WaitResult::object_0);
  EXPECT_TRUE(mine.handle->release());
}

TEST_F(KernelObjectsTest, OnlyTheOwningThreadCanRelease) {
  auto mine = objects_->create_mutex(unique_object_name("owner"), true);
  ASSERT_TRUE(mine.handle);
  auto other = std::async(std::launch::async, [&] { return mine.handle->release(); });
  EXPECT_FALSE(other.get());
  EXPECT_TRUE(mine.handle->release());
}

TEST_F(KernelObjectsTest, WaitReturnsTimeoutAfterTheGivenTime) {
  const auto name = unique_object_name("timeout");
  auto mine = objects_->create_mutex(name, true);
  ASSERT_TRUE(mine.handle);
  auto other = objects_->create_mutex(name, false);

  // Looked at once, then waited 250 ms: both end without the mutex.
  Waiter timed(*other.handle, 250);
  EXPECT_EQ(timed.looked(), WaitResult::timeout);
  EXPECT_EQ(timed.result(), WaitResult::timeout);
  // The time-out, not a failure, ended it: once released, the same wait gets it.
  EXPECT_TRUE(mine.handle->release());
  auto after = std::async(std::launch::async, [&] {
    const auto result = other.handle->wait(250);
    if (result == WaitResult::object_0) other.handle->release();
    return result;
  });
  EXPECT_EQ(after.get(), WaitResult::object_0);
}

TEST_F(KernelObjectsTest, MutexEndsWithItsLastHandle) {
  const auto name = unique_object_name("last");
  {
    auto child = start_child();
    ASSERT_EQ(child->ask("mutex " + name + " 1"), std::to_string(NONE));
    child->send("exit 0");  // abandoned, but nobody else holds it
    ASSERT_EQ(child->wait_for_exit(), 0);
  }
  // So the next create makes a fresh mutex, owned and not abandoned.
  auto fresh = objects_->create_mutex(name, true);
  ASSERT_TRUE(fresh.handle);
  EXPECT_EQ(fresh.last_error, NONE);
  EXPECT_TRUE(fresh.handle->release());
  EXPECT_EQ(fresh.handle->wait(0), WaitResult::object_0);
  EXPECT_TRUE(fresh.handle->release());
  fresh.handle.reset();

  auto again = objects_->create_mutex(name, false);
  ASSERT_TRUE(again.handle);
  EXPECT_EQ(again.last_error, NONE);
}

TEST_F(KernelObjectsTest, MutexExcludesThreadsFromEachOther) {
  const auto name = unique_object_name("exclusive");
  constexpr int threads = 6;
  constexpr int rounds = 150;
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  int counter = 0;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      auto handle = objects_->create_mutex(name, false);
      for (int i = 0; i < rounds; ++i) {
        if (handle.handle->wait(KERNEL_WAIT_INFINITE) != WaitResult::object_0) return;
        if (inside.fetch_add(1) != 0) overlap = true;
        ++counter;
        inside.fetch_sub(1);
        handle.handle->release();
      }
    });
  }
  for (auto& worker : workers) worker.join();
  EXPECT_FALSE(overlap.load());
  EXPECT_EQ(counter, threads * rounds);
}

TEST_F(KernelObjectsTest, ManualResetEventStaysSignalledUntilReset) {
  const auto name = unique_object_name("event");
  auto event = objects_->create_event(name, false);
  ASSERT_TRUE(event.handle) << event.error_message;
  EXPECT_EQ(event.last_error, NONE);
  EXPECT_EQ(event.handle->wait(0), WaitResult::timeout);
  EXPECT_TRUE(event.handle->set());
  EXPECT_EQ(event.handle->wait(0), WaitResult::object_0);
  EXPECT_EQ(event.handle->wait(0), WaitResult::object_0);  // a wait does not reset it

  auto child = start_child();
  // Opening ignores the initial state asked for.
  EXPECT_EQ(child->ask("event " + name + " 0"), std::to_string(EXISTS));
  EXPECT_EQ(child->ask("ewait 0"), code(WaitResult::object_0));
  EXPECT_TRUE(event.handle->reset());
  EXPECT_EQ(child->ask("ewait 0"), code(WaitResult::timeout));
  EXPECT_EQ(child->ask("set"), "1");
  EXPECT_EQ(event.handle->wait(1000), WaitResult::object_0);
}

TEST_F(KernelObjectsTest, NewEventTakesItsInitialState) {
  auto set = objects_->create_event(unique_object_name("initially-set"), true);
  ASSERT_TRUE(set.handle);
  EXPECT_EQ(set.handle->wait(0), WaitResult::object_0);
  auto clear = objects_->create_event(unique_object_name("initially-clear"), false);
  ASSERT_TRUE(clear.handle);
  EXPECT_EQ(clear.handle->wait(0), WaitResult::timeout);
}

TEST_F(KernelObjectsTest, EventSetInAnotherProcessWakesTheWaiterPromptly) {
  const auto name = unique_object_name("wake");
  auto event = objects_->create_event(name, false);
  ASSERT_TRUE(event.handle);
  auto child = start_child();
  ASSERT_EQ(child->ask("event " + name + " 0"), std::to_string(EXISTS));
  EXPECT_EQ(child->ask("ewait 0"), code(WaitResult::timeout));
  child->send("ewait 10000");
  ASSERT_TRUE(event.handle->set());
  EXPECT_EQ(child->reply(), code(WaitResult::object_0));
}

TEST_F(KernelObjectsTest, EventReleasesEveryWaiterOfTheProcess) {
  auto event = objects_->create_event(unique_object_name("all"), false);
  ASSERT_TRUE(event.handle);
  std::vector<std::unique_ptr<Waiter<NamedEvent>>> waiters;
  for (int i = 0; i < 4; ++i) waiters.push_back(std::make_unique<Waiter<NamedEvent>>(*event.handle, 10000));
  for (auto& waiter : waiters) EXPECT_EQ(waiter->looked(), WaitResult::timeout);
  ASSERT_TRUE(event.handle->set());
  for (auto& waiter : waiters) EXPECT_EQ(waiter->result(), WaitResult::object_0);
}

TEST_F(KernelObjectsTest, MutexAndEventShareOneNamespace) {
  const auto name = unique_object_name("kind");
  auto mutex = objects_->create_mutex(name, false);
  ASSERT_TRUE(mutex.handle);
  auto event = objects_->create_event(name, false);
  EXPECT_FALSE(event.handle);
  EXPECT_EQ(event.last_error, KERNEL_ERROR_INVALID_HANDLE);
  EXPECT_FALSE(event.error_message.empty());

  auto child = start_child();
  EXPECT_EQ(child->ask("event " + name + " 0"), std::to_string(KERNEL_ERROR_INVALID_HANDLE));
}

TEST_F(KernelObjectsTest, NamesAreCaseSensitive) {
  const auto name = unique_object_name("case");
  auto lower = objects_->create_mutex(name + "_a", false);
  auto upper = objects_->create_mutex(name + "_A", false);
  ASSERT_TRUE(lower.handle);
  ASSERT_TRUE(upper.handle);
  EXPECT_EQ(lower.last_error, NONE);
  EXPECT_EQ(upper.last_error, NONE);
}

// The whole handover between two instances, step by step as the single-
// instance coordinator takes it: the child plays the running instance.
TEST_F(KernelObjectsTest, RunningInstanceHandsOverThroughMutexAndEvent) {
  const auto primary = unique_object_name("Primary");
  const auto takeover = unique_object_name("Takeover");
  auto running = start_child();
  ASSERT_EQ(running->ask("mutex " + primary + " 1"), std::to_string(NONE));
  ASSERT_EQ(running->ask("event " + takeover + " 0"), std::to_string(NONE));
  ASSERT_EQ(running->ask("reset"), "1");
  ASSERT_EQ(running->ask("ewait 0"), code(WaitResult::timeout));  // its listener: nothing yet

  auto mutex = objects_->create_mutex(primary, true);
  ASSERT_TRUE(mutex.handle);
  ASSERT_EQ(mutex.last_error, EXISTS);
  auto event = objects_->create_event(takeover, false);
  ASSERT_TRUE(event.handle);
  ASSERT_EQ(event.last_error, EXISTS);
  ASSERT_TRUE(event.handle->set());

  auto acquired = std::async(std::launch::async, [&] {
    const auto result = mutex.handle->wait(12000);
    // The new instance resets the signal so its own listener does not fire.
    event.handle->reset();
    if (result == WaitResult::object_0) mutex.handle->release();
    return result;
  });
  EXPECT_EQ(running->ask("ewait 350"), code(WaitResult::object_0));  // the listener sees the request
  EXPECT_EQ(running->ask("release"), "1");
  EXPECT_EQ(running->ask("close"), "ok");
  EXPECT_EQ(acquired.get(), WaitResult::object_0);
  EXPECT_EQ(event.handle->wait(0), WaitResult::timeout);
}

}  // namespace
}  // namespace orvo::platform
