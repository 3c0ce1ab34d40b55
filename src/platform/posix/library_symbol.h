#pragma once

#include <dlfcn.h>

namespace orvo::platform {

// Sets `target` to the function `name` of a library opened with dlopen;
// false when the library has none of that name.
template <typename Fn>
bool find_symbol(void* library, const char* name, Fn& target) {
  target = reinterpret_cast<Fn>(dlsym(library, name));
  return target != nullptr;
}

}  // namespace orvo::platform
