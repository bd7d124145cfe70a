#include "platform.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "fake_platform.h"
#include "run_tool.h"

namespace {

TEST(FileServices, InputMustStayARegularFile) {
  ScopedTempDir dir;
  ASSERT_EQ(0, mkfifo("pipe.rsc", 0600));
  ASSERT_EQ(0, mkdir("dir.rsc", 0700));
  int fd = -1;
  uint64_t size = 0;
  EXPECT_EQ(EINVAL, kPosixFiles.open_input("pipe.rsc", &fd, &size));  // would block
  EXPECT_EQ(EINVAL, kPosixFiles.open_input("dir.rsc", &fd, &size));
  EXPECT_EQ(ENOENT, kPosixFiles.open_input("none.rsc", &fd, &size));
}

TEST(FileServices, TemporaryFilesAreNewPrivateAndUnique) {
  ScopedTempDir dir;
  int a = -1, b = -1;
  std::string name_a, name_b;
  ASSERT_EQ(0, kPosixFiles.create_temp(".", &a, &name_a));
  ASSERT_EQ(0, kPosixFiles.create_temp(".", &b, &name_b));
  EXPECT_NE(name_a, name_b);
  EXPECT_EQ(0u, name_a.find("TEMPWAV-"));
  struct stat st;
  ASSERT_EQ(0, fstat(a, &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  const mode_t mask = umask(022);
  ASSERT_EQ(0, kPosixFiles.publish_mode(a));
  ASSERT_EQ(0, fstat(a, &st));
  EXPECT_EQ(0644u, st.st_mode & 0777);
  umask(mask);
  kPosixFiles.close_file(a);
  kPosixFiles.close_file(b);
}

TEST(FileServices, ReplaceIsOneStep) {
  ScopedTempDir dir;
  ASSERT_TRUE(write_file("new", {1}));
  ASSERT_TRUE(write_file("old", {2}));
  ASSERT_EQ(0, link("old", "other name"));
  ASSERT_EQ(0, kPosixFiles.replace_file("new", "old"));
  EXPECT_TRUE(same_files({{"old", {1}}, {"other name", {2}}}, directory_snapshot()));
}

}  // namespace
