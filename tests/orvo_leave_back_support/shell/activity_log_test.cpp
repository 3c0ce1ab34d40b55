#include "orvo_leave_back_support/shell/activity_log.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace orvo {
namespace {

namespace fs = std::filesystem;

std::tm at(int h, int m, int s) {
  std::tm t{};
  t.tm_hour = h;
  t.tm_min = m;
  t.tm_sec = s;
  return t;
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_all(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

class ActivityLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("orvo-log-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = dir_ / "application.log";
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
  fs::path path_;
};

TEST_F(ActivityLogTest, StampsQueuesAndAppendsEachLine) {
  ActivityLog log(path_, [] { return at(14, 3, 27); });
  log.log("Manual reconnect requested.");
  log.log("");
  log.log("two\nlines");

  EXPECT_EQ(log.take_queued(),
            (std::vector<std::string>{"14:03:27  Manual reconnect requested.", "14:03:27  ", "14:03:27  two\nlines"}));
  EXPECT_TRUE(log.take_queued().empty());
  EXPECT_EQ(read_all(path_), "14:03:27  Manual reconnect requested.\n14:03:27  \n14:03:27  two\nlines\n");
}

TEST_F(ActivityLogTest, UnwritableFileStillShowsEveryLine) {
  fs::create_directories(path_);  // a folder where the file should be: every open fails
  ActivityLog log(path_, [] { return at(9, 0, 5); });
  log.log("still shown");
  EXPECT_EQ(log.take_queued(), std::vector<std::string>{"09:00:05  still shown"});
}

TEST_F(ActivityLogTest, ReloadKeepsTheLastEightyLinesWhateverTheLineEnds) {
  struct Row {
    std::string name;
    std::string file;
    std::vector<std::string> expected;
  };
  std::string many;
  for (int i = 0; i < 100; ++i) many += "line " + std::to_string(i) + (i % 3 == 0 ? "\r\n" : i % 3 == 1 ? "\r" : "\n");
  std::vector<std::string> last80;
  for (int i = 20; i < 100; ++i) last80.push_back("line " + std::to_string(i));

  const std::vector<Row> rows = {
      {"lf", "a\nb\n", {"a", "b"}},
      {"crlf", "a\r\nb\r\n", {"a", "b"}},
      {"cr", "a\rb\r", {"a", "b"}},
      {"no final break", "a\nb", {"a", "b"}},
      {"empty line kept", "a\n\nb\n", {"a", "", "b"}},
      {"unicode separators",
       "a\xE2\x80\xA8"
       "b\xC2\x85"
       "c\x0c"
       "d",
       {"a", "b", "c", "d"}},
      {"bad bytes", "ok \xff\xfe end\n\xE2\x82\n", {"ok \xEF\xBF\xBD\xEF\xBF\xBD end", "\xEF\xBF\xBD"}},
      {"mixed endings, over 80", many, last80},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    write_all(path_, row.file);
    ActivityLog log(path_);
    log.load_existing();
    EXPECT_EQ(log.take_queued(), row.expected);
  }
}

TEST_F(ActivityLogTest, NoFileLoadsNothingAndFirstLineCreatesIt) {
  ActivityLog log(path_, [] { return at(0, 0, 0); });
  log.load_existing();
  EXPECT_TRUE(log.take_queued().empty());
  EXPECT_FALSE(fs::exists(path_));
  log.log("first");
  EXPECT_EQ(read_all(path_), "00:00:00  first\n");
}

TEST_F(ActivityLogTest, EarlierLinesComeBeforeThisRunsLines) {
  write_all(path_, "old\n");
  ActivityLog log(path_, [] { return at(1, 2, 3); });
  log.load_existing();
  log.log("new");
  EXPECT_EQ(log.take_queued(), (std::vector<std::string>{"old", "01:02:03  new"}));
  EXPECT_EQ(read_all(path_), "old\n01:02:03  new\n");  // reloaded lines are not written again
}

TEST_F(ActivityLogTest, ConcurrentWritersNeverInterleaveWithinALine) {
  ActivityLog log(path_, [] { return at(12, 0, 0); });
  constexpr int THREADS = 8, LINES = 200;
  std::vector<std::thread> writers;
  for (int t = 0; t < THREADS; ++t) {
    writers.emplace_back([&log, t] {
      for (int i = 0; i < LINES; ++i)
        log.log("thread " + std::to_string(t) + " line " + std::to_string(i) + " " +
                std::string(64, static_cast<char>('a' + t)));
    });
  }
  for (auto& w : writers) w.join();

  const auto lines = split_text_lines(read_all(path_));
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(THREADS * LINES));
  std::vector<int> next(THREADS, 0);
  for (const auto& line : lines) {
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "12:00:00  thread %d line %d", &t, &i), 2) << line;
    EXPECT_EQ(i, next[t]++) << "lines of one thread keep their order";
    EXPECT_EQ(line.substr(line.size() - 64), std::string(64, static_cast<char>('a' + t)));
  }
  EXPECT_EQ(log.take_queued().size(), lines.size());
}

}  // namespace
}  // namespace orvo
