#pragma once

// The durability test's child, found beside the test program: a path fixed at
// build time would be a Linux path, which Wine's Windows side cannot start.
#include "child_process.h"

#define DURABILITY_CHILD ::orvo::test::helper_program("journal_durability_child")
