// The journal's cost beside a bare SQLite commit on the same disk, in one run.
//
//   journal_bench [--benchmark_format=json]   (ORVO_BENCH_DIR picks the folder;
//                                               default: the system temp folder)
//
// Every write benchmark runs its operation and a bare SQLite commit in turn
// in each iteration: one long-lived connection in WAL mode with synchronous
// FULL, one INSERT of an action row, committed by itself. Each journal
// operation instead opens its own connection, sets its pragmas, runs (BEGIN
// IMMEDIATE where it reads and writes) and closes the connection. The
// counters give the median of each (op_p50_us, bare_p50_us) and their ratio
// (ratio_p50); Google Benchmark's own time column is the sum of both.

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "orvo_leave_back_support/config/app_config.h"
#include "orvo_v2_local/action_journal.h"
#include "orvo_v2_local/iso_time.h"
#include "orvo_v2_local/v2_local_controller.h"
#include "support/silent_overlay.h"

namespace {

namespace fs = std::filesystem;

// One folder for every file of the run, so all of them share one disk.
const fs::path& bench_dir() {
  // Leaked on purpose: the exit handler below still needs it after static
  // objects are gone.
  static const fs::path* const dir = [] {
    const char* chosen = std::getenv("ORVO_BENCH_DIR");
    const fs::path base = chosen && *chosen ? fs::path(chosen) : fs::temp_directory_path();
    auto* d = new fs::path(base / ("orvo-journal-bench-" + std::to_string(::getpid())));
    fs::create_directories(*d);
    return d;
  }();
  static const bool cleanup_registered = [] {
    return std::atexit([] {
             std::error_code ec;
             fs::remove_all(*dir, ec);
           }) == 0;
  }();
  (void)cleanup_registered;
  return *dir;
}

fs::path fresh_file(const std::string& name) {
  const fs::path file = bench_dir() / name;
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(file.string() + suffix);
  return file;
}

// Median and 90th percentile of hand-timed samples, in microseconds.
class Samples {
 public:
  Samples() { values_.reserve(4096); }
  template <class F>
  void time(F&& f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    const auto end = std::chrono::steady_clock::now();
    values_.push_back(std::chrono::duration<double, std::micro>(end - start).count());
  }
  double percentile(double p) {
    if (values_.empty()) return 0;
    std::sort(values_.begin(), values_.end());
    return values_[static_cast<std::size_t>(p * static_cast<double>(values_.size() - 1))];
  }

 private:
  std::vector<double> values_;
};

// The floor: one long-lived connection in WAL mode with synchronous FULL, one
// INSERT of an action row per call, committed by itself.
class BareCommitter {
 public:
  explicit BareCommitter(const std::string& name) : file_(fresh_file(name)) {
    { orvo::ActionJournal schema(file_); }  // the journal's own table and index
    db_ = std::make_unique<SQLite::Database>(file_, SQLite::OPEN_READWRITE);
    db_->exec("PRAGMA journal_mode = WAL");
    db_->exec("PRAGMA synchronous = FULL");
    insert_ = std::make_unique<SQLite::Statement>(
        *db_,
        "INSERT INTO local_actions (action_id, action_type, session_id, leave_action_id, reason_id, captured_at,"
        " language, status, payload_json, attempt_count, next_attempt_epoch, created_epoch, updated_epoch)"
        " VALUES (?, 'BACK', '', '', '', ?, 'en', 'PENDING', ?, 0, 0, ?, ?)");
  }
  void commit() {
    const std::string id = "bare-" + std::to_string(n_++);
    insert_->bind(1, id);
    insert_->bind(2, "2026-03-01T08:30:00Z");
    insert_->bind(3, "{\"requestId\":\"" + id + "\"}");
    insert_->bind(4, 1772353800.0);
    insert_->bind(5, 1772353800.0);
    insert_->exec();
    insert_->reset();
  }

 private:
  fs::path file_;
  std::unique_ptr<SQLite::Database> db_;
  std::unique_ptr<SQLite::Statement> insert_;
  long n_ = 0;
};

// Runs the operation and a bare commit in turn in every iteration, so that
// both meet the same disk at the same moment even when its pace changes,
// and reports both medians and their ratio.
template <class Op>
void paired_with_bare_commit(benchmark::State& state, const std::string& name, Op&& op) {
  BareCommitter bare(name + "-bare.db");
  Samples op_us, bare_us;
  long n = 0;
  for (auto _ : state) {
    op_us.time([&] { op(n); });
    bare_us.time([&] { bare.commit(); });
    ++n;
  }
  const double op50 = op_us.percentile(0.5), bare50 = bare_us.percentile(0.5);
  state.counters["op_p50_us"] = op50;
  state.counters["op_p90_us"] = op_us.percentile(0.9);
  state.counters["bare_p50_us"] = bare50;
  state.counters["ratio_p50"] = bare50 > 0 ? op50 / bare50 : 0;
}

void BM_AddAction(benchmark::State& state) {
  orvo::ActionJournal journal(fresh_file("add_action.db"));
  paired_with_bare_commit(state, "add_action", [&](long n) {
    const std::string id = "back-" + std::to_string(n);
    benchmark::DoNotOptimize(journal.add_action(id, "BACK", "", "", "", "", "en", orvo::Json{{"requestId", id}}));
  });
}

void BM_BeginLeaveTimer(benchmark::State& state) {
  orvo::ActionJournal journal(fresh_file("begin_leave.db"));
  paired_with_bare_commit(state, "begin_leave", [&](long n) {
    benchmark::DoNotOptimize(
        journal.begin_leave_timer("leave-" + std::to_string(n), "lunch", "2026-03-01T08:30:00Z", 1800, "en"));
  });
}

// The same INSERT under the journal's connection discipline but without the
// journal code: a new connection, the three pragmas, the statement, the
// close. Shows how much of a journal write is the discipline itself.
void BM_ConnectionPerCommit(benchmark::State& state) {
  const fs::path file = fresh_file("connection_per_commit.db");
  { orvo::ActionJournal schema(file); }
  paired_with_bare_commit(state, "connection_per_commit", [&](long n) {
    SQLite::Database db(file, SQLite::OPEN_READWRITE, 10000);
    db.exec("PRAGMA busy_timeout = 10000");
    db.exec("PRAGMA journal_mode = WAL");
    db.exec("PRAGMA synchronous = FULL");
    SQLite::Statement insert(db,
                             "INSERT INTO local_actions (action_id, action_type, captured_at, created_epoch,"
                             " updated_epoch) VALUES (?, 'BACK', '2026-03-01T08:30:00Z', 1, 1)");
    insert.bind(1, "own-" + std::to_string(n));
    insert.exec();
  });
}

// A read, against an absolute target: the UI reads the timer every 500 ms.
void BM_Timer(benchmark::State& state) {
  orvo::ActionJournal journal(fresh_file("timer.db"));
  journal.begin_leave_timer("leave-1", "lunch", "", 1800, "en");
  Samples us;
  for (auto _ : state) {
    us.time([&] { benchmark::DoNotOptimize(journal.timer()); });
  }
  state.counters["op_p50_us"] = us.percentile(0.5);
  state.counters["op_p90_us"] = us.percentile(0.9);
}

// A whole cloud Back: journal the action, move the timer, cancel the local
// shutdown (which saves the configuration file and clears the final flag),
// answer. No safety thread runs; the cloud is unreachable.
void BM_BackAcceptance(benchmark::State& state) {
  auto config = std::make_shared<orvo::AppConfig>(fresh_file("config.json"));
  config->email = "bench@example.test";
  config->encrypted_device_token = "bench-token";
  config->ws_url = "wss://portal.invalid/ws";
  orvo::V2LocalController controller(
      [](std::function<void()>) {}, fresh_file("back.db"), config, "2.1.5", "https://portal.invalid",
      [](const std::string&) {},
      [](const std::string&, const std::string&, const std::optional<orvo::Json>&, const orvo::HttpHeaders&,
         double) -> orvo::Json { throw std::runtime_error("offline"); },
      [](const std::vector<std::string>&) { return orvo::ShutdownRunResult{}; }, [](bool, long long) {},
      std::make_shared<orvo::test::SilentOverlay>());
  paired_with_bare_commit(state, "back", [&](long n) {
    const orvo::Json payload = {{"requestId", "back-" + std::to_string(n)}, {"capturedAt", orvo::utc_iso()}};
    const orvo::OutcomeTriple outcome = controller.accept_cloud_command("BACK", payload);
    if (!outcome.ok) state.SkipWithError(("Back refused: " + outcome.message).c_str());
  });
}

// Each write is fsync-bound: time, not CPU, is what counts. Read the
// counters: op_p50_us and bare_p50_us are medians of single operations,
// ratio_p50 their quotient.
BENCHMARK(BM_AddAction)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_BeginLeaveTimer)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_ConnectionPerCommit)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_Timer)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_BackAcceptance)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(3.0);

}  // namespace
