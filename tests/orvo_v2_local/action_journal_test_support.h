#pragma once

// Fixtures of the journal tests: a clock the test moves by hand and a
// throw-away folder that holds a real journal file.

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "orvo_v2_local/action_journal.h"
#include "orvo_v2_local/clock.h"

namespace orvo::testing {

class ManualClock final : public Clock {
 public:
  explicit ManualClock(double now = 1772353800.0) : now_(now) {}
  double now() const override { return now_.load(); }
  void set(double now) { now_.store(now); }
  void advance(double seconds) { now_.store(now_.load() + seconds); }

 private:
  std::atomic<double> now_;
};

// A fresh folder under the system's temporary folder, removed with the object.
class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ =
        std::filesystem::temp_directory_path() / ("orvo-journal-" + std::to_string(rd()) + "-" + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

class JournalTest : public ::testing::Test {
 protected:
  JournalTest()
      : clock_(std::make_shared<ManualClock>()),
        file_(dir_.path() / "data" / "v2_action_journal.db"),
        journal_(std::make_unique<ActionJournal>(file_, clock_)) {}

  // A second, independent connection to the same file, as another process
  // would have.
  SQLite::Database raw() const { return SQLite::Database(file_, SQLite::OPEN_READWRITE, 10000); }

  TempDir dir_;
  std::shared_ptr<ManualClock> clock_;
  std::filesystem::path file_;
  std::unique_ptr<ActionJournal> journal_;
};

}  // namespace orvo::testing
