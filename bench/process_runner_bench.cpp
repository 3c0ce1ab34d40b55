// What the shutdown runner costs beyond the child itself: a run of a short
// child (it prints a line and exits) through run_hidden_process, beside a bare
// posix_spawn and waitpid of the same child with its output sent to the null
// device. The ratio of the two is the runner's overhead; nothing asserts it.
//
//   taskset -c 2 process_runner_bench [--benchmark_repetitions=5]

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/process_runner.h"

extern char** environ;

namespace {

const std::string CHILD = "/bin/echo";
const std::vector<std::string> CHILD_ARGS{"Orvo Attendance: Leave countdown ending now."};

void BM_BareSpawnAndWait(benchmark::State& state) {
  for (auto _ : state) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv{const_cast<char*>(CHILD.c_str()), const_cast<char*>(CHILD_ARGS[0].c_str()), nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, CHILD.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
      state.SkipWithError("cannot spawn");
      break;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    posix_spawn_file_actions_destroy(&actions);
  }
}

void BM_RunHiddenProcess(benchmark::State& state) {
  for (auto _ : state) {
    auto output = orvo::platform::run_hidden_process(CHILD, CHILD_ARGS, std::chrono::seconds(15));
    benchmark::DoNotOptimize(output);
  }
}

}  // namespace

BENCHMARK(BM_BareSpawnAndWait)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_RunHiddenProcess)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0);
