// window_probe.exe: what Windows itself says of the program's windows, and
// input as a person gives it, for tests/windows/gui/wine_gui_test.py.
//   window_probe list              one JSON object per visible top-level window
//   window_probe close HWND        the close requests a window can get: WM_CLOSE
//                                  and the system menu's Close (SC_CLOSE)
//   window_probe keys HWND KEY...  brings HWND to the front, then types each KEY
//                                  (space, return, tab, alt+f4) through SendInput
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/win/windows_error.h"

namespace {

using namespace orvo::platform;

std::string json_string(const std::string& text) {
  std::string out = "\"";
  for (const unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

BOOL CALLBACK print_window(HWND window, LPARAM) {
  if (!IsWindowVisible(window)) return TRUE;
  wchar_t title[512] = {};
  // Without a message to the window: a window whose thread is busy still answers.
  InternalGetWindowText(window, title, 512);
  wchar_t class_name[256] = {};
  GetClassNameW(window, class_name, 256);
  DWORD pid = 0;
  GetWindowThreadProcessId(window, &pid);
  const LONG_PTR style = GetWindowLongPtrW(window, GWL_STYLE);
  const LONG_PTR ex_style = GetWindowLongPtrW(window, GWL_EXSTYLE);
  RECT rect{};
  GetWindowRect(window, &rect);
  std::printf(
      "{\"hwnd\": %llu, \"title\": %s, \"class\": %s, \"pid\": %lu, \"topmost\": %s, \"caption\": %s, "
      "\"sizing_frame\": %s, \"system_menu\": %s, \"foreground\": %s, \"rect\": [%ld, %ld, %ld, %ld]}\n",
      static_cast<unsigned long long>(reinterpret_cast<UINT_PTR>(window)), json_string(win::narrow(title)).c_str(),
      json_string(win::narrow(class_name)).c_str(), static_cast<unsigned long>(pid),
      (ex_style & WS_EX_TOPMOST) ? "true" : "false", ((style & WS_CAPTION) == WS_CAPTION) ? "true" : "false",
      (style & WS_THICKFRAME) ? "true" : "false", (style & WS_SYSMENU) ? "true" : "false",
      GetForegroundWindow() == window ? "true" : "false", rect.left, rect.top, rect.right, rect.bottom);
  return TRUE;
}

HWND window_of(const char* text) {
  return reinterpret_cast<HWND>(static_cast<UINT_PTR>(std::strtoull(text, nullptr, 10)));
}

INPUT key(WORD code, bool up) {
  INPUT input{};
  input.type = INPUT_KEYBOARD;
  input.ki.wVk = code;
  input.ki.dwFlags = up ? KEYEVENTF_KEYUP : 0;
  return input;
}

bool type_key(const std::string& name) {
  std::vector<WORD> chord;
  if (name == "space") {
    chord = {VK_SPACE};
  } else if (name == "return") {
    chord = {VK_RETURN};
  } else if (name == "tab") {
    chord = {VK_TAB};
  } else if (name == "alt+f4") {
    chord = {VK_MENU, VK_F4};
  } else {
    return false;
  }
  std::vector<INPUT> inputs;
  for (WORD code : chord) inputs.push_back(key(code, false));
  for (auto it = chord.rbegin(); it != chord.rend(); ++it) inputs.push_back(key(*it, true));
  return SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT)) == inputs.size();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "list") {
    EnumWindows(print_window, 0);
    return 0;
  }
  if (command == "close" && argc == 3) {
    HWND window = window_of(argv[2]);
    const bool sent = PostMessageW(window, WM_CLOSE, 0, 0) && PostMessageW(window, WM_SYSCOMMAND, SC_CLOSE, 0);
    return sent ? 0 : 1;
  }
  if (command == "keys" && argc >= 4) {
    HWND window = window_of(argv[2]);
    // Only the foreground window's thread gets typed keys. Attached to that
    // thread's input, this process may hand the foreground to it.
    const DWORD target = GetWindowThreadProcessId(window, nullptr);
    const DWORD self = GetCurrentThreadId();
    AttachThreadInput(self, target, TRUE);
    SetForegroundWindow(window);
    SetActiveWindow(window);
    AttachThreadInput(self, target, FALSE);
    for (int turn = 0; turn < 100 && GetForegroundWindow() != window; ++turn) Sleep(20);
    if (GetForegroundWindow() != window) {
      std::fprintf(stderr, "window_probe: the window did not come to the front\n");
      return 1;
    }
    for (int i = 3; i < argc; ++i) {
      if (!type_key(argv[i])) {
        std::fprintf(stderr, "window_probe: unknown key %s\n", argv[i]);
        return 2;
      }
    }
    return 0;
  }
  std::fprintf(stderr, "usage: window_probe list | close HWND | keys HWND KEY...\n");
  return 2;
}
