// The desktop program's libcurl, loaded at the first request instead of with
// the program. libcurl brings about twenty libraries of its own (TLS, LDAP,
// Kerberos, SSH, IDN and their configurations); loading them was the largest
// part of the start that the window did not need. The program links this
// file instead of libcurl: every libcurl function the HTTP client calls is
// defined here and forwards to the real one, which is looked up once, on the
// first call of any of them. When libcurl cannot be loaded, initialisation
// fails with CURLE_FAILED_INIT (the client reports that libcurl could not be
// initialised) and every other call fails as libcurl itself fails.
//
// Only the program links it; libraries and tests link libcurl as usual.

#define CURL_DISABLE_TYPECHECK 1
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <mutex>

#include "platform/posix/library_symbol.h"

namespace {

using orvo::platform::find_symbol;

struct CurlApi {
  bool loaded = false;
  CURLcode (*global_init)(long) = nullptr;
  CURL* (*easy_init)() = nullptr;
  void (*easy_cleanup)(CURL*) = nullptr;
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...) = nullptr;
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...) = nullptr;
  const char* (*easy_strerror)(CURLcode) = nullptr;
  CURLM* (*multi_init)() = nullptr;
  CURLMcode (*multi_add_handle)(CURLM*, CURL*) = nullptr;
  CURLMcode (*multi_remove_handle)(CURLM*, CURL*) = nullptr;
  CURLMcode (*multi_perform)(CURLM*, int*) = nullptr;
  CURLMcode (*multi_poll)(CURLM*, curl_waitfd*, unsigned int, int, int*) = nullptr;
  CURLMsg* (*multi_info_read)(CURLM*, int*) = nullptr;
  CURLMcode (*multi_cleanup)(CURLM*) = nullptr;
  const char* (*multi_strerror)(CURLMcode) = nullptr;
  curl_slist* (*slist_append)(curl_slist*, const char*) = nullptr;
  void (*slist_free_all)(curl_slist*) = nullptr;
};

const CurlApi& api() {
  static CurlApi curl;
  static std::once_flag once;
  std::call_once(once, [] {
    // The library stays loaded for the rest of the run, as a linked one would.
    void* library = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (!library) return;
    CurlApi found;
    const bool all = find_symbol(library, "curl_global_init", found.global_init) &&
                     find_symbol(library, "curl_easy_init", found.easy_init) &&
                     find_symbol(library, "curl_easy_cleanup", found.easy_cleanup) &&
                     find_symbol(library, "curl_easy_setopt", found.easy_setopt) &&
                     find_symbol(library, "curl_easy_getinfo", found.easy_getinfo) &&
                     find_symbol(library, "curl_easy_strerror", found.easy_strerror) &&
                     find_symbol(library, "curl_multi_init", found.multi_init) &&
                     find_symbol(library, "curl_multi_add_handle", found.multi_add_handle) &&
                     find_symbol(library, "curl_multi_remove_handle", found.multi_remove_handle) &&
                     find_symbol(library, "curl_multi_perform", found.multi_perform) &&
                     find_symbol(library, "curl_multi_poll", found.multi_poll) &&
                     find_symbol(library, "curl_multi_info_read", found.multi_info_read) &&
                     find_symbol(library, "curl_multi_cleanup", found.multi_cleanup) &&
                     find_symbol(library, "curl_multi_strerror", found.multi_strerror) &&
                     find_symbol(library, "curl_slist_append", found.slist_append) &&
                     find_symbol(library, "curl_slist_free_all", found.slist_free_all);
    // A libcurl without one of them is none: nothing half works.
    if (!all) return;
    found.loaded = true;
    curl = found;
  });
  return curl;
}

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) {
  const CurlApi& c = api();
  return c.loaded ? c.global_init(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init() {
  const CurlApi& c = api();
  return c.loaded ? c.easy_init() : nullptr;
}

void curl_easy_cleanup(CURL* handle) {
  const CurlApi& c = api();
  if (c.loaded) c.easy_cleanup(handle);
}

// The option number says the type of its one argument (curl.h's CURLOPTTYPE
// ranges), which is passed on as that type.
CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
  const CurlApi& c = api();
  if (!c.loaded) return CURLE_FAILED_INIT;
  va_list arguments;
  va_start(arguments, option);
  CURLcode result = CURLE_BAD_FUNCTION_ARGUMENT;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    result = c.easy_setopt(handle, option, va_arg(arguments, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    result = c.easy_setopt(handle, option, va_arg(arguments, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    // A function pointer travels as the same bits as any other pointer here.
    result = c.easy_setopt(handle, option, va_arg(arguments, void*));
  } else if (option < CURLOPTTYPE_BLOB) {
    result = c.easy_setopt(handle, option, va_arg(arguments, curl_off_t));
  } else {
    result = c.easy_setopt(handle, option, va_arg(arguments, void*));
  }
  va_end(arguments);
  return result;
}

// Every information item is written through the one pointer given.
CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
  const CurlApi& c = api();
  if (!c.loaded) return CURLE_FAILED_INIT;
  va_list arguments;
  va_start(arguments, info);
  void* out = va_arg(arguments, void*);
  va_end(arguments);
  return c.easy_getinfo(handle, info, out);
}

const char* curl_easy_strerror(CURLcode code) {
  const CurlApi& c = api();
  return c.loaded ? c.easy_strerror(code) : "libcurl could not be loaded";
}

CURLM* curl_multi_init() {
  const CurlApi& c = api();
  return c.loaded ? c.multi_init() : nullptr;
}

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* handle) {
  const CurlApi& c = api();
  return c.loaded ? c.multi_add_handle(multi, handle) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* handle) {
  const CurlApi& c = api();
  return c.loaded ? c.multi_remove_handle(multi, handle) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_perform(CURLM* multi, int* running) {
  const CurlApi& c = api();
  return c.loaded ? c.multi_perform(multi, running) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_poll(CURLM* multi, curl_waitfd extra[], unsigned int extra_count, int timeout_ms, int* numfds) {
  const CurlApi& c = api();
  return c.loaded ? c.multi_poll(multi, extra, extra_count, timeout_ms, numfds) : CURLM_INTERNAL_ERROR;
}

CURLMsg* curl_multi_info_read(CURLM* multi, int* queued) {
  const CurlApi& c = api();
  return c.loaded ? c.multi_info_read(multi, queued) : nullptr;
}

CURLMcode curl_multi_cleanup(CURLM* multi) {
  const CurlApi& c = api();
  return c.loaded ? c.multi_cleanup(multi) : CURLM_INTERNAL_ERROR;
}

const char* curl_multi_strerror(CURLMcode code) {
  const CurlApi& c = api();
  return c.loaded ? c.multi_strerror(code) : "libcurl could not be loaded";
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
  const CurlApi& c = api();
  return c.loaded ? c.slist_append(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
  const CurlApi& c = api();
  if (c.loaded) c.slist_free_all(list);
}

}  // extern "C"
