#pragma once

#include <string>

namespace orvo::platform {

// Tells the user about the failure that ends the program at start-up. On
// Windows: a modal message box with no owner window, the error icon and an OK
// button, returning once the user has dismissed it. Elsewhere the caption and
// the text go to standard error. False when nothing could be shown.
bool show_fatal_error(const std::string& caption, const std::string& text);

}  // namespace orvo::platform
