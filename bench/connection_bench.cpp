// The live link's speed on loopback, in one run:
//
//   connection_bench [--benchmark_format=json]
//
// CommandToAck: a command queued in the portal simulator goes out on the open
// WebSocket, the connection manager hands it to its command handler (here one
// that answers with an "ack" message at once, without the journal), and the
// time ends when the simulator has recorded the acknowledgement. Each
// iteration also times one bare Beast WebSocket echo round trip on the same
// loopback (a text frame to an echo server and back); the counters give the
// median of each (op_p50_us, echo_p50_us) and their ratio (ratio_p50), and
// when the handler started (entered_p50_us: delivery and the command thread).
// The journal's share of a real command is timed alone in the same run
// (journal_p50_us, every 20th iteration, so the run stays short): a cloud
// Back accepted by the safety controller on its own journal and
// configuration file, and the acknowledgement stored and saved, as the
// command handling does, on the same disk. The target is the echo's 1.5
// times plus that: target_us = 1.5 * echo_p50_us + journal_p50_us, and
// of_target = (op_p50_us + journal_p50_us) / target_us, at most 1 when met.
//
// PresenceRoundTrip: the same for a presence challenge and its answer, which
// need no command thread: the session's own share of the cost. Beside it, in
// each iteration, the same challenge to a second device that is a bare Beast
// client answering on its own reading thread (floor_p50_us): what the
// simulator's side of the way costs with the least a client can do.
//
// DropToSessionBack: the simulator cuts the TCP connection; the time ends when
// the manager has its next session open ("Online"). The reconnect wait is
// taken out (a seam that returns at once): the product adds its first
// back-off wait of 1 to 1.2 s on top of the figure.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "orvo_leave_back_support/cloud/connection_manager.h"
#include "orvo_leave_back_support/config/app_config.h"
#include "orvo_leave_back_support/config/base64.h"
#include "orvo_v2_local/iso_time.h"
#include "orvo_v2_local/v2_local_controller.h"
#include "portal_sim.h"
#include "support/silent_overlay.h"

namespace {

namespace fs = std::filesystem;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

double micros(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// A bare Beast echo server on 127.0.0.1 and one client connected to it.
class Echo {
 public:
  Echo() : acceptor_(server_io_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)) {
    const auto port = acceptor_.local_endpoint().port();
    server_ = std::thread([this] {
      tcp::socket socket(server_io_);
      acceptor_.accept(socket);
      websocket::stream<tcp::socket> ws(std::move(socket));
      ws.accept();
      beast::flat_buffer buffer;
      beast::error_code ec;
      for (;;) {
        ws.read(buffer, ec);
        if (ec) return;
        ws.text(ws.got_text());
        ws.write(buffer.data(), ec);
        if (ec) return;
        buffer.consume(buffer.size());
      }
    });
    tcp::socket socket(client_io_);
    socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    client_ = std::make_unique<websocket::stream<tcp::socket>>(std::move(socket));
    client_->handshake("127.0.0.1:" + std::to_string(port), "/");
  }
  ~Echo() {
    beast::error_code ec;
    client_->close(websocket::close_code::normal, ec);
    server_.join();
  }
  double round_trip_us(const std::string& text) {
    const auto start = Clock::now();
    client_->text(true);
    client_->write(net::buffer(text));
    buffer_.consume(buffer_.size());
    client_->read(buffer_);
    return micros(Clock::now() - start);
  }

 private:
  net::io_context server_io_;
  net::io_context client_io_;
  tcp::acceptor acceptor_;
  std::thread server_;
  std::unique_ptr<websocket::stream<tcp::socket>> client_;
  beast::flat_buffer buffer_;
};

// A device that is no more than a Beast client: it answers each presence
// challenge and each command at once on its reading thread.
class BareDevice {
 public:
  BareDevice(orvo::sim::PortalSimulator& portal, const orvo::sim::DeviceInfo& device) {
    tcp::socket socket(io_);
    socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), portal.port()));
    socket.set_option(tcp::no_delay(true));
    ws_ = std::make_unique<websocket::stream<tcp::socket>>(std::move(socket));
    const std::string authorization = "Device " + device.device_id + "." + device.token;
    ws_->set_option(websocket::stream_base::decorator([authorization](websocket::request_type& request) {
      request.set("Authorization", authorization);
      request.set("X-Device-Version", "2.1.5");
    }));
    ws_->handshake("127.0.0.1:" + std::to_string(portal.port()), "/api/device/ws");
    reader_ = std::thread([this] {
      beast::flat_buffer buffer;
      beast::error_code ec;
      for (;;) {
        ws_->read(buffer, ec);
        if (ec) return;
        const orvo::Json message = orvo::Json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
        buffer.consume(buffer.size());
        if (!message.is_object()) continue;
        const std::string type = message.value("type", "");
        orvo::Json answer;
        if (type == "presence_challenge") {
          answer = {{"type", "presence_response"}, {"nonce", message.value("nonce", "")}};
        } else if (type == "command") {
          answer = {{"type", "ack"}, {"commandId", message.value("commandId", "")}, {"ok", true}};
        } else {
          continue;
        }
        ws_->text(true);
        ws_->write(net::buffer(answer.dump()), ec);
        if (ec) return;
      }
    });
  }
  ~BareDevice() {
    beast::error_code ec;
    ws_->next_layer().shutdown(tcp::socket::shutdown_both, ec);
    reader_.join();
  }

 private:
  net::io_context io_;
  std::unique_ptr<websocket::stream<tcp::socket>> ws_;
  std::thread reader_;
};

// The disk work of one real cloud Back, alone: the safety controller journals
// it (and saves the configuration as its cancel of the local shutdown does),
// then the acknowledgement is stored in recent_commands and saved. The cloud
// is unreachable and no safety thread runs, so nothing else touches the disk.
class Journal {
 public:
  explicit Journal(const fs::path& dir)
      : config_(paired_config(dir / "journal-config.json")),
        controller_([](std::function<void()>) {}, dir / "journal.db", config_, "2.1.5", "https://portal.invalid",
                    [](const std::string&) {},
                    [](const std::string&, const std::string&, const std::optional<orvo::Json>&,
                       const orvo::HttpHeaders&, double) -> orvo::Json { throw std::runtime_error("offline"); },
                    [](const std::vector<std::string>&) { return orvo::ShutdownRunResult{}; }, [](bool, long long) {},
                    std::make_shared<orvo::test::SilentOverlay>()) {}

  double back_us(int n) {
    const std::string id = "cmd-journal-" + std::to_string(n);
    const auto start = Clock::now();
    const orvo::OutcomeTriple outcome =
        controller_.accept_cloud_command("BACK", {{"requestId", id}, {"capturedAt", orvo::utc_iso()}});
    {
      std::lock_guard lock(config_->mutex);
      config_->recent_commands[id] = {{"type", "ack"},
                                      {"commandId", id},
                                      {"ok", outcome.ok},
                                      {"result", outcome.code},
                                      {"message", outcome.message},
                                      {"executedAt", orvo::utc_iso()},
                                      {"source", "WEBSOCKET"}};
      config_->save();
    }
    if (!outcome.ok) throw std::runtime_error("Back refused: " + outcome.message);
    return micros(Clock::now() - start);
  }

 private:
  static std::shared_ptr<orvo::AppConfig> paired_config(const fs::path& file) {
    auto config = std::make_shared<orvo::AppConfig>(file);
    config->email = "bench@example.test";
    config->encrypted_device_token = "bench-token";
    config->ws_url = "wss://portal.invalid/ws";
    return config;
  }

  std::shared_ptr<orvo::AppConfig> config_;
  orvo::V2LocalController controller_;
};

// When the command handler last started, on the steady clock: how much of a
// command's way is delivery and the command thread's start.
std::atomic<Clock::rep> handler_entered{0};

struct Rig {
  orvo::sim::PortalSimulator portal;
  orvo::sim::DeviceInfo device;
  orvo::sim::DeviceInfo bare;  // the BareDevice's
  fs::path dir;
  std::shared_ptr<orvo::AppConfig> config;
  std::shared_ptr<orvo::ConnectionManager> manager;
  std::mutex mu;
  std::condition_variable cv;
  int sessions = 0;

  Rig() {
    portal.start();
    device = portal.add_device(orvo::sim::DeviceSpec{"dev-bench", "token-b", "bench@example.com", "Bench", 900});
    bare = portal.add_device(orvo::sim::DeviceSpec{"dev-bare", "token-bare", "bare@example.com", "Bare", 900});
    dir = fs::temp_directory_path() / ("orvo-connection-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    config = std::make_shared<orvo::AppConfig>(dir / "config.json");
    config->portal_url = portal.origin();
    config->device_id = device.device_id;
    config->email = device.email;
    config->encrypted_device_token = "DEV:" + orvo::base64_encode(device.token);
    config->ws_url = portal.ws_url();
    orvo::ConnectionManager::Seams seams;
    seams.computer_name = [] { return std::string("BENCH-PC"); };
    seams.inventory = [] { return orvo::Json::object(); };
    seams.reconnect_wait = [](const orvo::Event& stop, double) { return stop.is_set(); };
    // What the command handling answers, without the journal behind it.
    seams.command_handler = [](orvo::ConnectionManager& m, const orvo::Json& message, const std::string&) {
      handler_entered = Clock::now().time_since_epoch().count();
      m._send_ws(orvo::Json{{"type", "ack"},
                            {"commandId", message.value("commandId", "")},
                            {"ok", true},
                            {"resultCode", "BENCH"},
                            {"sentAt", m.now_iso()}});
    };
    manager = std::make_shared<orvo::ConnectionManager>(
        config, [](const std::string&) {},
        [this](const std::string& text, const std::string&) {
          if (text.rfind("Online", 0) != 0) return;
          {
            std::lock_guard lock(mu);
            ++sessions;
          }
          cv.notify_all();
        },
        nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, seams);
    manager->start();
    wait_sessions(1);
  }
  ~Rig() {
    manager->stop(false);
    portal.stop();
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
  bool wait_sessions(int count) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return sessions >= count; }) &&
           portal.wait_for_ws(device.device_id, 1, std::chrono::seconds(10));
  }
};

Rig& rig() {
  static Rig* instance = new Rig();  // lives to the end: its threads do
  return *instance;
}

void BM_CommandToAck(benchmark::State& state) {
  Rig& r = rig();
  Echo echo;
  std::vector<double> ops;
  std::vector<double> echoes;
  int n = 0;
  std::vector<double> entered;
  std::vector<double> journal;
  std::vector<double> floors;
  Journal disk(r.dir);
  BareDevice bare(r.portal, r.bare);
  if (!r.portal.wait_for_ws(r.bare.device_id, 1, std::chrono::seconds(10))) {
    state.SkipWithError("the bare device did not connect");
    return;
  }
  auto command_us = [&](const std::string& device_id, const std::string& id) {
    const auto start = Clock::now();
    r.portal.queue_command(device_id, "V2_BACK", orvo::Json::object(), std::nullopt, id);
    if (!r.portal.wait_for_ack(id, std::chrono::seconds(10))) return -1.0;
    return micros(Clock::now() - start);
  };
  const std::string echo_text = R"({"type":"command","commandId":"cmd-echo","command":"V2_BACK","payload":{}})";
  for (auto _ : state) {
    const std::string id = "cmd-bench-" + std::to_string(++n);
    const auto start = Clock::now();
    const double op = command_us(r.device.device_id, id);
    const double entered_us = micros(Clock::time_point(Clock::duration(handler_entered.load())) - start);
    const double floor = command_us(r.bare.device_id, "cmd-floor-" + std::to_string(n));
    if (op < 0 || floor < 0) {
      state.SkipWithError("no acknowledgement");
      break;
    }
    ops.push_back(op);
    entered.push_back(entered_us);
    floors.push_back(floor);
    echoes.push_back(echo.round_trip_us(echo_text));
    if (n % 20 == 1) {
      try {
        journal.push_back(disk.back_us(n));
      } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        break;
      }
    }
  }
  state.counters["op_p50_us"] = median(ops);
  state.counters["echo_p50_us"] = median(echoes);
  state.counters["ratio_p50"] = median(echoes) > 0 ? median(ops) / median(echoes) : 0;
  state.counters["entered_p50_us"] = median(entered);
  state.counters["floor_p50_us"] = median(floors);
  state.counters["floor_ratio_p50"] = median(echoes) > 0 ? median(floors) / median(echoes) : 0;
  state.counters["journal_p50_us"] = median(journal);
  const double target = 1.5 * median(echoes) + median(journal);
  state.counters["target_us"] = target;
  state.counters["of_target"] = target > 0 ? (median(ops) + median(journal)) / target : 0;
}
BENCHMARK(BM_CommandToAck)->Iterations(2000)->UseRealTime();

// The session alone, without a command thread: a presence challenge from the
// simulator until its answer is recorded there, beside the same echo.
void BM_PresenceRoundTrip(benchmark::State& state) {
  Rig& r = rig();
  Echo echo;
  const orvo::sim::DeviceInfo& bare_device = r.bare;
  BareDevice bare(r.portal, bare_device);
  if (!r.portal.wait_for_ws(bare_device.device_id, 1, std::chrono::seconds(10))) {
    state.SkipWithError("the bare device did not connect");
    return;
  }
  std::vector<double> ops;
  std::vector<double> echoes;
  std::vector<double> floors;
  // The simulator counts the answers of every device; one challenge is out at a time.
  std::size_t answered = 0;
  for (const auto& m : r.portal.ws_messages()) {
    if (m.json.is_object() && m.json.value("type", "") == "presence_response") ++answered;
  }
  auto round_trip_us = [&](const std::string& device_id, const std::string& nonce) {
    const auto start = Clock::now();
    r.portal.send_presence_challenge(device_id, nonce);
    if (!r.portal.wait_for_ws_message("presence_response", ++answered, std::chrono::seconds(10))) return -1.0;
    return micros(Clock::now() - start);
  };
  int n = 0;
  for (auto _ : state) {
    const std::string nonce = "nonce-" + std::to_string(++n);
    const double op = round_trip_us(r.device.device_id, nonce);
    const double floor = round_trip_us(bare_device.device_id, nonce);
    if (op < 0 || floor < 0) {
      state.SkipWithError("no presence answer");
      break;
    }
    ops.push_back(op);
    floors.push_back(floor);
    echoes.push_back(echo.round_trip_us(R"({"type":"presence_challenge","nonce":"nonce-echo"})"));
  }
  state.counters["op_p50_us"] = median(ops);
  state.counters["echo_p50_us"] = median(echoes);
  state.counters["ratio_p50"] = median(echoes) > 0 ? median(ops) / median(echoes) : 0;
  state.counters["floor_p50_us"] = median(floors);
  state.counters["floor_ratio_p50"] = median(echoes) > 0 ? median(floors) / median(echoes) : 0;
}
BENCHMARK(BM_PresenceRoundTrip)->Iterations(2000)->UseRealTime();

void BM_DropToSessionBack(benchmark::State& state) {
  Rig& r = rig();
  std::vector<double> times;
  for (auto _ : state) {
    int before;
    {
      std::lock_guard lock(r.mu);
      before = r.sessions;
    }
    const auto start = Clock::now();
    r.portal.ws_drop(r.device.device_id);
    if (!r.wait_sessions(before + 1)) {
      state.SkipWithError("the session did not come back");
      break;
    }
    times.push_back(micros(Clock::now() - start));
  }
  state.counters["back_p50_us"] = median(times);
}
BENCHMARK(BM_DropToSessionBack)->Iterations(200)->UseRealTime();

}  // namespace
