#include "orvo_leave_back_support/shell/tray_state.h"

#include "orvo_leave_back_support/app_constants.h"

namespace orvo {

TrayState tray_state_for(const TrayStateInputs& in) {
  if (in.update_required) return TrayState::update_required;
  if (in.shutdown_active || in.final_armed) return TrayState::shutdown_armed;
  // A Back that waits for the cloud has already cancelled the countdown: the
  // icon no longer warns of a shutdown to come.
  if (in.timer_state == TimerState::PendingCloud || in.timer_state == TimerState::Active) {
    return TrayState::leave_counting;
  }
  if (in.connection_mode == "online" || in.connection_mode == "fallback") return TrayState::online;
  return TrayState::offline;
}

namespace {

struct Look {
  const char* stem;
  const char* line;
};

Look look(TrayState state) {
  switch (state) {
    case TrayState::update_required:
      return {"orvo_tray_update", "Update required \u00b7 download the latest version"};
    case TrayState::shutdown_armed:
      return {"orvo_tray_shutdown", "Windows shutdown is armed"};
    case TrayState::leave_counting:
      return {"orvo_tray_leave", "Leave countdown is running"};
    case TrayState::offline:
      return {"orvo_tray_offline", "Offline \u00b7 reconnecting to the portal"};
    case TrayState::online:
      return {"orvo_tray_online", "Online \u00b7 connected to the portal"};
  }
  return look(TrayState::offline);
}

}  // namespace

const char* tray_icon_stem(TrayState state) {
  return look(state).stem;
}

std::string tray_tooltip(TrayState state) {
  return std::string(APP_NAME) + "\n" + look(state).line;
}

}  // namespace orvo
