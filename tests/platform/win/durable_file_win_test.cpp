// Durable whole-file replacement on Windows: CreateFileW, WriteFile,
// FlushFileBuffers and MoveFileExW with write-through.

#include "platform/durable_file.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>

namespace orvo::platform {
namespace {

namespace fs = std::filesystem;

class DurableFileWinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() / ("orvo-durable-" + std::to_string(GetCurrentProcessId()));
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  size_t entries() const { return static_cast<size_t>(std::distance(fs::directory_iterator(folder_), {})); }

  fs::path folder_;
};

TEST_F(DurableFileWinTest, CreatesAndReplacesTheWholeFileLeavingNoTemporary) {
  const fs::path target = folder_ / L"config \u00e9.json";  // a name beyond ASCII
  replace_file_durably(target, "first");
  EXPECT_EQ(read(target), "first");
  const std::string binary("a\0b\r\nc", 6);
  replace_file_durably(target, binary);
  EXPECT_EQ(read(target), binary);  // no text-mode translation
  EXPECT_EQ(entries(), 1u);
}

TEST_F(DurableFileWinTest, FailureNamesTheFileAndLeavesTheTargetAsItWas) {
  const fs::path target = folder_ / "config.json";
  replace_file_durably(target, "kept");
  // A folder standing where the file should go cannot be replaced by a file.
  const fs::path blocked = folder_ / "blocked";
  fs::create_directories(blocked / "inside");
  try {
    replace_file_durably(blocked, "new");
    FAIL() << "a folder was replaced";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("blocked"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("[WinError "), std::string::npos) << e.what();
  }
  EXPECT_TRUE(fs::is_directory(blocked));
  EXPECT_EQ(read(target), "kept");
  EXPECT_EQ(entries(), 2u);  // config.json and blocked: the temporary is gone
  EXPECT_THROW(replace_file_durably(folder_ / "missing" / "config.json", "x"), std::runtime_error);
}

}  // namespace
}  // namespace orvo::platform
