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

TEST(FileServices, TemporaryFileNeverFollowsALink) {
  ScopedTempDir dir;
  ASSERT_TRUE(write_file("precious", {1, 2, 3}));
  ASSERT_EQ(0, symlink("precious", "TEMPWAV.$$$"));
  int fd = -1;
  EXPECT_EQ(ELOOP, kPosixFiles.create_file("TEMPWAV.$$$", &fd));
  Bytes b;
  ASSERT_TRUE(read_file("precious", &b));
  EXPECT_EQ((Bytes{1, 2, 3}), b);
}

}  // namespace
