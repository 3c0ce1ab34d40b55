// The journal on a failing or damaged disk: errors that say which file and
// which operation, files left behind by a crash, a damaged file at start and
// the permissions of the files.

#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "orvo_v2_local/action_journal.h"
#include "orvo_v2_local/action_journal_test_support.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace orvo {
namespace {

using testing::JournalTest;

std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

TEST_F(JournalTest, ALeaveAndItsCountdownAreWrittenTogetherOrNotAtAll) {
  raw().exec(
      "CREATE TRIGGER full_disk BEFORE UPDATE ON local_timer WHEN NEW.state = 'PENDING_CLOUD'"
      " BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
  EXPECT_THROW(journal_->add_leave_and_begin_timer("leave-1", "r", "", "en", Json{{"reasonId", "r"}}, 600),
               SQLite::Exception);
  EXPECT_FALSE(journal_->get_action("leave-1"));
  EXPECT_FALSE(journal_->next_pending_action());
  EXPECT_EQ(journal_->timer().state, TimerState::Idle);

  raw().exec("DROP TRIGGER full_disk");
  const TimerRecord timer = journal_->add_leave_and_begin_timer("leave-1", "r", "", "th", Json{{"reasonId", "r"}}, 10);
  EXPECT_EQ(timer.state, TimerState::PendingCloud);
  EXPECT_EQ(timer.leave_action_id, "leave-1");
  EXPECT_EQ(timer.duration_seconds, 30);
  const auto action = journal_->get_action("leave-1");
  ASSERT_TRUE(action);
  EXPECT_EQ(action->action_type, "LEAVE");
  EXPECT_EQ(action->status, ActionStatus::Pending);
  EXPECT_EQ(action->language, "th");
  EXPECT_EQ(action->payload_json, R"({"reasonId":"r"})");
}

TEST_F(JournalTest, ErrorsNameTheFileAndTheOperation) {
  journal_->add_action("leave-1", "LEAVE");
  raw().exec(
      "CREATE TRIGGER full_disk BEFORE UPDATE ON local_actions"
      " BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END;"
      "CREATE TRIGGER full_disk_too BEFORE INSERT ON local_actions"
      " BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
  struct Row {
    std::string name;
    std::function<void()> run;
    std::string operation;
  };
  const std::vector<Row> rows = {
      {"write refused", [&] { journal_->fail_action("leave-1", "e"); }, "fail_action"},
      {"write refused in a transaction", [&] { journal_->add_action("back-1", "BACK"); }, "add_action"},
      {"file replaced by a folder",
       [&] {
         std::filesystem::rename(file_, dir_.path() / "aside.db");
         std::filesystem::create_directory(file_);
         journal_->timer();
       },
       "timer"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    try {
      row.run();
      ADD_FAILURE() << "no error";
    } catch (const SQLite::Exception& error) {
      const std::string text = error.what();
      EXPECT_EQ(text.rfind("Journal " + file_.string() + ": " + row.operation + " failed: ", 0), 0u) << text;
    }
  }
}

TEST_F(JournalTest, EmptyOrShortWalAndShmFilesLeftBehindDoNotBreakTheNextStart) {
  struct Row {
    std::string name;
    std::string bytes;
  };
  const std::vector<Row> rows = {{"empty", ""}, {"three bytes", "abc"}};
  journal_->add_action("kept", "BACK");
  journal_.reset();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    write_bytes(file_.string() + "-wal", row.bytes);
    write_bytes(file_.string() + "-shm", row.bytes);
    ActionJournal reopened(file_, clock_);
    EXPECT_TRUE(reopened.get_action("kept"));
    EXPECT_TRUE(reopened.add_action("new-" + row.name, "BACK"));
    EXPECT_EQ(reopened.timer().state, TimerState::Idle);
  }
  ActionJournal last(file_, clock_);
  EXPECT_TRUE(last.get_action("new-empty"));
  EXPECT_TRUE(last.get_action("new-three bytes"));
}

TEST_F(JournalTest, ADamagedFileStopsTheStartAndIsLeftUntouched) {
  for (int i = 0; i < 300; ++i) {
    journal_->add_action("action-" + std::to_string(i), "BACK", "", "", "", "", "en",
                         Json{{"note", std::string(200, 'x')}});
  }
  journal_.reset();  // the last close writes everything into the file itself

  struct Row {
    std::string name;
    std::function<std::string(std::string)> damage;
  };
  const std::vector<Row> rows = {
      {"page with broken cell pointers",
       [](std::string bytes) {
         for (std::size_t i = 8; i < 200; ++i) bytes[4 * 4096 + i] = '\xff';
         return bytes;
       }},
      {"not a database at all", [](std::string bytes) { return std::string(bytes.size(), 'Z'); }},
  };
  const std::string good = file_bytes(file_);
  ASSERT_GT(good.size(), 5u * 4096);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    write_bytes(file_, row.damage(good));
    const std::string damaged = file_bytes(file_);
    try {
      ActionJournal opened(file_, clock_);
      ADD_FAILURE() << "opened";
    } catch (const JournalDamagedError& error) {
      const std::string text = error.what();
      EXPECT_NE(text.find(file_.string()), std::string::npos) << text;
      EXPECT_NE(text.find("quick_check"), std::string::npos) << text;
      EXPECT_NE(text.find("move it"), std::string::npos) << text;
    }
    EXPECT_EQ(file_bytes(file_), damaged);
  }
  write_bytes(file_, good);
  ActionJournal repaired(file_, clock_);
  EXPECT_TRUE(repaired.get_action("action-299"));
}

#ifndef _WIN32
mode_t mode_of(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 0777;
}

TEST(JournalPermissions, FileWalAndShmAreTheOwnersOnly) {
  testing::TempDir dir;
  const mode_t old_mask = ::umask(022);
  const std::filesystem::path file = dir.path() / "v2_action_journal.db";
  {
    ActionJournal journal(file);
    // A second connection keeps the -wal and -shm files in place.
    SQLite::Database other(file, SQLite::OPEN_READWRITE);
    other.exec("SELECT COUNT(*) FROM local_timer");
    journal.add_action("a", "BACK");
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(mode_of(file.string() + "-wal"), 0600u);
    EXPECT_EQ(mode_of(file.string() + "-shm"), 0600u);
  }
  // A file an earlier version left readable by everyone.
  ::chmod(file.c_str(), 0644);
  { ActionJournal journal(file); }
  EXPECT_EQ(mode_of(file), 0600u);
  ::umask(old_mask);
}
#endif

}  // namespace
}  // namespace orvo
