#include "platform/message_box.h"

#include <windows.h>

#include "platform/win/windows_error.h"

namespace orvo::platform {

bool show_fatal_error(const std::string& caption, const std::string& text) {
  // MB_OK | MB_ICONERROR is type 16: the error icon and an OK button only.
  // The result is the button pressed (IDOK); 0 or, from some dialog
  // implementations, -1 means the box could not be shown.
  return MessageBoxW(nullptr, win::widen(text).c_str(), win::widen(caption).c_str(), MB_OK | MB_ICONERROR) > 0;
}

}  // namespace orvo::platform
