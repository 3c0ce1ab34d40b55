#include "orvo_leave_back_support/shell/single_instance.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvo {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The system's objects, with every wait, set and reset of the coordinator
// written to one ordered log ("mutex wait 1000 -> 258"). With instant
// time-outs a mutex wait that would time out returns at once: its time-out
// is read from the log instead of from a clock. A handle keeps its log alive:
// a listener thread may still be in its last wait when its test has ended.
class RecordingObjects : public platform::KernelObjects, public std::enable_shared_from_this<RecordingObjects> {
 public:
  explicit RecordingObjects(bool instant_timeouts = false) : instant_timeouts_(instant_timeouts) {}

  platform::KernelObjectCreation<platform::NamedMutex> create_mutex(const std::string& name,
                                                                    bool initial_owner) override {
    auto created = inner_->create_mutex(name, initial_owner);
    if (created.handle) created.handle = std::make_unique<Mutex>(shared_from_this(), std::move(created.handle));
    return created;
  }
  platform::KernelObjectCreation<platform::NamedEvent> create_event(const std::string& name,
                                                                    bool initially_signalled) override {
    auto created = inner_->create_event(name, initially_signalled);
    if (created.handle) created.handle = std::make_unique<Event>(shared_from_this(), std::move(created.handle));
    return created;
  }

  std::vector<std::string> log() const {
    std::lock_guard lock(mutex_);
    return log_;
  }
  std::size_t count(const std::string& line) const {
    const auto lines = log();
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
  }
  // Blocks until `line` has been logged `times` times in all; false when it
  // never comes (a hang guard, not a measure).
  bool await(const std::string& line, std::size_t times = 1) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] {
      return static_cast<std::size_t>(std::count(log_.begin(), log_.end(), line)) >= times;
    });
  }

 private:
  static std::string code(platform::WaitResult result) { return std::to_string(static_cast<std::uint32_t>(result)); }
  void add(std::string line) {
    {
      std::lock_guard lock(mutex_);
      log_.push_back(std::move(line));
    }
    changed_.notify_all();
  }

  class Mutex : public platform::NamedMutex {
   public:
    Mutex(std::shared_ptr<RecordingObjects> log, std::unique_ptr<platform::NamedMutex> inner)
        : log_(std::move(log)), inner_(std::move(inner)) {}
    platform::WaitResult wait(std::uint32_t timeout_ms) override {
      const auto result = inner_->wait(log_->instant_timeouts_ ? 0 : timeout_ms);
      log_->add("mutex wait " + std::to_string(timeout_ms) + " -> " + code(result));
      return result;
    }
    bool release() override {
      log_->add("mutex release");
      return inner_->release();
    }

   private:
    std::shared_ptr<RecordingObjects> log_;
    std::unique_ptr<platform::NamedMutex> inner_;
  };
  class Event : public platform::NamedEvent {
   public:
    Event(std::shared_ptr<RecordingObjects> log, std::unique_ptr<platform::NamedEvent> inner)
        : log_(std::move(log)), inner_(std::move(inner)) {}
    platform::WaitResult wait(std::uint32_t timeout_ms) override {
      const auto result = inner_->wait(timeout_ms);
      log_->add("event wait " + std::to_string(timeout_ms) + " -> " + code(result));
      return result;
    }
    bool set() override {
      log_->add("event set");
      return inner_->set();
    }
    bool reset() override {
      log_->add("event reset");
      return inner_->reset();
    }

   private:
    std::shared_ptr<RecordingObjects> log_;
    std::unique_ptr<platform::NamedEvent> inner_;
  };

  const bool instant_timeouts_;
  std::shared_ptr<platform::KernelObjects> inner_ = platform::system_kernel_objects();
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> log_;
};

// A running instance on a thread of its own, as its own main thread. What it
// finds reaches the test through acquired() whatever happens, and the
// destructor ends and joins it, so a failed check never leaves the test
// waiting for it.
class OtherInstance {
 public:
  OtherInstance(std::shared_ptr<platform::KernelObjects> objects, bool listens)
      : thread_([this, objects = std::move(objects), listens] {
          SingleInstanceCoordinator instance(objects, std::chrono::milliseconds(20));
          const bool owns = instance.acquire_or_takeover();
          if (owns && listens) {
            instance.start_takeover_listener([this] {
              asked_ = true;
              finish();  // stands in for posting the takeover exit
            });
          }
          acquired_.set_value(owns);
          {
            std::unique_lock lock(mutex_);
            finish_requested_.wait(lock, [this] { return finish_; });
          }
          instance.close();
        }) {}
  ~OtherInstance() { join(); }
  OtherInstance(const OtherInstance&) = delete;
  OtherInstance& operator=(const OtherInstance&) = delete;

  bool acquired() { return acquired_future_.get(); }
  bool asked() const { return asked_; }
  void finish() {
    {
      std::lock_guard lock(mutex_);
      finish_ = true;
    }
    finish_requested_.notify_all();
  }
  void join() {
    finish();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::promise<bool> acquired_;
  std::future<bool> acquired_future_ = acquired_.get_future();
  std::atomic<bool> asked_{false};
  std::mutex mutex_;
  std::condition_variable finish_requested_;
  bool finish_ = false;
  std::thread thread_;  // last: it starts once everything above exists
};

const std::string TURN_QUIET =
    "event wait 20 -> " + std::to_string(static_cast<std::uint32_t>(platform::WaitResult::timeout));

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
  std::shared_ptr<RecordingObjects> objects_ = std::make_shared<RecordingObjects>();
};

TEST_F(SingleInstanceTest, FirstStartOwnsAtOnceAndASignalLeftBehindDoesNotCloseIt) {
  // An earlier start that gave up left the event signalled.
  auto leftover = platform::system_kernel_objects()->create_event(SingleInstanceCoordinator::TAKEOVER_EVENT_NAME, true);
  ASSERT_TRUE(leftover.handle);

  SingleInstanceCoordinator first(objects_, 20ms);
  ASSERT_TRUE(first.acquire_or_takeover());
  EXPECT_TRUE(first.owns_mutex);
  // A first start does not wait: it neither waits for the mutex nor signals.
  EXPECT_EQ(objects_->log(), std::vector<std::string>{"event reset"});

  std::atomic<int> calls{0};
  first.start_takeover_listener([&] { ++calls; });
  // A turn that found the event unsignalled: the leftover signal is gone.
  ASSERT_TRUE(objects_->await(TURN_QUIET));
  EXPECT_EQ(calls.load(), 0);
  first.close();
  first.close();  // harmless
  EXPECT_FALSE(first.owns_mutex);
}

TEST_F(SingleInstanceTest, SecondStartAsksTheFirstToCloseAndThenOwns) {
  OtherInstance first(platform::system_kernel_objects(), true);
  ASSERT_TRUE(first.acquired());

  SingleInstanceCoordinator second(objects_, 20ms);
  EXPECT_TRUE(second.acquire_or_takeover(5.0));
  EXPECT_TRUE(first.asked());
  EXPECT_TRUE(second.owns_mutex);
  first.join();
  // Signal, then the wait the first instance's handover ends, then the reset.
  const std::vector<std::string> handover{"event set", "mutex wait 5000 -> 0", "event reset"};
  EXPECT_EQ(objects_->log(), handover);

  // The handover's signal was reset: the new instance's listener stays quiet.
  std::atomic<int> calls{0};
  second.start_takeover_listener([&] { ++calls; });
  ASSERT_TRUE(objects_->await(TURN_QUIET));
  EXPECT_EQ(calls.load(), 0);
  second.close();
}

TEST_F(SingleInstanceTest, OlderInstanceThatDoesNotReactMakesTheNewOneGiveUpAfterAtLeastOneSecond) {
  OtherInstance stuck(platform::system_kernel_objects(), false);  // never listens, never releases until told
  ASSERT_TRUE(stuck.acquired());

  struct Case {
    const char* name;
    double timeout_seconds;
    std::uint32_t wait_ms;
  };
  const Case cases[] = {
      {"below one second still waits 1000 ms", 0.1, 1000},
      {"just below one second", 0.9999, 1000},
      {"whole milliseconds, rounded down", 2.5009, 2500},
      {"the product's 12 s", 12.0, 12000},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    auto objects = std::make_shared<RecordingObjects>(true);
    SingleInstanceCoordinator late(objects, 20ms);
    EXPECT_FALSE(late.acquire_or_takeover(row.timeout_seconds));
    EXPECT_FALSE(late.owns_mutex);
    // The signal comes first; the event is left signalled for whoever looks next.
    const std::vector<std::string> gave_up{
        "event set", "mutex wait " + std::to_string(row.wait_ms) + " -> " +
                         std::to_string(static_cast<std::uint32_t>(platform::WaitResult::timeout))};
    EXPECT_EQ(objects->log(), gave_up);
  }

  auto event = platform::system_kernel_objects()->create_event(SingleInstanceCoordinator::TAKEOVER_EVENT_NAME, false);
  ASSERT_TRUE(event.handle);
  EXPECT_EQ(event.handle->wait(0), platform::WaitResult::object_0);
}

}  // namespace
}  // namespace orvo
