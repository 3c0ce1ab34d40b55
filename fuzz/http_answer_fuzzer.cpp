// libFuzzer target for the answer rules: any status, header lines and body
// bytes through HttpHeaderCollector, interpret_answer, decode_utf8_lossy and
// update_info_from_exception. Besides the sanitizers' findings, it aborts when
// an outcome breaks the rules: a result that is not an object with "ok" true,
// an HttpResponseError for a success status or with data that is not an
// object, an empty message, an exception of another kind, or decoded text
// that is not valid UTF-8.
//
// Input: two bytes of status (big-endian, taken modulo 1000), then header
// lines ended by '\n' up to the first empty line, then the body.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "orvo_leave_back_support/cloud/http_answer.h"
#include "orvo_leave_back_support/cloud/json_request.h"
#include "orvo_leave_back_support/cloud/utf8_decode.h"

namespace {

using orvo::fuzz::require;

void require_valid_utf8(const std::string& text) {
  require(orvo::fuzz::is_valid_utf8(text));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  orvo::HttpAnswer answer;
  answer.status = ((static_cast<int>(data[0]) << 8) | data[1]) % 1000;
  input.remove_prefix(2);

  orvo::HttpHeaderCollector collector;
  for (;;) {
    const auto end = input.find('\n');
    if (end == std::string_view::npos) break;
    const std::string_view line = input.substr(0, end);
    input.remove_prefix(end + 1);
    if (line.empty()) break;
    collector.add_line(std::string(line) + "\r\n");
  }
  require(collector.status() >= 0 && collector.status() <= 999);
  answer.headers = collector.take_headers();
  answer.body = std::string(input);

  const std::string decoded = orvo::decode_utf8_lossy(answer.body);
  require_valid_utf8(decoded);
  require(orvo::decode_utf8_lossy(decoded) == decoded);

  const bool success = answer.status >= 200 && answer.status <= 299;
  try {
    const orvo::Json result = orvo::interpret_answer(answer);
    require(success);
    require(result.is_object());
    require(result.contains("ok") && result["ok"] == true);
    require_valid_utf8(result.dump());
  } catch (const orvo::HttpResponseError& error) {
    require(!success);
    require(error.status == answer.status);
    require(error.data.is_object());
    require(error.what()[0] != '\0');
    require_valid_utf8(error.what());
    const auto info = orvo::update_info_from_exception(error);
    if (info) require(*info == error.data);
  } catch (const std::runtime_error& error) {
    require(error.what()[0] != '\0');
    require_valid_utf8(error.what());
    require(!orvo::update_info_from_exception(error));
  } catch (...) {
    std::abort();
  }
  return 0;
}
