#include "orvo_leave_back_support/cloud/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "orvo_leave_back_support/app_constants.h"
#include "orvo_leave_back_support/cloud/extra_ca.h"

namespace orvo {

namespace {

using SteadyClock = std::chrono::steady_clock;

// curl_global_init is not thread-safe itself and must run once before any
// handle exists; every later call only waits for the first to finish.
void ensure_curl_initialised() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw std::runtime_error("libcurl could not be initialised");
  });
}

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool same_name(const std::string& a, const std::string& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

void check_header(const std::string& name, const std::string& value) {
  if (name.empty() || !std::all_of(name.begin(), name.end(), is_token_char)) {
    throw std::runtime_error("Invalid HTTP header name: \"" + name + "\"");
  }
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    throw std::runtime_error("Invalid value for HTTP header " + name);
  }
}

std::string seconds_text(double seconds) {
  std::ostringstream out;
  out << seconds;
  return out.str();
}

// Everything one exchange keeps while libcurl runs it; reached from the
// callbacks through their user pointer.
struct Transfer {
  std::string body;
  HttpHeaderCollector headers;
  bool too_large = false;
  // Set once the connection (TLS included) is up and the request is about to
  // go out. Until then the connect time-out governs; afterwards the idle one.
  bool connected = false;
  SteadyClock::time_point last_activity = SteadyClock::now();
  curl_off_t last_downloaded = 0;
  curl_off_t last_uploaded = 0;
  ExtraCa extra_ca;
};

void note_activity(Transfer& transfer) {
  transfer.last_activity = SteadyClock::now();
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const size_t bytes = size * count;
  note_activity(transfer);
  if (transfer.body.size() + bytes > MAX_ANSWER_BYTES) {
    transfer.too_large = true;
    return 0;  // makes libcurl stop with CURLE_WRITE_ERROR
  }
  transfer.body.append(data, bytes);
  return bytes;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const size_t bytes = size * count;
  note_activity(transfer);
  transfer.headers.add_line(std::string_view(data, bytes));
  return bytes;
}

int on_connected(void* user, char*, char*, int, int) {
  auto& transfer = *static_cast<Transfer*>(user);
  transfer.connected = true;
  note_activity(transfer);
  return CURL_PREREQFUNC_OK;
}

// Bytes sent leave no other trace: the request body goes out from memory.
int on_progress(void* user, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded) {
  auto& transfer = *static_cast<Transfer*>(user);
  if (downloaded != transfer.last_downloaded || uploaded != transfer.last_uploaded) {
    transfer.last_downloaded = downloaded;
    transfer.last_uploaded = uploaded;
    note_activity(transfer);
  }
  return 0;
}

// Failures before the connection is up that are not about reaching the
// server: a request the transport cannot make at all.
bool is_local_failure(CURLcode code) {
  switch (code) {
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_NOT_BUILT_IN:
    case CURLE_OUT_OF_MEMORY:
    case CURLE_BAD_FUNCTION_ARGUMENT:
    case CURLE_UNKNOWN_OPTION:
    case CURLE_FAILED_INIT:
      return true;
    default:
      return false;
  }
}

template <typename Value>
void set_option(CURL* easy, CURLoption option, Value value) {
  const CURLcode code = curl_easy_setopt(easy, option, value);
  if (code != CURLE_OK) throw std::runtime_error(std::string("HTTP client setup failed: ") + curl_easy_strerror(code));
}

long whole_milliseconds(double seconds) {
  const double ms = std::ceil(seconds * 1000.0);
  if (!(ms >= 1.0)) return 1;  // also catches NaN
  if (ms > 2'000'000'000.0) return 2'000'000'000L;
  return static_cast<long>(ms);
}

}  // namespace

HttpHeaderList build_request_headers(bool has_body, const HttpHeaders& caller_headers) {
  HttpHeaderList headers;
  headers.emplace_back("accept", "application/json");
  headers.emplace_back("user-agent", std::string(APP_NAME) + "/" + APP_VERSION);
  if (has_body) headers.emplace_back("content-type", "application/json");
  for (const auto& header : caller_headers) {
    const std::string& name = header.first;
    const std::string& value = header.second;
    check_header(name, value);
    const auto same =
        std::find_if(headers.begin(), headers.end(), [&](const auto& h) { return same_name(h.first, name); });
    if (same != headers.end()) {
      *same = {name, value};
    } else {
      headers.emplace_back(name, value);
    }
  }
  return headers;
}

std::string serialize_body(const Json& body) {
  return body.dump(-1, ' ', /*ensure_ascii=*/true, Json::error_handler_t::replace);
}

HttpAnswer HttpClient::exchange(const std::string& url, const std::string& method,
                                const std::optional<std::string>& payload, const HttpHeaderList& headers,
                                double timeout_seconds) {
  ensure_curl_initialised();
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) throw std::runtime_error("HTTP client setup failed: out of memory");
  CURL* handle = easy.get();

  Transfer transfer;
  char error_text[CURL_ERROR_SIZE] = {0};
  const long timeout_ms = whole_milliseconds(timeout_seconds);

  set_option(handle, CURLOPT_URL, url.c_str());
  set_option(handle, CURLOPT_ERRORBUFFER, error_text);
  // Threads other than the one calling must not see signals, and a resolver
  // time-out must not rely on SIGALRM.
  set_option(handle, CURLOPT_NOSIGNAL, 1L);
  set_option(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  set_option(handle, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set_option(handle, CURLOPT_FRESH_CONNECT, 1L);
  set_option(handle, CURLOPT_FORBID_REUSE, 1L);
  set_option(handle, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
  set_option(handle, CURLOPT_FOLLOWLOCATION, 0L);

  set_option(handle, CURLOPT_WRITEFUNCTION, on_body);
  set_option(handle, CURLOPT_WRITEDATA, &transfer);
  set_option(handle, CURLOPT_HEADERFUNCTION, on_header);
  set_option(handle, CURLOPT_HEADERDATA, &transfer);
  set_option(handle, CURLOPT_PREREQFUNCTION, on_connected);
  set_option(handle, CURLOPT_PREREQDATA, &transfer);
  set_option(handle, CURLOPT_XFERINFOFUNCTION, on_progress);
  set_option(handle, CURLOPT_XFERINFODATA, &transfer);
  set_option(handle, CURLOPT_NOPROGRESS, 0L);

  if (const char* extra = std::getenv(EXTRA_CA_BUNDLE_ENV); extra != nullptr && *extra != '\0') {
    transfer.extra_ca.path = extra;
    trust_extra_ca(handle, transfer.extra_ca);
  }

  // libcurl adds headers of its own unless one of the same name is given;
  // "Name:" with no value suppresses one.
  std::unique_ptr<curl_slist, ListDeleter> list;
  auto append = [&list](const std::string& line) {
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (grown == nullptr) throw std::runtime_error("HTTP client setup failed: out of memory");
    list.release();
    list.reset(grown);
  };
  auto has_header = [&headers](const std::string& name) {
    return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return same_name(h.first, name); });
  };
  for (const auto& [name, value] : headers) {
    check_header(name, value);
    append(value.empty() ? name + ";" : name + ": " + value);  // "Name;" sends the header empty
  }
  // No "Expect: 100-continue" round trip before larger bodies.
  if (!has_header("Expect")) append("Expect:");

  if (payload) {
    set_option(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload->size()));
    set_option(handle, CURLOPT_POSTFIELDS, payload->data());
    if (method != "POST") set_option(handle, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "GET") {
    set_option(handle, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    set_option(handle, CURLOPT_NOBODY, 1L);
  } else if (method == "POST" || method == "PUT" || method == "PATCH") {
    // An empty body with "Content-Length: 0", which some servers insist on,
    // and without the form content type libcurl would add.
    set_option(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    set_option(handle, CURLOPT_POSTFIELDS, "");
    if (method != "POST") set_option(handle, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (!has_header("Content-Type")) append("Content-Type:");
  } else {
    set_option(handle, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  set_option(handle, CURLOPT_HTTPHEADER, list.get());

  if (curl_multi_add_handle(multi.get(), handle) != CURLM_OK) {
    throw std::runtime_error("HTTP client setup failed: cannot start the transfer");
  }
  // The multi interface lets this loop watch the time since the last byte
  // with millisecond precision; libcurl's own low-speed limit works in whole
  // seconds and its progress callback runs only about once a second when idle.
  const auto idle_limit = std::chrono::milliseconds(timeout_ms);
  // The idle limit alone lets a server that trickles a byte now and then hold
  // the call for ever; this bounds the exchange as a whole.
  const auto overall_deadline =
      SteadyClock::now() + std::chrono::milliseconds(whole_milliseconds(timeout_seconds * EXCHANGE_TIMEOUTS));
  bool idle_timeout = false;
  bool overall_timeout = false;
  CURLcode result = CURLE_OK;
  for (;;) {
    int running = 0;
    const CURLMcode step = curl_multi_perform(multi.get(), &running);
    if (step != CURLM_OK) {
      curl_multi_remove_handle(multi.get(), handle);
      throw std::runtime_error(curl_multi_strerror(step));
    }
    if (running == 0) break;
    const auto now = SteadyClock::now();
    if (now >= overall_deadline) {
      overall_timeout = true;
      break;
    }
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(overall_deadline - now);
    // Before connecting, libcurl's connect time-out wakes the wait itself.
    wait = std::min(wait, std::chrono::milliseconds(1000));
    if (transfer.connected) {
      const auto idle = now - transfer.last_activity;
      if (idle >= idle_limit) {
        idle_timeout = true;
        break;
      }
      wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(idle_limit - idle));
    }
    curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(std::max<long long>(wait.count(), 1)), nullptr);
  }
  if (!idle_timeout && !overall_timeout) {
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == handle) result = message->data.result;
    }
  }
  curl_multi_remove_handle(multi.get(), handle);

  if (overall_timeout) {
    throw std::runtime_error("Timed out: the exchange with the server took longer than " +
                             seconds_text(timeout_seconds * EXCHANGE_TIMEOUTS) + " seconds");
  }
  if (idle_timeout) {
    throw std::runtime_error("Timed out waiting for the server: no data for " + seconds_text(timeout_seconds) +
                             " seconds");
  }
  if (result != CURLE_OK) {
    if (transfer.too_large) {
      throw std::runtime_error("The answer is larger than " + std::to_string(MAX_ANSWER_BYTES) + " bytes");
    }
    std::string reason = !transfer.extra_ca.error.empty() ? transfer.extra_ca.error
                         : error_text[0] != '\0'          ? std::string(error_text)
                                                          : std::string(curl_easy_strerror(result));
    if (!transfer.connected && !is_local_failure(result)) throw std::runtime_error(CANNOT_CONNECT_PREFIX + reason);
    throw std::runtime_error(reason);
  }

  HttpAnswer answer;
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  answer.status = static_cast<int>(status);
  answer.headers = transfer.headers.take_headers();
  answer.body = std::move(transfer.body);
  return answer;
}

Json HttpClient::json_request(const std::string& url, const JsonRequestOptions& options) {
  std::optional<std::string> payload;
  if (options.body) payload = serialize_body(*options.body);
  const HttpHeaderList headers = build_request_headers(payload.has_value(), options.headers);
  return interpret_answer(exchange(url, options.method, payload, headers, options.timeout));
}

Json HttpClient::json_request(const std::string& url, const std::string& method, const std::optional<Json>& body,
                              const HttpHeaders& headers, double timeout_seconds) {
  return json_request(url, JsonRequestOptions{method, body, headers, timeout_seconds});
}

JsonRequest HttpClient::as_json_request() {
  return
      [](const std::string& url, const std::string& method, const std::optional<Json>& body, const HttpHeaders& headers,
         double timeout_seconds) { return HttpClient::json_request(url, method, body, headers, timeout_seconds); };
}

}  // namespace orvo
