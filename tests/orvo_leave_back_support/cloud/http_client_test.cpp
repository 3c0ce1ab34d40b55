#include "orvo_leave_back_support/cloud/http_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/http_errors.h"
#include "support/raw_http_server.h"
#include "support/scoped_env.h"
#include "support/test_certificates.h"

namespace orvo {
namespace {

using test::http_error_of;
using test::plain_error_of;
using test::ScopedEnv;

using std::chrono::milliseconds;
using test::RawConnection;
using test::RawHttpServer;
using test::RawRequest;

// A time-out is checked by its outcome: the server never answers, so only the
// client's own limit can end the call with that error. How soon it ends is a
// benchmark's concern, not a test's.

bool starts_with(const std::string& text, const std::string& prefix) {
  return text.rfind(prefix, 0) == 0;
}

// The names the client chose, in order: what libcurl adds itself (Host,
// Content-Length) left out.
std::vector<std::string> own_header_names(const RawRequest& request) {
  std::vector<std::string> names;
  for (const auto& name : request.header_names()) {
    if (name != "Host" && name != "Content-Length") names.push_back(name);
  }
  return names;
}

// Ordinary exchanges and the portal's own faults run against the portal
// simulator (http_client_sim_test.cpp); here is what needs the exact bytes or
// the exact timing of a hand-made server.

// ---------------------------------------------------------------- request

TEST(HttpClient, GetSendsTheDefaultHeadersInOrderAndNoBody) {
  RawHttpServer server(RawHttpServer::answer_with(200, R"({"ok":true,"value":7})"));
  const Json reply = HttpClient::json_request(server.url("/api/device/attendance-state?sessionId=s1"));
  EXPECT_EQ(reply, (Json{{"ok", true}, {"value", 7}}));

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const RawRequest& request = requests[0];
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.target, "/api/device/attendance-state?sessionId=s1");
  EXPECT_EQ(request.version, "HTTP/1.1");
  EXPECT_EQ(own_header_names(request), (std::vector<std::string>{"accept", "user-agent"}));
  EXPECT_EQ(request.header("accept"), "application/json");
  EXPECT_EQ(request.header("user-agent"), "Orvo Attendance/2.1.5");
  EXPECT_FALSE(request.has_header("content-type"));
  EXPECT_FALSE(request.has_header("content-length"));
  EXPECT_TRUE(request.body.empty());
}

TEST(HttpClient, OtherMethodsAreSentAsGiven) {
  RawHttpServer server(RawHttpServer::answer_with(200, R"({"ok":true})"));
  HttpClient::json_request(server.url("/a"), {.method = "PUT", .body = Json{{"a", 1}}});
  HttpClient::json_request(server.url("/b"), {.method = "DELETE"});
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "PUT");
  EXPECT_EQ(requests[0].body, R"({"a":1})");
  EXPECT_EQ(requests[1].method, "DELETE");
  EXPECT_TRUE(requests[1].body.empty());
}

TEST(HttpClient, EveryCallHasAConnectionOfItsOwn) {
  RawHttpServer server([](RawConnection& connection) {
    // a server that would keep the connection open for more
    while (connection.read_request()) {
      connection.send("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 11\r\n\r\n{\"ok\":true}");
    }
  });
  for (int i = 0; i < 4; ++i) HttpClient::json_request(server.url("/x"), {.timeout = 5});
  EXPECT_EQ(server.requests().size(), 4u);
  EXPECT_EQ(server.connections(), 4);
}

TEST(HttpClient, ExchangeGivesTheRawAnswerWithItsHeaders) {
  RawHttpServer server(RawHttpServer::answer_with(
      test::http_response(503, "busy", {{"Content-Type", "text/plain"}, {"Retry-After", "5"}})));
  const HttpAnswer answer = HttpClient::exchange(server.url("/x"), "GET", std::nullopt, {{"accept", "*/*"}}, 5);
  EXPECT_EQ(answer.status, 503);
  EXPECT_EQ(answer.body, "busy");
  const HttpHeaderList expected = {
      {"Content-Type", "text/plain"}, {"Retry-After", "5"}, {"Content-Length", "4"}, {"Connection", "close"}};
  EXPECT_EQ(answer.headers, expected);
}

// ---------------------------------------------------------------- answers over the wire

TEST(HttpClient, ARedirectIsNotFollowed) {
  RawHttpServer server(RawHttpServer::answer_with(
      "HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"));
  const HttpResponseError error = http_error_of([&] { HttpClient::json_request(server.url("/x"), {.timeout = 5}); });
  EXPECT_EQ(error.status, 302);
  EXPECT_EQ(std::string(error.what()), "HTTP 302");
  EXPECT_EQ(error.data, Json::object());
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(HttpClient, AnAnswerTooLargeFailsPlainly) {
  RawHttpServer server([](RawConnection& connection) {
    if (!connection.read_request()) return;
    const std::size_t size = MAX_ANSWER_BYTES + 1024;
    connection.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n");
    const std::string chunk(1 << 20, ' ');
    for (std::size_t sent = 0; sent < size; sent += chunk.size()) {
      if (!connection.send(chunk)) return;
    }
  });
  const std::string message = plain_error_of([&] { HttpClient::json_request(server.url("/x"), {.timeout = 5}); });
  EXPECT_EQ(message, "The answer is larger than " + std::to_string(MAX_ANSWER_BYTES) + " bytes");
}

// ---------------------------------------------------------------- transport failures

TEST(HttpClient, RefusedConnectionCannotConnect) {
  const test::ClosedPort closed;
  const std::string url = "http://127.0.0.1:" + std::to_string(closed.port()) + "/x";
  const std::string message = plain_error_of([&] { HttpClient::json_request(url, {.timeout = 5}); });
  EXPECT_TRUE(starts_with(message, "Cannot connect to Cloudflare: ")) << message;
  EXPECT_GT(message.size(), std::string("Cannot connect to Cloudflare: ").size());
}

TEST(HttpClient, UnknownHostCannotConnect) {
  const std::string message =
      plain_error_of([&] { HttpClient::json_request("http://orvo-no-such-host.invalid/x", {.timeout = 3}); });
  EXPECT_TRUE(starts_with(message, "Cannot connect to Cloudflare: ")) << message;
}

TEST(HttpClient, ConnectTimeOutCannotConnect) {
  test::BlackHoleListener listener;
  const std::string message = plain_error_of([&] { HttpClient::json_request(listener.url("/x"), {.timeout = 0.5}); });
  EXPECT_TRUE(starts_with(message, "Cannot connect to Cloudflare: ")) << message;
}

TEST(HttpClient, TlsHandshakeThatNeverCompletesIsAConnectTimeOut) {
  test::TestCertificates certificates;
  RawHttpServer server(
      [](RawConnection& connection) { connection.wait_for_close(); },
      {.tls = true, .cert_file = certificates.server_cert_file(), .key_file = certificates.server_key_file()});
  const std::string message = plain_error_of([&] { HttpClient::json_request(server.url("/x"), {.timeout = 0.5}); });
  EXPECT_TRUE(starts_with(message, "Cannot connect to Cloudflare: ")) << message;
}

TEST(HttpClient, NoAnswerAfterTheRequestIsAReadTimeOut) {
  RawHttpServer server([](RawConnection& connection) {
    if (connection.read_request()) connection.wait_for_close();
  });
  const std::string message = plain_error_of([&] { HttpClient::json_request(server.url("/x"), {.timeout = 0.5}); });
  EXPECT_EQ(message, "Timed out waiting for the server: no data for 0.5 seconds");
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(HttpClient, AStallHalfWayThroughTheBodyIsAReadTimeOut) {
  RawHttpServer server([](RawConnection& connection) {
    if (!connection.read_request()) return;
    connection.send("HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n{\"ok\":true,");
    connection.wait_for_close();
  });
  const std::string message = plain_error_of([&] { HttpClient::json_request(server.url("/x"), {.timeout = 0.4}); });
  EXPECT_EQ(message, "Timed out waiting for the server: no data for 0.4 seconds");
}

TEST(HttpClient, TheTimeOutIsPerWaitNotForTheWholeExchange) {
  // 12 pieces 150 ms apart: 1.8 s in all, each wait well under the 0.6 s limit;
  // the whole body arriving shows the limit was not applied to the exchange.
  const std::string body = R"({"ok":true,"slow":"abcdefghijkl"})";
  RawHttpServer server([body](RawConnection& connection) {
    if (!connection.read_request()) return;
    connection.pause(milliseconds(150));
    connection.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
    const std::size_t piece = (body.size() + 11) / 12;
    for (std::size_t at = 0; at < body.size(); at += piece) {
      if (!connection.pause(milliseconds(150))) return;
      connection.send(body.substr(at, piece));
    }
  });
  const Json reply = HttpClient::json_request(server.url("/x"), {.timeout = 0.6});
  EXPECT_EQ(reply.at("slow"), "abcdefghijkl");
}

TEST(HttpClient, AServerThatTricklesBytesForEverIsCutOffAtTheOverallCap) {
  // One byte of a body that never ends every 50 ms: no wait ever reaches the
  // 0.25 s time-out, so only the cap on the whole exchange ends the call.
  RawHttpServer server([](RawConnection& connection) {
    if (!connection.read_request()) return;
    connection.send("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n{");
    while (connection.pause(milliseconds(50)) && connection.send(" ")) {
    }
  });
  const std::string message = plain_error_of([&] { HttpClient::json_request(server.url("/x"), {.timeout = 0.25}); });
  EXPECT_EQ(message, "Timed out: the exchange with the server took longer than 1 seconds");
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(HttpClient, AConnectionDroppedWithoutAnswerIsATransportError) {
  RawHttpServer server([](RawConnection& connection) {
    if (connection.read_request()) connection.close();
  });
  const std::string message = plain_error_of([&] { HttpClient::json_request(server.url("/x"), {.timeout = 5}); });
  EXPECT_EQ(message, "Empty reply from server");
}

TEST(HttpClient, AServerThatHangsUpDuringTheUploadIsATransportError) {
  // Writing to a connection the peer has closed must give an error, not a
  // SIGPIPE that ends the process: libcurl runs with CURLOPT_NOSIGNAL.
  test::TestCertificates certificates;
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    RawHttpServer server(
        [](RawConnection& connection) {
          if (!connection.handshake()) return;
          connection.pause(milliseconds(50));
          connection.close();
        },
        {.tls = tls, .cert_file = certificates.server_cert_file(), .key_file = certificates.server_key_file()});
    ScopedEnv env(EXTRA_CA_BUNDLE_ENV, certificates.ca_file());
    const Json body = {{"inventory", std::string(8 << 20, 'x')}};
    const std::string message = plain_error_of(
        [&] { HttpClient::json_request(server.url("/x"), {.method = "POST", .body = body, .timeout = 5}); });
    EXPECT_FALSE(message.empty());
    EXPECT_FALSE(starts_with(message, "Cannot connect to Cloudflare")) << message;
  }
}

TEST(HttpClient, ABodyCutShortIsATransportError) {
  RawHttpServer server(RawHttpServer::answer_with("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"ok\":true}"));
  const std::string message = plain_error_of([&] { HttpClient::json_request(server.url("/x"), {.timeout = 5}); });
  EXPECT_EQ(message, "transfer closed with 89 bytes remaining to read");
}

TEST(HttpClient, BytesThatAreNotHttpAreATransportError) {
  RawHttpServer server(RawHttpServer::answer_with("garbage that is no status line\r\n\r\n"));
  const std::string message = plain_error_of([&] { HttpClient::json_request(server.url("/x"), {.timeout = 5}); });
  EXPECT_FALSE(message.empty());
  EXPECT_FALSE(starts_with(message, "Cannot connect to Cloudflare")) << message;
}

TEST(HttpClient, AMalformedStatusLineIsATransportError) {
  RawHttpServer server(RawHttpServer::answer_with("HTTP/1.1 abc Nonsense\r\nContent-Length: 0\r\n\r\n"));
  const std::string message = plain_error_of([&] { HttpClient::json_request(server.url("/x"), {.timeout = 5}); });
  EXPECT_FALSE(message.empty());
  EXPECT_FALSE(starts_with(message, "Cannot connect to Cloudflare")) << message;
}

TEST(HttpClient, AnUnsupportedSchemeIsNotAConnectionProblem) {
  const std::string message = plain_error_of([] { HttpClient::json_request("file:///etc/hostname"); });
  EXPECT_FALSE(message.empty());
  EXPECT_FALSE(starts_with(message, "Cannot connect to Cloudflare")) << message;
}

// ---------------------------------------------------------------- TLS

class HttpClientTls : public ::testing::Test {
 protected:
  test::TestCertificates certificates;
  RawHttpServer server{
      RawHttpServer::answer_with(200, R"({"ok":true,"tls":true})"),
      {.tls = true, .cert_file = certificates.server_cert_file(), .key_file = certificates.server_key_file()}};
};

TEST_F(HttpClientTls, AnUnknownCaIsRefused) {
  ::unsetenv(EXTRA_CA_BUNDLE_ENV);
  const std::string message = plain_error_of([&] { HttpClient::json_request(server.url("/x"), {.timeout = 5}); });
  EXPECT_TRUE(starts_with(message, "Cannot connect to Cloudflare: SSL certificate problem")) << message;
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(HttpClientTls, TheExtraCaBundleIsTrusted) {
  ScopedEnv env(EXTRA_CA_BUNDLE_ENV, certificates.ca_file());
  const Json reply = HttpClient::json_request(server.url("/x"), {.method = "POST", .body = Json{{"a", "é"}}});
  EXPECT_EQ(reply.at("tls"), true);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].body, R"({"a":"\u00e9"})");
}

TEST(HttpClient, TheHostNameIsCheckedAgainstTheCertificate) {
  test::TestCertificates certificates("DNS:portal.orvo-attendance.example");
  RawHttpServer server{
      RawHttpServer::answer_with(200, R"({"ok":true})"),
      {.tls = true, .cert_file = certificates.server_cert_file(), .key_file = certificates.server_key_file()}};
  ScopedEnv env(EXTRA_CA_BUNDLE_ENV, certificates.ca_file());
  const std::string message = plain_error_of([&] { HttpClient::json_request(server.url("/x"), {.timeout = 5}); });
  EXPECT_TRUE(starts_with(message, "Cannot connect to Cloudflare: ")) << message;
  EXPECT_NE(message.find("127.0.0.1"), std::string::npos) << message;
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(HttpClientTls, AnotherCaInTheExtraBundleDoesNotHelp) {
  test::TestCertificates other;
  ScopedEnv env(EXTRA_CA_BUNDLE_ENV, other.ca_file());
  const std::string message = plain_error_of([&] { HttpClient::json_request(server.url("/x"), {.timeout = 5}); });
  EXPECT_TRUE(starts_with(message, "Cannot connect to Cloudflare: SSL certificate problem")) << message;
}

TEST_F(HttpClientTls, AnUnreadableExtraBundleFailsInsteadOfBeingIgnored) {
  for (const std::string& path : {certificates.junk_file(), std::string("/nonexistent/orvo-ca.pem")}) {
    SCOPED_TRACE(path);
    ScopedEnv env(EXTRA_CA_BUNDLE_ENV, path);
    const std::string message = plain_error_of([&] { HttpClient::json_request(server.url("/x"), {.timeout = 5}); });
    EXPECT_EQ(message, "Cannot connect to Cloudflare: the extra CA bundle " + path +
                           " named by ORVO_EXTRA_CA_BUNDLE could not be read or holds no certificate");
  }
}

TEST_F(HttpClientTls, SeveralThreadsWithTheExtraBundle) {
  // Every connection loads the system's CA bundle anew, and OpenSSL 3.0 takes
  // global locks while it does: kept small so that sanitizer builds stay fast.
  ScopedEnv env(EXTRA_CA_BUNDLE_ENV, certificates.ca_file());
  constexpr int THREADS = 4;
  constexpr int CALLS = 3;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&] {
      for (int c = 0; c < CALLS; ++c) {
        try {
          if (HttpClient::json_request(server.url("/x"), {.timeout = 30}).at("tls") == true) ++good;
        } catch (const std::exception& error) {
          ADD_FAILURE() << error.what();
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(good.load(), THREADS * CALLS);
}

// ---------------------------------------------------------------- proxies

TEST(HttpClient, AProxyFromTheEnvironmentIsUsed) {
  RawHttpServer proxy(RawHttpServer::answer_with(200, R"({"ok":true,"via":"proxy"})"));
  ScopedEnv env("http_proxy", proxy.url(""));
  const Json reply = HttpClient::json_request("http://orvo-portal.invalid/api/application/version?current=2.1.5");
  EXPECT_EQ(reply.at("via"), "proxy");
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].target, "http://orvo-portal.invalid/api/application/version?current=2.1.5");
}

}  // namespace
}  // namespace orvo
