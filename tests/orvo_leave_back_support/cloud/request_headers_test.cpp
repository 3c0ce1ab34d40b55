#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "orvo_leave_back_support/cloud/http_client.h"

namespace orvo {
namespace {

TEST(BuildRequestHeaders, DefaultsInOrder) {
  const HttpHeaderList with_body = {
      {"accept", "application/json"}, {"user-agent", "Orvo Attendance/2.1.5"}, {"content-type", "application/json"}};
  EXPECT_EQ(build_request_headers(true, {}), with_body);
  const HttpHeaderList without_body = {{"accept", "application/json"}, {"user-agent", "Orvo Attendance/2.1.5"}};
  EXPECT_EQ(build_request_headers(false, {}), without_body);
}

TEST(BuildRequestHeaders, CallerHeadersReplaceCaseInsensitivelyAndFollow) {
  const HttpHeaders caller = {{"Accept", "text/plain"},
                              {"Authorization", "Device d.t"},
                              {"CONTENT-TYPE", "application/vnd+json"},
                              {"x-device-version", "2.1.5"}};
  const HttpHeaderList expected = {{"Accept", "text/plain"},
                                   {"user-agent", "Orvo Attendance/2.1.5"},
                                   {"CONTENT-TYPE", "application/vnd+json"},
                                   {"Authorization", "Device d.t"},
                                   {"x-device-version", "2.1.5"}};
  EXPECT_EQ(build_request_headers(true, caller), expected);
}

TEST(BuildRequestHeaders, CallerContentTypeWithoutBodyIsTheCallersOwn) {
  const HttpHeaderList expected = {
      {"accept", "application/json"}, {"user-agent", "Orvo Attendance/2.1.5"}, {"Content-Type", "text/plain"}};
  EXPECT_EQ(build_request_headers(false, {{"Content-Type", "text/plain"}}), expected);
}

TEST(BuildRequestHeaders, RefusesHeaderInjection) {
  EXPECT_THROW(build_request_headers(false, {{"X-A", "v\r\nX-Injected: 1"}}), std::runtime_error);
  EXPECT_THROW(build_request_headers(false, {{"X A", "v"}}), std::runtime_error);
  EXPECT_THROW(build_request_headers(false, {{"", "v"}}), std::runtime_error);
  EXPECT_THROW(build_request_headers(false, {{"X:A", "v"}}), std::runtime_error);
  EXPECT_NO_THROW(build_request_headers(false, {{"X-Empty", ""}}));
}

TEST(SerializeBody, CompactWithEveryNonAsciiCharacterEscaped) {
  Json body;
  body["deviceName"] = "PC Café";
  body["reason"] = "休息";
  body["emoji"] = "\xF0\x9F\x98\x80";
  body["n"] = 1;
  EXPECT_EQ(serialize_body(body),
            R"({"deviceName":"PC Caf\u00e9","reason":"\u4f11\u606f","emoji":"\ud83d\ude00","n":1})");
}

TEST(SerializeBody, InvalidUtf8BecomesAReplacementInsteadOfFailing) {
  Json body = {{"name",
                "a\xFF"
                "b"}};
  EXPECT_EQ(serialize_body(body), R"({"name":"a\ufffdb"})");
}

}  // namespace
}  // namespace orvo
