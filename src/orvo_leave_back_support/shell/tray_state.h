#pragma once

#include <string>

#include "orvo_v2_local/journal_records.h"

namespace orvo {

// What the tray icon tells at a glance, one picture each. When several hold
// at once the most pressing one is shown, in this order from the top: a
// blocked version stops everything, an armed shutdown powers the computer
// off, a Leave is about to arm one, and the connection matters least.
enum class TrayState { update_required, shutdown_armed, leave_counting, offline, online };

inline constexpr TrayState ALL_TRAY_STATES[] = {TrayState::update_required, TrayState::shutdown_armed,
                                                TrayState::leave_counting, TrayState::offline, TrayState::online};

struct TrayStateInputs {
  bool update_required = false;
  // A Windows shutdown is scheduled (the application's shutdown-active flag).
  bool shutdown_active = false;
  // The journal's timer record.
  TimerState timer_state = TimerState::Idle;
  bool final_armed = false;
  // The mode of the last connection state, as the status label shows it
  // ("online", "fallback", "connecting", "offline"; empty before the first).
  std::string connection_mode;
};

TrayState tray_state_for(const TrayStateInputs& inputs);

// The file stem of the state's pictures in the asset folder ("tray/NAME_16.png").
const char* tray_icon_stem(TrayState state);

// The tooltip: the application's name, then a line that says the state.
std::string tray_tooltip(TrayState state);

}  // namespace orvo
