#include "orvo_leave_back_support/shell/single_instance.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

namespace orvo {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Each test gets its own session folder, so the named objects of one test
// (or of a developer's running instance) never meet another's.
class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("orvo-si-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fs::permissions(dir_, fs::perms::owner_all);
    const char* old = std::getenv("XDG_RUNTIME_DIR");
    old_runtime_ = old ? old : "";
    ::setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    if (old_runtime_.empty()) {
      ::unsetenv("XDG_RUNTIME_DIR");
    } else {
      ::setenv("XDG_RUNTIME_DIR", old_runtime_.c_str(), 1);
    }
    fs::remove_all(dir_);
  }

  fs::path dir_;
  std::string old_runtime_;
};

TEST_F(SingleInstanceTest, FirstStartOwnsAtOnceAndASignalLeftBehindDoesNotCloseIt) {
  // An earlier start that gave up left the event signalled.
  auto objects = platform::system_kernel_objects();
  auto leftover = objects->create_event(SingleInstanceCoordinator::TAKEOVER_EVENT_NAME, true);
  ASSERT_TRUE(leftover.handle);

  SingleInstanceCoordinator first(objects, 20ms);
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(first.acquire_or_takeover());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 500ms) << "a first start does not wait";
  EXPECT_TRUE(first.owns_mutex);

  std::atomic<int> calls{0};
  first.start_takeover_listener([&] { ++calls; });
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(calls.load(), 0);
  first.close();
  first.close();  // harmless
  EXPECT_FALSE(first.owns_mutex);
}

TEST_F(SingleInstanceTest, SecondStartAsksTheFirstToCloseAndThenOwns) {
  auto objects = platform::system_kernel_objects();
  // The first instance lives on a thread of its own, as its own main thread.
  std::promise<void> asked;
  std::promise<void> running;
  std::atomic<bool> finish{false};
  std::thread first_main([&] {
    SingleInstanceCoordinator first(objects, 20ms);
    ASSERT_TRUE(first.acquire_or_takeover());
    first.start_takeover_listener([&] {
      asked.set_value();
      finish = true;  // stands in for posting the takeover exit
    });
    running.set_value();
    while (!finish) std::this_thread::sleep_for(5ms);
    first.close();
  });
  running.get_future().wait();

  SingleInstanceCoordinator second(objects, 20ms);
  EXPECT_TRUE(second.acquire_or_takeover(5.0));
  EXPECT_EQ(asked.get_future().wait_for(0s), std::future_status::ready);
  EXPECT_TRUE(second.owns_mutex);
  first_main.join();

  // The handover's signal was reset: the new instance's listener stays quiet.
  std::atomic<int> calls{0};
  second.start_takeover_listener([&] { ++calls; });
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(calls.load(), 0);
  second.close();
}

TEST_F(SingleInstanceTest, OlderInstanceThatDoesNotReactMakesTheNewOneGiveUpAfterAtLeastOneSecond) {
  auto objects = platform::system_kernel_objects();
  std::promise<void> holding;
  std::atomic<bool> finish{false};
  std::thread stuck([&] {
    SingleInstanceCoordinator old(objects, 20ms);
    ASSERT_TRUE(old.acquire_or_takeover());
    holding.set_value();  // never listens, never releases until told
    while (!finish) std::this_thread::sleep_for(5ms);
    old.close();
  });
  holding.get_future().wait();

  SingleInstanceCoordinator late(objects, 20ms);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(late.acquire_or_takeover(0.1));  // below one second still waits 1000 ms
  EXPECT_GE(std::chrono::steady_clock::now() - started, 990ms);
  EXPECT_FALSE(late.owns_mutex);

  // The event stays signalled for whoever looks next.
  auto event = objects->create_event(SingleInstanceCoordinator::TAKEOVER_EVENT_NAME, false);
  ASSERT_TRUE(event.handle);
  EXPECT_EQ(event.handle->wait(0), platform::WaitResult::object_0);
  finish = true;
  stuck.join();
}

}  // namespace
}  // namespace orvo
