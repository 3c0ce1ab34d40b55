#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "orvo_leave_back_support/cloud/http_answer.h"
#include "orvo_leave_back_support/cloud/json_request.h"

namespace orvo {
namespace {

struct Row {
  const char* name;
  int status;
  Json data;
  bool update;
};

TEST(UpdateInfoFromException, HttpErrorsThatRefuseTheVersion) {
  const std::vector<Row> rows = {
      {"updateRequired true", 403, {{"updateRequired", true}, {"minimumVersion", "2.2.0"}}, true},
      {"code", 426, {{"code", "APPLICATION_UPDATE_REQUIRED"}}, true},
      {"both", 426, {{"code", "APPLICATION_UPDATE_REQUIRED"}, {"updateRequired", true}}, true},
      {"code and updateRequired false",
       426,
       {{"code", "APPLICATION_UPDATE_REQUIRED"}, {"updateRequired", false}},
       true},
      {"updateRequired false", 403, {{"updateRequired", false}}, false},
      {"updateRequired string", 403, {{"updateRequired", "true"}}, false},
      {"updateRequired 1", 403, {{"updateRequired", 1}}, false},
      {"other code", 409, {{"code", "CONFLICT"}}, false},
      {"code in lower case", 426, {{"code", "application_update_required"}}, false},
      {"empty data", 426, Json::object(), false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const HttpResponseError error(row.status, row.data, "HTTP");
    const auto info = update_info_from_exception(error);
    EXPECT_EQ(info.has_value(), row.update);
    if (info) {
      EXPECT_EQ(*info, row.data);
    }
    const auto from_pointer = update_info_from_exception(std::make_exception_ptr(error));
    EXPECT_EQ(from_pointer, info);
  }
}

TEST(UpdateInfoFromException, NothingForOtherFailures) {
  EXPECT_FALSE(update_info_from_exception(std::runtime_error("updateRequired")));
  EXPECT_FALSE(update_info_from_exception(std::exception_ptr()));
  EXPECT_FALSE(update_info_from_exception(std::make_exception_ptr(42)));
  EXPECT_FALSE(update_info_from_exception(std::make_exception_ptr(std::logic_error("x"))));
}

TEST(UpdateInfoFromException, AnOkFalseSuccessAnswerIsNoUpdateInfo) {
  HttpAnswer answer{200, {}, R"({"ok":false,"updateRequired":true,"message":"Please update."})"};
  try {
    interpret_answer(answer);
    FAIL() << "no error";
  } catch (const std::exception& error) {
    EXPECT_EQ(std::string(error.what()), "Please update.");
    EXPECT_FALSE(update_info_from_exception(error));
  }
}

TEST(UpdateInfoFromException, The426AnswerGivesItsBody) {
  const Json body = {{"ok", false}, {"code", "APPLICATION_UPDATE_REQUIRED"}, {"downloadUrl", "https://x/d"}};
  HttpAnswer answer{426, {}, body.dump()};
  try {
    interpret_answer(answer);
    FAIL() << "no error";
  } catch (const std::exception& error) {
    const auto* http = dynamic_cast<const HttpResponseError*>(&error);
    ASSERT_NE(http, nullptr);
    EXPECT_EQ(http->status, 426);
    EXPECT_EQ(update_info_from_exception(error), body);
  }
}

}  // namespace
}  // namespace orvo
