#pragma once

// The threads that run the WebSocket's commands, off the session's thread.
// Starting a thread costs more than the rest of a command's way to its
// acknowledgement (milliseconds on a busy machine), so a thread that has
// finished a command waits a while for the next one instead of ending.

#include <functional>
#include <memory>

namespace orvo {

// How long a command thread without work waits for another command before it
// ends; a quiet device keeps no thread for its commands.
inline constexpr double COMMAND_WORKER_IDLE_SECONDS = 30.0;

class CommandWorkers {
 public:
  // At most `limit` jobs queued or running at once.
  CommandWorkers(int limit, double idle_seconds);
  // Idle threads end now; jobs queued or under way still run to their end.
  ~CommandWorkers();
  CommandWorkers(const CommandWorkers&) = delete;
  CommandWorkers& operator=(const CommandWorkers&) = delete;

  // Hands `job` to an idle thread, or to a new one when none is idle; false
  // (and `job` dropped) when `limit` jobs are already queued or running.
  // Throws what starting a thread throws, with `job` dropped. A failure that
  // escapes `job` ends that job only. The threads are never joined: one
  // blocked in a network call must not keep the process from ending.
  bool try_run(std::function<void()> job);

  // Threads alive, idle or busy.
  int threads() const;
  // Threads alive and waiting for a job.
  int idle_threads() const;

 private:
  struct State;
  // One thread's life: jobs until it has waited idle_seconds for none.
  static void work(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;
};

}  // namespace orvo
