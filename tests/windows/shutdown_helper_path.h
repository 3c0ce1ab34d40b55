#pragma once

// The Windows shutdown stand-in, found beside the test program: a path fixed
// at build time would be a Linux path, which Wine's Windows side cannot start.
#include "child_process.h"

#define ORVO_SHUTDOWN_HELPER ::orvo::test::helper_program("orvo-shutdown")
#define ORVO_SHUTDOWN_BIN ORVO_SHUTDOWN_HELPER
