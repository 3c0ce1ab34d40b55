// The manual timer's two operations on a recording runner: what each returns
// to show the user, the local event the portal simulator receives, the log
// line and the mirror in config.json, for every outcome of the timer
// operations they build on.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "command_rig.h"

namespace orvo {
namespace {

using test::CommandRig;

constexpr const char* WARNING =
    "\n\nThis emergency action only changes the Windows timer. It does NOT record Back in attendance. Return to the "
    "portal and press Back until it says \u201cBack confirmed by D1\u201d.";

ShutdownRunResult exits(int code, std::string err = "") {
  return ShutdownRunResult{code, "", std::move(err)};
}

class ManualTimer : public CommandRig {
 protected:
  void SetUp() override {
    CommandRig::SetUp();
    pair_with_portal();
    make(seams());
  }
};

TEST_F(ManualTimer, EachOutcomeIsShownReportedLoggedAndMirrored) {
  struct Row {
    const char* name;
    std::string recorded;  // the owner of the pending shutdown before the call
    bool start;
    std::vector<ShutdownRunResult> answers;  // in order of the runs
    bool ok;
    std::string code, event, shown;
    std::string mirrored;  // the owner afterwards
  };
  const std::string cancelled = "Windows shutdown timer cancelled.";
  const std::string nothing = "No active Windows shutdown timer was found; Back can continue.";
  const std::vector<Row> rows = {
      {"start",
       "",
       true,
       {exits(0)},
       true,
       "SHUTDOWN_STARTED",
       "MANUAL_SHUTDOWN_STARTED",
       "Windows shutdown timer started for 600 seconds.",
       "MANUAL_TIMER"},
      {"start over a Leave's shutdown replaces it",
       "sess-7",
       true,
       {exits(1190, "A system shutdown has already been scheduled.(1190)"), exits(0), exits(0)},
       true,
       "SHUTDOWN_STARTED",
       "MANUAL_SHUTDOWN_STARTED",
       "Windows shutdown timer started for 600 seconds.",
       "MANUAL_TIMER"},
      {"start refused by Windows",
       "",
       true,
       {exits(5, "Access is denied.(5)")},
       false,
       "SHUTDOWN_FAILED",
       "MANUAL_SHUTDOWN_START_FAILED",
       "Access is denied.(5)",
       ""},
      {"cancel of the manual timer",
       "MANUAL_TIMER",
       false,
       {exits(0)},
       true,
       "SHUTDOWN_CANCELLED",
       "MANUAL_SHUTDOWN_CANCELLED",
       cancelled,
       ""},
      {"cancel when a Leave owns the shutdown",
       "sess-7",
       false,
       {exits(0)},
       true,
       "SHUTDOWN_CANCELLED",
       "MANUAL_SHUTDOWN_CANCELLED",
       cancelled + WARNING,
       ""},
      {"cancel when no owner is recorded",
       "",
       false,
       {exits(0)},
       true,
       "SHUTDOWN_CANCELLED",
       "MANUAL_SHUTDOWN_CANCELLED",
       cancelled + WARNING,
       ""},
      {"cancel with nothing scheduled",
       "MANUAL_TIMER",
       false,
       {exits(1116)},
       true,
       "NO_ACTIVE_TIMER",
       "MANUAL_SHUTDOWN_CANCELLED",
       nothing,
       ""},
      {"cancel refused by Windows",
       "MANUAL_TIMER",
       false,
       {exits(5, "Access is denied.(5)")},
       false,
       "CANCEL_FAILED",
       "MANUAL_SHUTDOWN_CANCEL_FAILED",
       "Access is denied.(5)",
       "MANUAL_TIMER"},
      {"cancel of a Leave's shutdown refused",
       "sess-7",
       false,
       {exits(5, "Access is denied.(5)")},
       false,
       "CANCEL_FAILED",
       "MANUAL_SHUTDOWN_CANCEL_FAILED",
       std::string("Access is denied.(5)") + WARNING,
       "sess-7"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    portal->clear_records();
    shutdown.clear();
    record_timer(row.recorded, row.recorded.empty() ? 0.0 : clock->now() + 900);
    auto answers = std::make_shared<std::vector<ShutdownRunResult>>(row.answers);
    shutdown.script = [answers](const test::FakeShutdown::Args&) {
      const ShutdownRunResult next = answers->front();
      if (answers->size() > 1) answers->erase(answers->begin());
      return next;
    };
    const std::size_t logs_before = told->log_copy().size();

    const auto [ok, shown] = row.start ? manager->manual_shutdown(600) : manager->manual_cancel();
    EXPECT_EQ(ok, row.ok);
    EXPECT_EQ(shown, row.shown);
    // A Leave's session never stops the user's abort.
    if (!row.start) {
      EXPECT_EQ(shutdown.summary(), std::vector<std::string>{"/a"});
    }

    const auto events = portal->local_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].event["eventType"], row.event);
    EXPECT_EQ(events[0].event["sessionId"], row.start ? "MANUAL_TIMER" : row.recorded);
    EXPECT_EQ(events[0].event["result"], row.code);
    // The cloud gets the operation's own message, never the user's warning.
    EXPECT_EQ(events[0].event["message"], row.shown.substr(0, row.shown.find(WARNING)));

    const auto logs = told->log_copy();
    EXPECT_NE(std::find(logs.begin() + logs_before, logs.end(), row.shown.substr(0, row.shown.find(WARNING))),
              logs.end());
    EXPECT_EQ(reloaded()->shutdown_session_id, row.mirrored);
  }
}

}  // namespace
}  // namespace orvo
