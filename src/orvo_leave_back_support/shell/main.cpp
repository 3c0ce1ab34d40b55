#include <cstdio>
#include <cstdlib>

#include "orvo_leave_back_support/shell/entry.h"

int main(int argc, char** argv) {
  const int code = orvo::orvo_main(argc, argv);
  // Background threads may still sit in a network call; they must not keep
  // the process alive, nor run into objects that static destruction frees.
  std::fflush(nullptr);
  std::_Exit(code);
}
