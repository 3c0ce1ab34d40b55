#include "orvo_leave_back_support/shell/orvo_application.h"

// Stand-ins for operations that the tray menu and the start-up schedule call
// but whose bodies come with device authorization, version enforcement and
// the manual timer. Each goes when its own definition arrives; the tray
// icon's step stays first in _initialize_runtime.

namespace orvo {

void OrvoApplication::_initialize_runtime() {
  _create_tray_icon();
  // The version preflight, and after it the connection or the authorization,
  // follow here.
}

void OrvoApplication::_manual_shutdown_toggle_async() {}

void OrvoApplication::_restart_or_authorize() {}

void OrvoApplication::_confirm_reauthorize() {}

void OrvoApplication::_open_update_download() {}

}  // namespace orvo
