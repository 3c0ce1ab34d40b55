// How long the time-outs the tests check by their outcome really take: a
// named-mutex wait that times out, and an HTTP request whose server never
// answers. The counters give the time asked for (asked_ms) and the median
// overshoot beyond it (late_p50_ms); the tests assert neither.
//
//   timeouts_bench [--benchmark_format=json]

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include "orvo_leave_back_support/cloud/http_client.h"
#include "platform/kernel_objects.h"

namespace {

using Clock = std::chrono::steady_clock;

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void report(benchmark::State& state, double asked_ms, const std::vector<double>& took_ms) {
  std::vector<double> late;
  for (const double took : took_ms) late.push_back(took - asked_ms);
  state.counters["asked_ms"] = asked_ms;
  state.counters["late_p50_ms"] = median(late);
}

// A mutex this thread owns, waited for from another thread.
void BM_MutexWaitTimeOut(benchmark::State& state) {
  const auto asked = static_cast<std::uint32_t>(state.range(0));
  auto objects = orvo::platform::system_kernel_objects();
  const std::string name = "Local\\OrvoBench_" + std::to_string(::getpid()) + "_timeout";
  auto owner = objects->create_mutex(name, true);
  auto other = objects->create_mutex(name, false);
  if (!owner.handle || !other.handle) throw std::runtime_error("cannot create the mutex");
  std::vector<double> took;
  for (auto _ : state) {
    const auto start = Clock::now();
    const auto result = std::async(std::launch::async, [&] { return other.handle->wait(asked); }).get();
    took.push_back(ms_since(start));
    if (result != orvo::platform::WaitResult::timeout) state.SkipWithError("the wait did not time out");
  }
  owner.handle->release();
  report(state, asked, took);
}
BENCHMARK(BM_MutexWaitTimeOut)->Arg(250)->Arg(1000)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// A listener that takes the connection (the kernel completes the handshake)
// and never reads or answers.
void BM_HttpReadTimeOut(benchmark::State& state) {
  const double asked_s = static_cast<double>(state.range(0)) / 1000.0;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/x";
  std::vector<double> took;
  for (auto _ : state) {
    const auto start = Clock::now();
    try {
      orvo::HttpClient::json_request(url, {.timeout = asked_s});
      state.SkipWithError("the request was answered");
    } catch (const std::exception&) {
      // the time-out error: what is measured
    }
    took.push_back(ms_since(start));
  }
  ::close(fd);
  report(state, static_cast<double>(state.range(0)), took);
}
BENCHMARK(BM_HttpReadTimeOut)->Arg(400)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
