#pragma once

#include <gtest/gtest.h>

// Skips a test of behaviour that exists only off Windows (the XDG data home,
// mode bits, the Secret Service keyring) in the Windows build, saying why.
#ifdef _WIN32
#define ORVO_POSIX_ONLY(reason) GTEST_SKIP() << "not on Windows: " << (reason)
#else
#define ORVO_POSIX_ONLY(reason) static_cast<void>(reason)
#endif
