#include <cstdio>
#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "orvo_leave_back_support/shell/entry.h"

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
  const int code = orvo::orvo_main(argc, argv);
  // Background threads may still sit in a network call; they must not keep
  // the process alive, nor run into objects that static destruction frees.
  std::fflush(nullptr);
  std::_Exit(code);
}
