#include "platform/browser.h"

#include <windows.h>
// both need windows.h first
#include <objbase.h>
#include <shellapi.h>

#include "platform/win/windows_error.h"

namespace orvo::platform {
namespace {

// ShellExecuteW's results up to 32 are errors; the low ones are Windows error
// codes, 26 to 32 its own.
std::string shell_error_text(INT_PTR code) {
  switch (code) {
    case SE_ERR_SHARE:
      return "a sharing violation occurred (ShellExecute error 26)";
    case SE_ERR_ASSOCINCOMPLETE:
      return "the address association is incomplete (ShellExecute error 27)";
    case SE_ERR_DDETIMEOUT:
      return "the request timed out (ShellExecute error 28)";
    case SE_ERR_DDEFAIL:
      return "the request failed (ShellExecute error 29)";
    case SE_ERR_DDEBUSY:
      return "the handler was busy (ShellExecute error 30)";
    case SE_ERR_NOASSOC:
      return "no program is set up to open web addresses (ShellExecute error 31)";
    case SE_ERR_DLLNOTFOUND:
      return "a library was not found (ShellExecute error 32)";
    default:
      return win::error_text(static_cast<DWORD>(code));
  }
}

class ShellBrowser final : public Browser {
 public:
  BrowserOpen open(const std::string& url) override {
    if (!is_browser_url(url)) return {false, "Only http and https addresses are opened in the browser."};

    // The shell may hand the URL to a COM handler, so the thread needs COM;
    // a thread that has it already in another mode (RPC_E_CHANGED_MODE) keeps it.
    const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    const std::wstring wide = win::widen(url);
    const auto result =
        reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    if (SUCCEEDED(com)) CoUninitialize();
    if (result <= 32) return {false, "The browser could not be opened: " + shell_error_text(result)};
    return {true, {}};
  }
};

}  // namespace

std::shared_ptr<Browser> system_browser() {
  // Never destroyed: threads still running while the process exits use it.
  static const auto& browser = *new std::shared_ptr<Browser>(std::make_shared<ShellBrowser>());
  return browser;
}

}  // namespace orvo::platform
