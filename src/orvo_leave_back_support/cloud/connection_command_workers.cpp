#include "orvo_leave_back_support/cloud/connection_command_workers.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace orvo {

// Shared by the owner and every thread, so that a thread may outlive the
// owner: it finishes its job and ends.
struct CommandWorkers::State {
  int limit = 0;
  std::chrono::duration<double> idle_limit{0};
  mutable std::mutex mu;
  std::condition_variable wake;
  std::deque<std::function<void()>> jobs;
  int pending = 0;  // queued or running
  int threads = 0;
  int idle = 0;  // threads holding no job, whether waiting or about to look at the queue
  bool closed = false;
};

void CommandWorkers::work(const std::shared_ptr<State>& state) {
  std::unique_lock lock(state->mu);
  for (;;) {
    if (!state->jobs.empty()) {
      std::function<void()> job = std::move(state->jobs.front());
      state->jobs.pop_front();
      --state->idle;
      lock.unlock();
      try {
        job();
      } catch (...) {
      }
      // Released without the lock: the job may hold the last reference to
      // the owner of these workers, whose end takes the lock.
      job = nullptr;
      lock.lock();
      --state->pending;
      ++state->idle;
      continue;
    }
    if (state->closed) break;
    if (!state->wake.wait_for(lock, state->idle_limit, [&] { return !state->jobs.empty() || state->closed; })) break;
  }
  --state->idle;
  --state->threads;
}

CommandWorkers::CommandWorkers(int limit, double idle_seconds) : state_(std::make_shared<State>()) {
  state_->limit = limit;
  state_->idle_limit = std::chrono::duration<double>(std::clamp(idle_seconds, 0.0, 1e9));
}

CommandWorkers::~CommandWorkers() {
  {
    std::lock_guard lock(state_->mu);
    state_->closed = true;
  }
  state_->wake.notify_all();
}

bool CommandWorkers::try_run(std::function<void()> job) {
  std::lock_guard lock(state_->mu);
  if (state_->pending >= state_->limit) return false;
  state_->jobs.push_back(std::move(job));
  ++state_->pending;
  if (static_cast<int>(state_->jobs.size()) <= state_->idle) {
    state_->wake.notify_one();
    return true;
  }
  try {
    std::thread([state = state_] { work(state); }).detach();
  } catch (...) {
    state_->jobs.pop_back();
    --state_->pending;
    throw;
  }
  ++state_->threads;
  ++state_->idle;
  return true;
}

int CommandWorkers::threads() const {
  std::lock_guard lock(state_->mu);
  return state_->threads;
}

int CommandWorkers::idle_threads() const {
  std::lock_guard lock(state_->mu);
  return state_->idle;
}

}  // namespace orvo
