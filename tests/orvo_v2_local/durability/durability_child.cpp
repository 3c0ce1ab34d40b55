// The child of the crash-durability test. Accepts Leaves and Backs in turn
// on one journal file, as fast as it can, and prints each action ID on its
// own line once its acceptance has answered ok. The parent kills it with
// SIGKILL at a random moment and checks that every printed action survived.
//
// usage: journal_durability_child MODE JOURNAL_FILE CONFIG_FILE PREFIX
//   MODE "controller": V2LocalController::accept_cloud_command, with every
//        collaborator stubbed (no cloud, shutdown command exits 0, no overlay);
//        its safety thread runs and writes the journal too.
//   MODE "journal":    the journal operations that acceptance makes, directly.
// Action N is "{PREFIX}-{N}", a Leave for even N and a Back for odd; N starts
// at 0, or at 1 when the journal's timer still counts a Leave down.

#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>

#include "orvo_leave_back_support/config/app_config.h"
#include "orvo_v2_local/action_journal.h"
#include "orvo_v2_local/iso_time.h"
#include "orvo_v2_local/v2_local_controller.h"
#include "support/silent_overlay.h"

namespace {

void print_accepted(const std::string& id) {
  // One write per line, flushed at once: what the parent reads was said
  // after the acceptance returned.
  std::fputs((id + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// A Leave would be refused while the last one still counts down, so the
// child then begins with a Back (number 1).
long first_action(const orvo::ActionJournal& journal) {
  return orvo::is_counting_state(journal.timer().state) ? 1 : 0;
}

int run_controller(const std::string& journal_file, const std::string& config_file, const std::string& prefix) {
  auto config = std::make_shared<orvo::AppConfig>(config_file);
  config->email = "durability@example.test";
  config->device_id = "device-durability";
  config->encrypted_device_token = "not-a-real-token";  // paired() needs it non-empty only
  config->ws_url = "wss://portal.invalid/ws";
  config->shutdown_seconds = 1800;

  orvo::V2LocalController controller(
      [](std::function<void()>) {}, journal_file, config, "2.1.5", "https://portal.invalid", [](const std::string&) {},
      [](const std::string&, const std::string&, const std::optional<orvo::Json>&, const orvo::HttpHeaders&,
         double) -> orvo::Json { throw std::runtime_error("offline"); },
      [](const std::vector<std::string>&) { return orvo::ShutdownRunResult{}; }, [](bool, long long) {},
      std::make_shared<orvo::test::SilentOverlay>());

  std::puts("ready");
  std::fflush(stdout);
  for (long n = first_action(controller.store);; ++n) {
    const std::string id = prefix + "-" + std::to_string(n);
    const bool leave = n % 2 == 0;
    orvo::Json payload = {{"requestId", id}, {"capturedAt", orvo::utc_iso()}, {"language", "th"}};
    if (leave) {
      payload["reasonId"] = "durability";
      payload["shutdownSeconds"] = 7200;
    }
    const orvo::OutcomeTriple outcome = controller.accept_cloud_command(leave ? "LEAVE" : "BACK", payload);
    if (!outcome.ok) {
      std::fprintf(stderr, "refused %s: %s %s\n", id.c_str(), outcome.code.c_str(), outcome.message.c_str());
      return 3;
    }
    print_accepted(id);
  }
}

int run_journal(const std::string& journal_file, const std::string& prefix) {
  orvo::ActionJournal journal(journal_file);
  std::puts("ready");
  std::fflush(stdout);
  for (long n = first_action(journal);; ++n) {
    const std::string id = prefix + "-" + std::to_string(n);
    if (n % 2 == 0) {
      const auto added = journal.add_action(id, "LEAVE", "", "", "durability", "", "th", orvo::Json{{"requestId", id}});
      if (!added) return 3;
      journal.begin_leave_timer(id, "durability", added->captured_at, 7200, "th");
    } else {
      if (!journal.add_action(id, "BACK", "", "", "", "", "th", orvo::Json{{"requestId", id}})) return 3;
      if (!journal.begin_back(id)) return 3;
    }
    print_accepted(id);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s controller|journal JOURNAL_FILE CONFIG_FILE PREFIX\n", argv[0]);
    return 2;
  }
  try {
    const std::string mode = argv[1];
    if (mode == "controller") return run_controller(argv[2], argv[3], argv[4]);
    if (mode == "journal") return run_journal(argv[2], argv[4]);
    std::fprintf(stderr, "unknown mode %s\n", argv[1]);
    return 2;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "child failed: %s\n", error.what());
    return 4;
  }
}
