#include "orvo_leave_back_support/cloud/http_answer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvo {
namespace {

enum class Outcome { Success, HttpError, PlainError };

struct Row {
  const char* name;
  int status;
  std::string body;
  Outcome outcome;
  std::string message;  // the error's text; unused for Success
  Json data;            // the result (Success) or the error's data (HttpError)
};

void check_row(const Row& row) {
  SCOPED_TRACE(row.name);
  HttpAnswer answer;
  answer.status = row.status;
  answer.body = row.body;
  switch (row.outcome) {
    case Outcome::Success:
      EXPECT_EQ(interpret_answer(answer), row.data);
      return;
    case Outcome::HttpError:
      try {
        interpret_answer(answer);
        ADD_FAILURE() << "no error";
      } catch (const HttpResponseError& error) {
        EXPECT_EQ(std::string(error.what()), row.message);
        EXPECT_EQ(error.status, row.status);
        EXPECT_EQ(error.data, row.data);
        EXPECT_TRUE(error.data.is_object());
      }
      return;
    case Outcome::PlainError:
      try {
        interpret_answer(answer);
        ADD_FAILURE() << "no error";
      } catch (const HttpResponseError& error) {
        ADD_FAILURE() << "HttpResponseError instead of a plain error: " << error.what();
      } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), row.message);
      }
      return;
  }
}

TEST(InterpretAnswer, FailureTable) {
  const Json update = {{"ok", false}, {"code", "APPLICATION_UPDATE_REQUIRED"}, {"message", "Update required."}};
  std::string deep_object;
  for (int i = 0; i < 600; ++i) deep_object += "{\"a\":";
  deep_object += "1" + std::string(600, '}');
  const std::vector<Row> rows = {
      // success statuses
      {"200 ok true", 200, R"({"ok":true,"x":1})", Outcome::Success, "", {{"ok", true}, {"x", 1}}},
      {"201 ok true", 201, R"({"ok":true})", Outcome::Success, "", {{"ok", true}}},
      {"299 ok true", 299, R"({"ok":true})", Outcome::Success, "", {{"ok", true}}},
      {"surrounding blanks", 200, " \r\n{\"ok\": true}\n", Outcome::Success, "", {{"ok", true}}},
      {"empty body", 200, "", Outcome::PlainError, "Request failed.", {}},
      {"204 empty body", 204, "", Outcome::PlainError, "Request failed.", {}},
      {"ok false with message",
       200,
       R"({"ok":false,"message":"Device was revoked."})",
       Outcome::PlainError,
       "Device was revoked.",
       {}},
      {"ok false updateRequired still plain",
       200,
       R"({"ok":false,"updateRequired":true,"message":"Old."})",
       Outcome::PlainError,
       "Old.",
       {}},
      {"ok false empty message", 200, R"({"ok":false,"message":""})", Outcome::PlainError, "Request failed.", {}},
      {"ok absent", 200, R"({"message":"no ok here"})", Outcome::PlainError, "no ok here", {}},
      {"ok absent no message", 200, R"({"x":1})", Outcome::PlainError, "Request failed.", {}},
      {"ok 1 is not true", 200, R"({"ok":1})", Outcome::PlainError, "Request failed.", {}},
      {"ok string true is not true", 200, R"({"ok":"true"})", Outcome::PlainError, "Request failed.", {}},
      {"message not a string", 200, R"({"ok":false,"message":42})", Outcome::PlainError, "Request failed.", {}},
      {"not JSON", 200, "<html>hi</html>", Outcome::PlainError, "Cloudflare returned an invalid response.", {}},
      {"truncated JSON", 200, R"({"ok": tru)", Outcome::PlainError, "Cloudflare returned an invalid response.", {}},
      {"blanks only", 200, "  \n", Outcome::PlainError, "Cloudflare returned an invalid response.", {}},
      {"array", 200, R"([{"ok":true}])", Outcome::PlainError, "Cloudflare returned an invalid response.", {}},
      {"string", 200, R"("ok")", Outcome::PlainError, "Cloudflare returned an invalid response.", {}},
      {"null", 200, "null", Outcome::PlainError, "Cloudflare returned an invalid response.", {}},
      {"NaN is not JSON",
       200,
       R"({"ok":true,"x":NaN})",
       Outcome::PlainError,
       "Cloudflare returned an invalid response.",
       {}},
      {"too deep",
       200,
       std::string(600, '[') + std::string(600, ']'),
       Outcome::PlainError,
       "Cloudflare returned an invalid response.",
       {}},
      {"deep but allowed", 200, R"({"ok":true,"x":)" + std::string(500, '[') + std::string(500, ']') + "}",
       Outcome::Success, "", Json::parse(R"({"ok":true,"x":)" + std::string(500, '[') + std::string(500, ']') + "}")},
      {"brackets inside strings do not count",
       200,
       R"({"ok":true,"x":")" + std::string(600, '[') + "\"}",
       Outcome::Success,
       "",
       {{"ok", true}, {"x", std::string(600, '[')}}},
      {"invalid UTF-8 replaced then parsed",
       200,
       "{\"ok\":true,\"name\":\"a\xFF"
       "b\"}",
       Outcome::Success,
       "",
       {{"ok", true},
        {"name",
         "a\xEF\xBF\xBD"
         "b"}}},
      // error statuses
      {"426 update required", 426, update.dump(), Outcome::HttpError, "Update required.", update},
      {"400 message",
       400,
       R"({"ok":false,"message":"Bad request body."})",
       Outcome::HttpError,
       "Bad request body.",
       {{"ok", false}, {"message", "Bad request body."}}},
      {"409 no message", 409, R"({"code":"CONFLICT"})", Outcome::HttpError, "HTTP 409", {{"code", "CONFLICT"}}},
      {"401 empty message", 401, R"({"message":""})", Outcome::HttpError, "HTTP 401", {{"message", ""}}},
      {"403 message not a string", 403, R"({"message":["x"]})", Outcome::HttpError, "HTTP 403", {{"message", {"x"}}}},
      {"502 empty body", 502, "", Outcome::HttpError, "HTTP 502", Json::object()},
      {"503 blanks only", 503, " \r\n", Outcome::HttpError, "HTTP 503", Json::object()},
      {"500 HTML page", 500, "<html><body>Internal error</body></html>", Outcome::HttpError,
       "<html><body>Internal error</body></html>", Json::object()},
      {"404 plain text", 404, "Not Found", Outcome::HttpError, "Not Found", Json::object()},
      {"500 invalid UTF-8 text", 500, "bad \xC3(", Outcome::HttpError, "bad \xEF\xBF\xBD(", Json::object()},
      {"302 is an error status", 302, "", Outcome::HttpError, "HTTP 302", Json::object()},
      {"500 ok true is still an error", 500, R"({"ok":true})", Outcome::HttpError, "HTTP 500", {{"ok", true}}},
      {"500 array", 500, "[1,2]", Outcome::PlainError, "Cloudflare returned an invalid response (HTTP 500).", {}},
      {"400 null", 400, "null", Outcome::PlainError, "Cloudflare returned an invalid response (HTTP 400).", {}},
      {"400 string",
       400,
       R"("denied")",
       Outcome::PlainError,
       "Cloudflare returned an invalid response (HTTP 400).",
       {}},
      {"500 NUL in the text", 500, std::string("\0oops", 5), Outcome::HttpError, "\xEF\xBF\xBDoops", Json::object()},
      {"400 NUL in the message",
       400,
       R"({"message":"\u0000denied"})",
       Outcome::HttpError,
       "\xEF\xBF\xBD"
       "denied",
       {{"message", std::string("\0denied", 7)}}},
      {"200 NUL in the message", 200, R"({"ok":false,"message":"\u0000"})", Outcome::PlainError, "\xEF\xBF\xBD", {}},
      {"500 too deep", 500, deep_object, Outcome::HttpError, deep_object, Json::object()},
  };
  for (const auto& row : rows) check_row(row);
}

TEST(InterpretAnswer, KeepsTheOrderOfTheReply) {
  HttpAnswer answer{200, {}, R"({"z":1,"ok":true,"a":2})"};
  EXPECT_EQ(interpret_answer(answer).dump(), R"({"z":1,"ok":true,"a":2})");
}

TEST(HttpHeaderCollector, KeepsTheLastResponsesFields) {
  HttpHeaderCollector collector;
  collector.add_line("HTTP/1.1 100 Continue\r\n");
  collector.add_line("X-Interim: yes\r\n");
  collector.add_line("\r\n");
  collector.add_line("HTTP/1.1 201 Created\r\n");
  collector.add_line("Content-Type: application/json\r\n");
  collector.add_line("X-Long: first\r\n");
  collector.add_line("   second\r\n");
  collector.add_line("no colon here\r\n");
  collector.add_line(":no name\r\n");
  collector.add_line("Empty:\r\n");
  collector.add_line("\r\n");
  EXPECT_EQ(collector.status(), 201);
  const HttpHeaderList expected = {{"Content-Type", "application/json"}, {"X-Long", "first second"}, {"Empty", ""}};
  EXPECT_EQ(collector.headers(), expected);
}

TEST(HttpHeaderCollector, ReadsStatusLines) {
  struct StatusRow {
    const char* name;
    const char* line;
    int status;
  };
  const std::vector<StatusRow> rows = {
      {"http/1.1", "HTTP/1.1 404 Not Found\r\n", 404},
      {"http/2 without reason", "HTTP/2 200 \r\n", 200},
      {"no reason, no blank", "HTTP/1.0 503\r\n", 503},
      {"bare", "HTTP/1.1 204", 204},
      {"two digits", "HTTP/1.1 20\r\n", 0},
      {"four digits", "HTTP/1.1 2000\r\n", 0},
      {"letters", "HTTP/1.1 abc\r\n", 0},
      {"no space", "HTTP/1.1\r\n", 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    HttpHeaderCollector collector;
    collector.add_line(row.line);
    EXPECT_EQ(collector.status(), row.status);
  }
}

TEST(ParseJsonText, RefusesWhatIsNotJson) {
  EXPECT_FALSE(parse_json_text(""));
  EXPECT_FALSE(parse_json_text("{"));
  EXPECT_FALSE(parse_json_text("1e999999"));
  EXPECT_FALSE(parse_json_text("\"\\ud800\""));  // a lone surrogate escape
  EXPECT_FALSE(parse_json_text(std::string("{\"a\":\"\0\"}", 9)));
  EXPECT_EQ(parse_json_text("[1]"), Json::array({1}));
}

}  // namespace
}  // namespace orvo
