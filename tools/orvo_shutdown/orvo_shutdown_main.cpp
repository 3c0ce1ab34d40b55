// orvo-shutdown: Windows' shutdown.exe command line on Linux, for the
// application's shutdown timer. See the help text in orvo_shutdown_cli.cpp
// for the contract.

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "logind.h"
#include "orvo_shutdown_cli.h"
#include "simulation.h"

int main(int argc, char** argv) {
  using namespace orvo::shutdown_helper;
  const std::vector<std::string> args(argv + 1, argv + argc);
  std::optional<std::string> state_path;
  if (const char* value = std::getenv(SIMULATION_STATE_VARIABLE)) state_path = value;
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  const CommandLineRun run =
      run_command_line(args, state_path, SystemTimer{logind_schedule, logind_abort, logind_status}, now);
  std::cout << run.out;
  std::cerr << run.err;
  return run.exit_code;
}
