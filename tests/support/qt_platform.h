#pragma once

#include <cstdlib>

namespace orvo::test {

// A GUI test program started by hand on a machine without a display would
// abort in the QApplication constructor: without a display (and without a
// platform chosen by the caller) it draws on Qt's offscreen platform instead.
// Call before the QApplication is made.
inline void use_offscreen_platform_without_display() {
  const auto set = [](const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
  };
  if (set("QT_QPA_PLATFORM") || set("DISPLAY") || set("WAYLAND_DISPLAY")) return;
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
}

}  // namespace orvo::test
