// orvo-portal-sim: the portal simulator as a program. See --help.

#include <sys/time.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <mutex>
#include <string>

#include "portal_sim.h"

namespace {

const char* kUsage = R"(Usage: orvo-portal-sim [options]

An in-memory stand-in for the Orvo Attendance cloud portal. Serves every
exchange the desktop application makes (version, bootstrap, WebSocket,
fallback poll and acknowledgement, local events, offline, attendance action
and state), a dashboard for people at http://HOST:PORT/__sim/ and a JSON
control interface under /__sim/ for tests. Logs one line per request to
standard output; stops cleanly on SIGINT and SIGTERM.

Options:
  --port N             port to listen on (default 8765; 0 picks a free one)
  --host ADDR          address to listen on (default 127.0.0.1)
  --tls                serve HTTPS/WSS with a certificate made at start (plain
                       HTTP keeps working on the same port for the dashboard)
  --cert-file PATH     where to write the CA certificate (TLS; default: a file
                       in the temp folder, removed at exit). Hand it to the
                       application with ORVO_EXTRA_CA_BUNDLE=PATH
  --auto-approve       approve every pairing request at its first status poll
  --device ID:TOKEN    a device paired from the start (repeatable)
  --min-version V      minimum application version (older ones must update)
  --latest-version V   latest application version (default 2.1.5)
  --poll-after S       "pollAfterSeconds" of fallback poll answers (default 15)
  --bootstrap-ttl S    lifetime of a pairing request in seconds (default 600)
  --threads N          network threads (default 2)
  --quiet              no per-request log lines
  -h, --help           this text

Once it serves it prints the line "orvo-portal-sim listening on ORIGIN".

Demo: build with the "demo" preset (PORTAL_URL http://127.0.0.1:8765), run
  build/default/bin/orvo-portal-sim --port 8765
then start the application and approve the pairing on the dashboard.
)";

std::mutex out_mu;

void print_line(const std::string& line) {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  std::tm tm{};
  localtime_r(&tv.tv_sec, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%H:%M:%S", &tm);
  std::lock_guard lock(out_mu);
  std::printf("[%s.%03ld] %s\n", stamp, static_cast<long>(tv.tv_usec / 1000), line.c_str());
  std::fflush(stdout);
}

[[noreturn]] void usage_error(const std::string& message) {
  std::fprintf(stderr, "orvo-portal-sim: %s\n\n%s", message.c_str(), kUsage);
  std::exit(2);
}

long number_arg(const std::string& name, const char* value) {
  try {
    std::size_t used = 0;
    long v = std::stol(value, &used);
    if (used != std::string(value).size() || v < 0) throw std::invalid_argument("");
    return v;
  } catch (...) {
    usage_error(name + " needs a whole number, not '" + value + "'");
  }
}

}  // namespace

int main(int argc, char** argv) {
  orvo::sim::SimOptions options;
  options.port = 8765;
  bool quiet = false;
  std::vector<std::pair<std::string, std::string>> devices;
  orvo::sim::VersionPolicy version;
  int poll_after = 15;

  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) usage_error(a + " needs a value");
      return argv[++i];
    };
    if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (a == "--port") {
      long p = number_arg(a, value());
      if (p > 65535) usage_error("--port must be at most 65535");
      options.port = static_cast<std::uint16_t>(p);
    } else if (a == "--host") {
      options.host = value();
    } else if (a == "--tls") {
      options.tls = true;
    } else if (a == "--cert-file") {
      options.cert_file = value();
    } else if (a == "--auto-approve") {
      options.auto_approve = true;
    } else if (a == "--device") {
      std::string v = value();
      auto dot = v.find(':');
      if (dot == std::string::npos || dot == 0 || dot + 1 == v.size()) usage_error("--device needs ID:TOKEN");
      devices.emplace_back(v.substr(0, dot), v.substr(dot + 1));
    } else if (a == "--min-version") {
      version.minimum_version = value();
    } else if (a == "--latest-version") {
      version.latest_version = value();
    } else if (a == "--poll-after") {
      poll_after = static_cast<int>(number_arg(a, value()));
    } else if (a == "--bootstrap-ttl") {
      options.bootstrap_ttl = std::chrono::seconds(number_arg(a, value()));
    } else if (a == "--threads") {
      options.threads = static_cast<int>(std::max(1L, number_arg(a, value())));
    } else if (a == "--quiet") {
      quiet = true;
    } else {
      usage_error("unknown option " + a);
    }
  }
  if (!quiet) options.log = print_line;

  // Signals go to sigwait below; the network threads inherit the mask.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  orvo::sim::PortalSimulator sim(options);
  try {
    sim.start();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "orvo-portal-sim: %s\n", e.what());
    return 1;
  }
  sim.set_version_policy(version);
  sim.set_poll_after_seconds(poll_after);
  for (auto& [id, token] : devices) {
    orvo::sim::DeviceSpec spec;
    spec.device_id = id;
    spec.token = token;
    sim.add_device(spec);
  }
  {
    // Read everything first: the simulator's lock is never taken under out_mu.
    const std::string origin = sim.origin();
    const std::string cert = sim.cert_file();
    const unsigned port = sim.port();
    std::lock_guard lock(out_mu);
    std::printf("orvo-portal-sim listening on %s\n", origin.c_str());
    if (options.tls) std::printf("TLS CA certificate: %s (ORVO_EXTRA_CA_BUNDLE=%s)\n", cert.c_str(), cert.c_str());
    std::printf("Dashboard: http://%s:%u/__sim/\n", options.host.c_str(), port);
    std::fflush(stdout);
  }

  int sig = 0;
  sigwait(&set, &sig);
  print_line(std::string("received ") + (sig == SIGINT ? "SIGINT" : "SIGTERM") + ", stopping");
  sim.stop();
  return 0;
}
