#pragma once

#include <string>

namespace orvo {

// Hands a notification to the desktop's notification service on the session
// bus (org.freedesktop.Notifications), where desktops other than Windows
// show them. The call does not wait for the service's answer. False when
// there is no such service, or no bus: the caller then shows it itself.
bool send_desktop_notification(const std::string& app_name, const std::string& title, const std::string& text);

}  // namespace orvo
