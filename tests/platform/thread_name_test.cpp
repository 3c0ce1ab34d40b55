// Thread names, on Linux and (tests/platform/win) on Windows.
#include "platform/thread_name.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include <string>
#include <thread>
#include <vector>

namespace orvo::platform {
namespace {

struct Named {
  bool set = false;
  std::string read_back;
};

Named name_a_new_thread(const std::string& name) {
  Named named;
  std::thread([&] {
    named.set = name_current_thread(name);
    named.read_back = current_thread_name();
  }).join();
  return named;
}

TEST(ThreadName, NewThreadTakesTheNameAndOtherThreadsKeepTheirs) {
  struct Row {
    std::string name;
    std::string given;
    std::string linux_shows;  // the kernel keeps 15 bytes
  };
  const std::vector<Row> rows = {
      {"the safety thread", "Orvo-v2-Safety", "Orvo-v2-Safety"},
      {"longer than Linux keeps", "Orvo-Version-Preflight", "Orvo-Version-Pr"},
  };
  const std::string before = current_thread_name();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Named named = name_a_new_thread(row.given);
#if defined(_WIN32)
    // Older Windows lacks SetThreadDescription: no name, and no failure.
    if (named.set) {
      EXPECT_EQ(named.read_back, row.given);
    } else {
      EXPECT_EQ(named.read_back, "");
    }
    if (const char* expect = std::getenv("ORVO_EXPECT_THREAD_DESCRIPTION")) {
      EXPECT_EQ(named.set, std::string(expect) == "1");
    }
#elif defined(__linux__)
    EXPECT_TRUE(named.set);
    EXPECT_EQ(named.read_back, row.linux_shows);
#endif
  }
  EXPECT_EQ(current_thread_name(), before);
}

}  // namespace
}  // namespace orvo::platform
