#pragma once

// Forced into the durability test's child: the test reads the lines it prints
// as "...\n", and the Windows C runtime's text mode would write "\r\n".
#include <fcntl.h>
#include <io.h>

#include <cstdio>

namespace {
[[maybe_unused]] const int orvo_binary_stdout = _setmode(_fileno(stdout), _O_BINARY);
}  // namespace
