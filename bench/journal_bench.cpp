// The journal's cost beside a bare SQLite commit on the same disk, in one run.
//
//   journal_bench [--benchmark_format=json]   (ORVO_BENCH_DIR picks the folder;
//                                               default: the system temp folder)
//
// BM_BareCommit is the floor: one long-lived connection in WAL mode with
// synchronous FULL, one INSERT of an action row per iteration, committed by
// itself. Each journal operation opens its own connection, sets its pragmas,
// runs (BEGIN IMMEDIATE where it reads and writes) and closes the connection;
// the difference is what that discipline costs. Every benchmark reports the
// median latency of one operation (p50_us) beside Google Benchmark's mean.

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

// Times each iteration by hand as well, for the median.
class Latencies {
 public:
  explicit Latencies(benchmark::State& state) : state_(state) { samples_.reserve(4096); }
  ~Latencies() {
    if (samples_.empty()) return;
    std::sort(samples_.begin(), samples_.end());
    state_.counters["p50_us"] = samples_[samples_.size() / 2];
    state_.counters["p90_us"] = samples_[samples_.size() * 9 / 10];
  }
  template <class F>
  void time(F&& f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    const auto end = std::chrono::steady_clock::now();
    samples_.push_back(std::chrono::duration<double, std::micro>(end - start).count());
  }

 private:
  benchmark::State& state_;
  std::vector<double> samples_;
};

void BM_BareCommit(benchmark::State& state) {
  const fs::path file = fresh_file("bare.db");
  { orvo::ActionJournal schema(file); }  // the same table and index as the journal's
  SQLite::Database db(file, SQLite::OPEN_READWRITE);
  db.exec("PRAGMA journal_mode = WAL");
  db.exec("PRAGMA synchronous = FULL");
  SQLite::Statement insert(db,
                           "INSERT INTO local_actions (action_id, action_type, session_id, leave_action_id,"
                           " reason_id, captured_at, language, status, payload_json, attempt_count,"
                           " next_attempt_epoch, created_epoch, updated_epoch)"
                           " VALUES (?, 'BACK', '', '', '', ?, 'en', 'PENDING', '{\"requestId\":\"x\"}', 0, 0, ?, ?)");
  long n = 0;
  Latencies lat(state);
  for (auto _ : state) {
    lat.time([&] {
      insert.bind(1, "bare-" + std::to_string(n++));
      insert.bind(2, "2026-03-01T08:30:00Z");
      insert.bind(3, 1772353800.0);
      insert.bind(4, 1772353800.0);
      insert.exec();
      insert.reset();
    });
  }
}

void BM_AddAction(benchmark::State& state) {
  orvo::ActionJournal journal(fresh_file("add_action.db"));
  long n = 0;
  Latencies lat(state);
  for (auto _ : state) {
    lat.time([&] {
      const std::string id = "back-" + std::to_string(n++);
      benchmark::DoNotOptimize(journal.add_action(id, "BACK", "", "", "", "", "en", orvo::Json{{"requestId", id}}));
    });
  }
}

void BM_BeginLeaveTimer(benchmark::State& state) {
  orvo::ActionJournal journal(fresh_file("begin_leave.db"));
  long n = 0;
  Latencies lat(state);
  for (auto _ : state) {
    lat.time([&] {
      benchmark::DoNotOptimize(
          journal.begin_leave_timer("leave-" + std::to_string(n++), "lunch", "2026-03-01T08:30:00Z", 1800, "en"));
    });
  }
}

void BM_Timer(benchmark::State& state) {
  orvo::ActionJournal journal(fresh_file("timer.db"));
  journal.begin_leave_timer("leave-1", "lunch", "", 1800, "en");
  Latencies lat(state);
  for (auto _ : state) {
    lat.time([&] { benchmark::DoNotOptimize(journal.timer()); });
  }
}

class SilentOverlay final : public orvo::OverlayInterface {
 public:
  void set_emergency_callback(std::function<void()>) override {}
  void show(const orvo::TimerRecord&, long long, const std::string&) override {}
  void hide() override {}
  bool confirm_emergency(const std::string&) override { return false; }
  void notify_back_saved(const std::string&) override {}
};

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
      std::make_shared<SilentOverlay>());
  long n = 0;
  Latencies lat(state);
  for (auto _ : state) {
    lat.time([&] {
      const orvo::Json payload = {{"requestId", "back-" + std::to_string(n++)}, {"capturedAt", orvo::utc_iso()}};
      const orvo::OutcomeTriple outcome = controller.accept_cloud_command("BACK", payload);
      if (!outcome.ok) state.SkipWithError(("Back refused: " + outcome.message).c_str());
    });
  }
}

// Each write is fsync-bound: time, not CPU, is what counts.
BENCHMARK(BM_BareCommit)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_AddAction)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_BeginLeaveTimer)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_Timer)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_BackAcceptance)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0);
// The floor once more at the end, so a disk that changed its pace during the
// run shows.
BENCHMARK(BM_BareCommit)->Name("BM_BareCommit/again")->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0);

}  // namespace
