// The overlay of the real application as a screen reader meets it: on a real
// X server, with Qt's AT-SPI bridge on a private accessibility bus, a script
// finds Emergency Back and the countdown by their accessible names, presses
// the button through its accessible action and answers the question box; the
// Back has to be in the journal afterwards.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "orvo_v2_local/action_journal.h"
#include "orvo_v2_local/overlay_text.h"

namespace orvo {
namespace {

namespace fs = std::filesystem;

std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

TEST(OverlayAtSpi, PressingEmergencyBackThroughItsAccessibleActionJournalsTheBack) {
  ASSERT_EQ(::access("/usr/libexec/at-spi-bus-launcher", X_OK), 0) << "at-spi2-core is missing (install-deps.sh)";
  ASSERT_EQ(std::system("/usr/bin/python3 -c 'import pyatspi' 2>/dev/null"), 0)
      << "python3-pyatspi is missing (install-deps.sh)";
  const fs::path root = fs::temp_directory_path() / ("orvo-atspi-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "data");
  fs::create_directories(root / "run");
  fs::permissions(root / "run", fs::perms::owner_all);
  const fs::path journal_file = root / "data" / "v2_action_journal.db";
  {
    ActionJournal journal(journal_file);
    journal.add_action("leave-atspi", "LEAVE", "", "", "reason-1");
    journal.begin_leave_timer("leave-atspi", "reason-1", "", 1800, "vi");
  }

  const auto text = [](const char* key) { return quoted(overlay_text("vi", key)); };
  const std::string command = "XDG_RUNTIME_DIR=" + quoted((root / "run").string()) +
                              " xvfb-run -a -s '-screen 0 1280x1024x24 -nolisten tcp' " + quoted(ORVO_ATSPI_RUNNER) +
                              " " + quoted(ORVO_TAKEOVER_HOST) + " " + quoted((root / "data").string()) + " " +
                              quoted(ORVO_ATSPI_SCRIPT) + " " + text("back") + " " + text("back_description") + " " +
                              text("timer_name") + " " + text("timer_description") + " Yes " + text("back_saved") +
                              " > " + quoted((root / "atspi.log").string()) + " 2>&1";
  const int status = std::system(command.c_str());
  const std::string log_path = (root / "atspi.log").string();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "see " << log_path << " (kept for a look)";

  ActionJournal journal(journal_file);
  const TimerRecord timer = journal.timer();
  EXPECT_EQ(timer.state, TimerState::BackPending);
  ASSERT_FALSE(timer.back_action_id.empty());
  const auto back = journal.get_action(timer.back_action_id);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->action_type, "BACK");
  EXPECT_EQ(back->leave_action_id, "leave-atspi");
  if (!HasFailure()) fs::remove_all(root);
}

}  // namespace
}  // namespace orvo
