#include "platform/private_files.h"

#include "platform/durable_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace orvo::platform {
namespace {

namespace fs = std::filesystem;

unsigned mode_of(const fs::path& file) {
  struct stat info {};
  if (::lstat(file.c_str(), &info) != 0) return 0;
  return info.st_mode & 0777;
}

class PrivateFileTest : public ::testing::Test {
 protected:
  PrivateFileTest() {
    std::random_device rd;
    dir = fs::temp_directory_path() / ("orvo-private-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(dir);
  }
  ~PrivateFileTest() override {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
  fs::path dir;
};

// The folders the durable-file layer flushed, in order.
class FolderSyncs : public DurableFileTrace {
 public:
  FolderSyncs() { set_durable_file_trace(this); }
  ~FolderSyncs() override { set_durable_file_trace(nullptr); }
  void created(const fs::path&) override {}
  void wrote(const fs::path&, std::uint64_t, std::string_view) override {}
  void synced(const fs::path&) override {}
  void synced_folder(const fs::path& folder) override { folders.push_back(folder); }
  void renamed(const fs::path&, const fs::path&) override {}
  void removed(const fs::path&) override {}
  std::vector<fs::path> folders;
};

// A new data folder survives a power cut only once its parent is flushed;
// a folder that is already there needs nothing.
TEST_F(PrivateFileTest, ANewFolderIsFlushedIntoItsParent) {
  FolderSyncs syncs;
  create_private_folder(dir / "data");
  EXPECT_EQ(syncs.folders, std::vector<fs::path>{dir});
  create_private_folder(dir / "data");
  EXPECT_EQ(syncs.folders.size(), 1u);
  EXPECT_EQ(mode_of(dir / "data"), 0700u);
}

TEST_F(PrivateFileTest, MakesNewAndWiderFilesOwnerOnlyAndKeepsTheirContent) {
  struct Row {
    std::string name;
    bool exists;
    unsigned mode_before;
    unsigned mode_after;
  };
  const std::vector<Row> rows = {
      {"missing", false, 0, 0600},
      {"written under the umask", true, 0644, 0600},
      {"readable by all, executable by its owner", true, 0755, 0700},
      {"already private", true, 0600, 0600},
      {"narrower than private", true, 0400, 0400},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path file = dir / (row.name + ".db");
    if (row.exists) {
      std::ofstream(file) << "rows";
      ASSERT_EQ(::chmod(file.c_str(), row.mode_before), 0);
    }
    make_private_file(file);
    EXPECT_EQ(mode_of(file), row.mode_after);
    EXPECT_EQ(fs::file_size(file), row.exists ? 4u : 0u);
  }
}

TEST_F(PrivateFileTest, ALinkIsNotFollowedToCreateAFileAndAFolderIsLeftAlone) {
  const fs::path target = dir / "elsewhere.db";
  fs::create_symlink(target, dir / "link.db");
  make_private_file(dir / "link.db");
  EXPECT_FALSE(fs::exists(target));

  fs::create_directory(dir / "folder");
  fs::permissions(dir / "folder", fs::perms(0755));
  make_private_file(dir / "folder");
  EXPECT_EQ(mode_of(dir / "folder"), 0755u);
}

}  // namespace
}  // namespace orvo::platform
