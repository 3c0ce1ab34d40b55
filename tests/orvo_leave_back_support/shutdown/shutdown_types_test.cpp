#include "orvo_leave_back_support/shutdown/shutdown_types.h"

#include <gtest/gtest.h>

namespace orvo {
namespace {

struct MessageRow {
  const char* name;
  const char* stdout_text;
  const char* stderr_text;
  const char* message;
};

TEST(ShutdownRunResultTest, MessageIsTrimmedStdoutElseTrimmedStderr) {
  const MessageRow rows[] = {
      {"both empty", "", "", ""},
      {"stdout only", "done\r\n", "", "done"},
      {"stdout wins over stderr", "  out text \n", "err text", "out text"},
      {"white-space stdout gives stderr", " \r\n\t ", "\r\nA system shutdown has already been scheduled.(1190)\r\n",
       "A system shutdown has already been scheduled.(1190)"},
      {"empty stdout gives stderr", "", "  reason  ", "reason"},
      {"white space everywhere gives empty", "\n", " \t\n", ""},
      {"inner white space kept", "\tline one\n line two \n", "", "line one\n line two"},
      {"non-ASCII kept as it is", "", "\n ไม่มีการปิดระบบ \n", "ไม่มีการปิดระบบ"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const ShutdownRunResult result{7, row.stdout_text, row.stderr_text};
    EXPECT_EQ(result.message(), row.message);
  }
}

}  // namespace
}  // namespace orvo
