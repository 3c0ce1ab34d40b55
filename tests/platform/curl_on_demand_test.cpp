#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "orvo_leave_back_support/cloud/http_client.h"
#include "support/raw_http_server.h"

namespace orvo {
namespace {

bool libcurl_mapped() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.find("/libcurl") != std::string::npos) return true;
  }
  return false;
}

// Read before main, ahead of every test of the program.
const bool kMappedAtStart = libcurl_mapped();

TEST(CurlOnDemand, LoadedAtTheFirstRequestAndNotBefore) {
  EXPECT_FALSE(kMappedAtStart) << "the program would load libcurl with itself";
  test::RawHttpServer server(test::RawHttpServer::answer_with(200, R"({"ok":true,"value":7})"));
  EXPECT_EQ(HttpClient::json_request(server.url("/api/x")), (Json{{"ok", true}, {"value", 7}}));
  EXPECT_TRUE(libcurl_mapped());
}

}  // namespace
}  // namespace orvo
