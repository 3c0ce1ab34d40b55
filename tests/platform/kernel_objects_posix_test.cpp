// Where our own kernel objects live on POSIX systems, and who may reach them.

#include "platform/kernel_objects.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "child_process.h"

namespace orvo::platform {
namespace {

namespace fs = std::filesystem;

TEST(KernelObjectFolderTest, ObjectsAreFilesInTheSessionRuntimeFolder) {
  test::PrivateObjectFolder folder;
  auto objects = system_kernel_objects();
  auto mutex = objects->create_mutex("Local\\OrvoAttendance_v210_Primary", true);
  ASSERT_TRUE(mutex.handle) << mutex.error_message;
  auto event = objects->create_event("Local\\OrvoAttendance_v210_Takeover", false);
  ASSERT_TRUE(event.handle) << event.error_message;

  const fs::path place = fs::path(folder.path()) / "orvo-kernel-objects";
  EXPECT_EQ(fs::status(place).permissions(), fs::perms::owner_all);
  const fs::path primary = place / "Local%5COrvoAttendance_v210_Primary";
  EXPECT_TRUE(fs::is_regular_file(primary));
  EXPECT_EQ(fs::status(primary).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(fs::is_regular_file(place / "Local%5COrvoAttendance_v210_Takeover"));
  EXPECT_TRUE(mutex.handle->release());
}

TEST(KernelObjectFolderTest, NoNameLeavesTheFolder) {
  test::PrivateObjectFolder folder;
  auto mutex = system_kernel_objects()->create_mutex("Local\\..\\../escape/.x", false);
  ASSERT_TRUE(mutex.handle) << mutex.error_message;
  const fs::path place = fs::path(folder.path()) / "orvo-kernel-objects";
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(place)) names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"Local%5C%2E%2E%5C%2E%2E%2Fescape%2F%2Ex"});
  EXPECT_FALSE(fs::exists(fs::path(folder.path()) / "escape"));
}

TEST(KernelObjectFolderTest, WithoutRuntimeFolderTheUsersTmpFolderServes) {
  test::PrivateObjectFolder folder;  // restores XDG_RUNTIME_DIR afterwards
  unsetenv("XDG_RUNTIME_DIR");
  const auto name = test::unique_object_name("tmp");
  auto mutex = system_kernel_objects()->create_mutex(name, false);
  ASSERT_TRUE(mutex.handle) << mutex.error_message;
  const fs::path place = "/tmp/orvo-" + std::to_string(geteuid());
  struct stat info {};
  ASSERT_EQ(lstat(place.c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  const fs::path file = place / ("Local%5C" + name.substr(6));
  EXPECT_TRUE(fs::is_regular_file(file));
  mutex.handle.reset();
  fs::remove(file);
}

TEST(KernelObjectFolderTest, AFolderOthersCanReachIsRefused) {
  test::PrivateObjectFolder folder;
  const fs::path place = fs::path(folder.path()) / "orvo-kernel-objects";
  ASSERT_TRUE(fs::create_directory(place));
  fs::permissions(place, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                             fs::perms::others_exec);
  auto mutex = system_kernel_objects()->create_mutex("Local\\OrvoTest_refused", false);
  EXPECT_FALSE(mutex.handle);
  EXPECT_EQ(mutex.last_error, 5u);  // ERROR_ACCESS_DENIED
  EXPECT_NE(mutex.error_message.find("orvo-kernel-objects"), std::string::npos) << mutex.error_message;
}

TEST(KernelObjectFolderTest, AnUnnamedMutexBelongsToItsHandlesAlone) {
  auto objects = system_kernel_objects();
  auto first = objects->create_mutex("", true);
  auto second = objects->create_mutex("", false);
  ASSERT_TRUE(first.handle);
  ASSERT_TRUE(second.handle);
  EXPECT_EQ(second.last_error, KERNEL_ERROR_NONE);
  EXPECT_EQ(second.handle->wait(0), WaitResult::object_0);  // not the first one's
  EXPECT_TRUE(second.handle->release());
  EXPECT_TRUE(first.handle->release());
}

}  // namespace
}  // namespace orvo::platform
