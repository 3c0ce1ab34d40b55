#include <gtest/gtest.h>

#include <random>
#include <stdexcept>

#include "platform/process_runner.h"

namespace orvo::platform {
namespace {

// The Microsoft C runtime's reading of a command line, as Microsoft documents
// it ("Parsing C++ command-line arguments"): the program name up to the next
// quote (or blank), then blank-separated arguments where 2n backslashes and a
// quote give n backslashes and toggle quoting, 2n+1 backslashes and a quote
// give n backslashes and a literal quote, other backslashes are literal, and
// inside quotes a doubled quote is a literal one.
std::vector<std::string> parse_like_msvcrt(const std::string& line) {
  std::vector<std::string> items;
  std::size_t i = 0;
  if (!line.empty() && line[0] == '"') {
    const auto close = line.find('"', 1);
    items.push_back(line.substr(1, close - 1));
    i = close + 1;
  } else {
    const auto end = line.find_first_of(" \t");
    items.push_back(line.substr(0, end));
    i = end == std::string::npos ? line.size() : end;
  }
  for (;;) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) break;
    std::string arg;
    bool quoted = false;
    while (i < line.size()) {
      const char c = line[i];
      if ((c == ' ' || c == '\t') && !quoted) break;
      if (c == '\\') {
        std::size_t backslashes = 0;
        while (i < line.size() && line[i] == '\\') ++backslashes, ++i;
        if (i < line.size() && line[i] == '"') {
          arg.append(backslashes / 2, '\\');
          if (backslashes % 2 == 1) {
            arg += '"';
            ++i;
          }
        } else {
          arg.append(backslashes, '\\');
        }
      } else if (c == '"') {
        if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          arg += '"';
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
      } else {
        arg += c;
        ++i;
      }
    }
    items.push_back(arg);
  }
  return items;
}

struct QuoteRow {
  const char* name;
  std::vector<std::string> args;
  const char* line;
};

TEST(WindowsCommandLineTest, QuotesOnlyWhatNeedsIt) {
  const std::string program = R"(C:\Windows\System32\shutdown.exe)";
  const QuoteRow rows[] = {
      {"abort", {"/a"}, R"("C:\Windows\System32\shutdown.exe" /a)"},
      {"arm with a comment",
       {"/s", "/t", "60", "/c", "Orvo Attendance: Leave countdown ending now."},
       R"("C:\Windows\System32\shutdown.exe" /s /t 60 /c "Orvo Attendance: Leave countdown ending now.")"},
      {"no arguments", {}, R"("C:\Windows\System32\shutdown.exe")"},
      {"empty argument", {""}, R"("C:\Windows\System32\shutdown.exe" "")"},
      {"embedded quote", {R"(say "hi")"}, R"("C:\Windows\System32\shutdown.exe" "say \"hi\"")"},
      {"backslashes not before a quote stay", {R"(a\b\\c)"}, R"("C:\Windows\System32\shutdown.exe" a\b\\c)"},
      {"trailing backslash in quotes doubles",
       {R"(C:\my dir\)"},
       R"("C:\Windows\System32\shutdown.exe" "C:\my dir\\")"},
      {"backslashes before a quote", {R"(x\"y)"}, R"("C:\Windows\System32\shutdown.exe" "x\\\"y")"},
      {"tab quoted", {"a\tb"}, "\"C:\\Windows\\System32\\shutdown.exe\" \"a\tb\""},
      {"shell characters untouched", {"&|<>^%PATH%"}, R"("C:\Windows\System32\shutdown.exe" &|<>^%PATH%)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(windows_command_line(program, row.args), row.line);
  }
}

TEST(WindowsCommandLineTest, ProgramWithBlanksIsOneItem) {
  const auto line = windows_command_line(R"(C:\Program Files\Orvo\fake shutdown.exe)", {"/a"});
  EXPECT_EQ(line, R"("C:\Program Files\Orvo\fake shutdown.exe" /a)");
  EXPECT_EQ(parse_like_msvcrt(line), (std::vector<std::string>{R"(C:\Program Files\Orvo\fake shutdown.exe)", "/a"}));
}

TEST(WindowsCommandLineTest, ProgramWithQuoteIsRefused) {
  EXPECT_THROW(windows_command_line(R"(C:\a"b.exe)", {}), std::invalid_argument);
}

TEST(WindowsCommandLineTest, EveryArgumentComesBackUnchanged) {
  // Random arguments over the characters that matter to the rules.
  const std::string alphabet = "a \t\"\\/é";
  std::mt19937 random(12345);
  std::uniform_int_distribution<int> count(0, 5), length(0, 8);
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  for (int round = 0; round < 5000; ++round) {
    std::vector<std::string> args(static_cast<std::size_t>(count(random)));
    for (auto& arg : args) {
      for (int n = length(random); n > 0; --n) arg += alphabet[pick(random)];
    }
    const std::string program = R"(C:\Windows\System32\shutdown.exe)";
    std::vector<std::string> expected{program};
    expected.insert(expected.end(), args.begin(), args.end());
    const auto line = windows_command_line(program, args);
    ASSERT_EQ(parse_like_msvcrt(line), expected) << line;
  }
}

}  // namespace
}  // namespace orvo::platform
