// The shutdown runner compiled as a released build has it, without the
// override of the shutdown program.
#include "orvo_leave_back_support/shutdown/shutdown_runner.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/process_runner.h"
#include "support/scoped_env.h"

namespace orvo {
namespace {

TEST(ReleasedShutdownRunner, AlwaysChoosesTheSystemsShutdownProgram) {
  struct Row {
    std::string name;
    std::string value;
  };
  for (const Row& row : std::vector<Row>{
           {"a program that does nothing", ORVO_TEST_CHILD}, {"a relative path", "bin/orvo-shutdown"}, {"empty", ""}}) {
    SCOPED_TRACE(row.name);
    test::ScopedEnv swapped(SHUTDOWN_PROGRAM_VARIABLE, row.value);
    // Only the choice is checked: running it here could reach the real
    // shutdown timer.
    EXPECT_EQ(shutdown_program(), platform::native_shutdown_program());
  }
}

}  // namespace
}  // namespace orvo
