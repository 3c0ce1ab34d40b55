#pragma once

// POSIX names the shared test sources use, for the Windows C runtime. Only
// test programs include this (as a forced include); the product has none.

#ifdef __cplusplus
#include <cstdlib>
#else
#include <stdlib.h>
#endif
#include <process.h>

static inline int setenv(const char* name, const char* value, int overwrite) {
  if (!overwrite && getenv(name) != NULL) return 0;
  return _putenv_s(name, value);
}
// An empty value removes the variable from the Windows environment block.
static inline int unsetenv(const char* name) {
  return _putenv_s(name, "");
}
static inline long random(void) {
  return (long)rand() << 16 ^ rand();
}

#include <time.h>
#ifndef gmtime_r
static inline struct tm* gmtime_r(const time_t* time, struct tm* out) {
  return gmtime_s(out, time) == 0 ? out : NULL;
}
#endif
static inline time_t timegm(struct tm* tm) {
  return _mkgmtime(tm);
}
