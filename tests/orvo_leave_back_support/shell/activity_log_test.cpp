#include "orvo_leave_back_support/shell/activity_log.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "orvo_leave_back_support/shell/entry.h"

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

TEST_F(ActivityLogTest, UnwritableFileStillShowsEveryLineAndIsSaidOnceWithTheReason) {
  fs::create_directories(path_);  // a folder where the file should be: every open fails
  ActivityLog log(path_, [] { return at(9, 0, 5); });
  const std::string notice = "The log file cannot be written (Cannot open " + path_.string() +
                             ": Is a directory); lines are shown in this window only.";
  ::testing::internal::CaptureStderr();
  log.log("still shown");
  log.log("and this");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Orvo Attendance: " + notice + "\n");
  EXPECT_EQ(log.take_queued(),
            (std::vector<std::string>{"09:00:05  still shown", "09:00:05  " + notice, "09:00:05  and this"}));

  // Once the file can be written again, a new failure is news again.
  fs::remove(path_);
  log.log("stored");
  fs::remove(path_);
  fs::create_directories(path_);
  ::testing::internal::CaptureStderr();
  log.log("lost again");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Orvo Attendance: " + notice + "\n");
}

TEST_F(ActivityLogTest, TheFileIsCreatedForItsUserAlone) {
  ActivityLog log(path_, [] { return at(9, 0, 5); });
  log.log("private");
  EXPECT_EQ(fs::status(path_).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(ActivityLogTest, AFullFileBecomesTheOlderOneAndANewFileBegins) {
  write_all(path_.string() + ".1", "oldest\n");
  write_all(path_, "old\n");
  fs::resize_file(path_, LOG_ROTATE_BYTES - 1);
  ActivityLog log(path_, [] { return at(7, 0, 0); });
  log.log("one more fits");
  EXPECT_EQ(fs::file_size(path_), LOG_ROTATE_BYTES - 1 + std::string("07:00:00  one more fits\n").size());
  log.log("rotated");
  EXPECT_EQ(read_all(path_), "07:00:00  rotated\n");
  EXPECT_EQ(fs::file_size(path_.string() + ".1"),
            LOG_ROTATE_BYTES - 1 + std::string("07:00:00  one more fits\n").size());
  EXPECT_EQ(read_all(path_.string() + ".1").substr(0, 4), "old\n");
  EXPECT_EQ(log.take_queued(), (std::vector<std::string>{"07:00:00  one more fits", "07:00:00  rotated"}));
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

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// In a child process: the address space in use now and 256 MiB more, then
// the reload; exits 0 when it queued exactly `expected`.
[[noreturn]] void reload_with_little_memory(const fs::path& path, const std::vector<std::string>& expected) {
  long pages = 0;
  std::ifstream("/proc/self/statm") >> pages;
  const rlim_t limit = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + (rlim_t{256} << 20);
  const rlimit bound{limit, limit};
  ::setrlimit(RLIMIT_AS, &bound);
  ActivityLog log(path);
  log.load_existing();
  std::_Exit(log.take_queued() == expected ? 0 : 1);
}

// A log of 3 GB (sparse: the disk holds only its end). The reload reads the
// end alone; reading the whole file would need more memory than the child
// below may have, and would show nothing.
TEST_F(ActivityLogTest, AHugeFileIsReloadedFromItsEndInBoundedMemory) {
  if (kSanitized) GTEST_SKIP() << "sanitizers reserve address space beyond any limit";
  std::string lines;
  std::vector<std::string> expected;
  for (int i = 0; i < 100; ++i) {
    lines += "line " + std::to_string(i) + "\n";
    if (i >= 20) expected.push_back("line " + std::to_string(i));
  }
  write_all(path_, "");
  fs::resize_file(path_, std::uintmax_t{3} << 30);
  std::ofstream(path_, std::ios::binary | std::ios::app) << lines;

  EXPECT_EXIT(reload_with_little_memory(path_, expected), ::testing::ExitedWithCode(0), "");
}

TEST(LastLogLines, AnEndCutFromALargerFileLeavesOutItsFirstPartialLine) {
  struct Row {
    const char* name;
    std::string tail;
    bool starts_file;
    std::vector<std::string> expected;
  };
  const std::vector<Row> rows = {
      {"the whole file", "a\nb\n", true, {"a", "b"}},
      {"cut inside a line", "ial\nb\nc", false, {"b", "c"}},
      {"cut inside CR LF", "\nb\r\n", false, {"b"}},
      {"cut inside a multi-byte separator",
       "\x80\xA8"
       "b\n",
       false,
       {}},
      {"only a partial line", "abc", false, {}},
      {"nothing", "", false, {}},
      {"more than asked", "x\n1\n2\n3\n", false, {"2", "3"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(last_log_lines(row.tail, row.starts_file, 2), row.expected);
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

// The entry's report of a failure that ended the start goes to the same file.
TEST_F(ActivityLogTest, AFatalReportGoesToTheLogFileWhichIsNamed) {
  write_all(path_, "earlier\n");
  const std::runtime_error error("the window could not be built");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(record_fatal_report(error, path_), path_.string());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(read_all(path_), "earlier\n" + fatal_report(error));
}

// The "See:" line must not send the user to a file that holds nothing.
TEST_F(ActivityLogTest, AFatalReportTheLogCannotTakeGoesToStandardErrorAndSaysSo) {
  fs::create_directory(path_);  // a folder where the file should be
  const std::runtime_error error("the window could not be built");
  ::testing::internal::CaptureStderr();
  const std::string where = record_fatal_report(error, path_);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), fatal_report(error));
  EXPECT_EQ(where, "the standard error output (the log file cannot be written: Cannot open " + path_.string() +
                       ": Is a directory)");
}

}  // namespace
}  // namespace orvo
