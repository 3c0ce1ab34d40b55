// The floor of an idle program's journal work: the journal operations an idle
// instance must make by its own schedule and nothing else, on a journal in the
// folder given: one timer read per countdown-card tick, and per idle interval
// one whole pass of the safety loop as an unpaired idle device runs it (the
// timer read that picks the recovery interval, the next due action, the
// countdown tick's timer read, the cleanup that ends every pass, and the timer
// read that picks the wait). scripts/bench-startup.sh measures its CPU and
// wake-ups beside the program's; it runs until killed.
//
//   journal_read_floor FOLDER

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "orvo_leave_back_support/timings.h"
#include "orvo_v2_local/action_journal.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: journal_read_floor FOLDER\n");
    return 2;
  }
  const orvo::Timings timings;
  orvo::ActionJournal journal(std::filesystem::path(argv[1]) / "v2_action_journal.db");
  using Clock = std::chrono::steady_clock;
  const auto tick = std::chrono::milliseconds(timings.countdown_tick_ms);
  const auto pass =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timings.SYNC_IDLE_SECONDS));
  auto next_tick = Clock::now() + tick;
  auto next_pass = Clock::now() + pass;
  for (;;) {
    const auto next = std::min(next_tick, next_pass);
    std::this_thread::sleep_until(next);
    if (next == next_tick) {
      (void)journal.timer();
      next_tick += tick;
    } else {
      (void)journal.timer();
      (void)journal.next_pending_action();
      (void)journal.timer();
      journal.cleanup();
      (void)journal.timer();
      next_pass += pass;
    }
  }
}
