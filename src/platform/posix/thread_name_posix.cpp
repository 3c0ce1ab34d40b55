#include "platform/thread_name.h"

#include <pthread.h>

namespace orvo::platform {

namespace {

// The kernel's limit for a thread name, without its terminating zero.
constexpr std::size_t kMaxNameBytes = 15;

}  // namespace

bool name_current_thread(const std::string& name) {
#ifdef __linux__
  // Longer names are refused with ERANGE rather than cut, so they are cut here.
  return pthread_setname_np(pthread_self(), name.substr(0, kMaxNameBytes).c_str()) == 0;
#else
  (void)name;
  return false;
#endif
}

std::string current_thread_name() {
#ifdef __linux__
  char buffer[kMaxNameBytes + 1] = {};
  if (pthread_getname_np(pthread_self(), buffer, sizeof buffer) != 0) return {};
  return buffer;
#else
  return {};
#endif
}

}  // namespace orvo::platform
