#include "orvo_leave_back_support/shell/orvo_application.h"

// Stand-ins for operations that the tray menu calls but whose bodies come
// with the manual timer. Each goes when its own definition arrives.

namespace orvo {

void OrvoApplication::_manual_shutdown_toggle_async() {}

}  // namespace orvo
