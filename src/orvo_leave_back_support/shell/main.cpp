#include <cstdio>
#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "orvo_leave_back_support/shell/entry.h"

#ifndef ORVO_ALLOW_TIMING_OVERRIDE
#define ORVO_ALLOW_TIMING_OVERRIDE 0
#endif
#if ORVO_ALLOW_TIMING_OVERRIDE
#include <exception>

#include "orvo_leave_back_support/shell/timings_override.h"
#endif

namespace {

// The program idles in the tray for the whole session, so what the allocator
// keeps after the start counts for hours. The start makes large short-lived
// buffers (the fonts' tables, the first layouts, the journal's pages); with
// glibc's default the threshold for giving such a block its own mapping grows
// with every one freed, so later ones stay behind in the heap once freed. A
// fixed threshold returns them, and the top of the heap is trimmed at the same
// size. Its threads (safety loop, takeover listener, connection, commands)
// allocate little and seldom: two arenas serve them without each keeping one
// of its own. Together about 3.5 MB of 52 MB resident after a minute idle.
void tune_allocator() {
#if defined(__GLIBC__)
  constexpr int kReturnedBlockBytes = 128 * 1024;
  mallopt(M_MMAP_THRESHOLD, kReturnedBlockBytes);
  mallopt(M_TRIM_THRESHOLD, kReturnedBlockBytes);
  mallopt(M_ARENA_MAX, 2);
#endif
}

}  // namespace

int main(int argc, char** argv) {
  tune_allocator();
  orvo::EntryOptions options;
#if ORVO_ALLOW_TIMING_OVERRIDE
  if (const char* shortened = std::getenv(orvo::TIMINGS_OVERRIDE_VARIABLE)) {
    try {
      options.application.timings = orvo::apply_timings_override(options.application.timings, shortened);
    } catch (const std::exception& error) {
      std::fprintf(stderr, "%s\n", error.what());
      return 2;
    }
  }
#endif
  const int code = orvo::orvo_main(argc, argv, options);
  // Background threads may still sit in a network call; they must not keep
  // the process alive, nor run into objects that static destruction frees.
  std::fflush(nullptr);
  std::_Exit(code);
}
