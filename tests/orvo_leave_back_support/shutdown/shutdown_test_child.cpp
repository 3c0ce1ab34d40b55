// A stand-in for the shutdown command in the runner's tests. Works through
// its arguments in order:
//   --out TEXT        write TEXT to standard output
//   --err TEXT        write TEXT to standard error
//   --big N           write N bytes to each stream, alternating in small pieces
//   --pid-file PATH   write this process's id to PATH
//   --sleep-ms N      sleep N milliseconds
//   --close-streams   close standard output and standard error
//   --exit N          exit with N at once
//   --echo-args       print every argument after this one as a JSON array, and exit 0
// and exits 0 at the end.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    const auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "shutdown_test_child: %s needs a value\n", option.c_str());
        std::exit(200);
      }
      return argv[++i];
    };
    if (option == "--out") {
      const std::string text = value();
      std::fwrite(text.data(), 1, text.size(), stdout);
      std::fflush(stdout);
    } else if (option == "--err") {
      const std::string text = value();
      std::fwrite(text.data(), 1, text.size(), stderr);
      std::fflush(stderr);
    } else if (option == "--big") {
      long long remaining = std::stoll(value());
      const std::string piece(1000, 'x');
      while (remaining > 0) {
        const std::size_t n = static_cast<std::size_t>(std::min<long long>(remaining, 1000));
        std::fwrite(piece.data(), 1, n, stdout);
        std::fwrite(piece.data(), 1, n, stderr);
        remaining -= static_cast<long long>(n);
      }
      std::fflush(stdout);
    } else if (option == "--pid-file") {
      std::ofstream(value()) << ::getpid() << '\n';
    } else if (option == "--sleep-ms") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoll(value())));
    } else if (option == "--close-streams") {
      std::fflush(stdout);
      ::close(1);
      ::close(2);
    } else if (option == "--exit") {
      std::fflush(stdout);
      std::_Exit(std::stoi(value()));
    } else if (option == "--echo-args") {
      nlohmann::json rest = nlohmann::json::array();
      for (int j = i + 1; j < argc; ++j) rest.push_back(argv[j]);
      std::puts(rest.dump().c_str());
      return 0;
    } else {
      std::fprintf(stderr, "shutdown_test_child: unknown option %s\n", option.c_str());
      return 201;
    }
  }
  return 0;
}
