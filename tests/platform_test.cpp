/*
 * Exercises the file operations in `kPosixFiles` on a real file system. Each test works in a fresh
 * directory that becomes the current one, so short relative names suffice. The orphan test ties
 * the operations together through file locks and ages: open descriptors keep temporaries alive,
 * and closing them turns the same files into leftovers.
 */
#include "platform.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "fake_platform.h"
#include "run_tool.h"

namespace {

TEST(FileServices, InputMustStayARegularFile) {
  ScopedTempDir dir;
  ASSERT_EQ(0, mkfifo("pipe.rsc", 0600));
  ASSERT_EQ(0, mkdir("dir.rsc", 0700));
  int fd = -1;
  uint64_t size = 0;
  // With no writer, a plain blocking open of a FIFO for reading waits for one, so a regression
  // here may hang, not just fail.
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
  // The mask is process-wide; fixing it at 022 makes the published mode predictable, 0666 less 022
  // giving 0644, and the caller's mask is put back afterwards.
  const mode_t mask = umask(022);
  ASSERT_EQ(0, kPosixFiles.publish_mode(a));
  ASSERT_EQ(0, fstat(a, &st));
  EXPECT_EQ(0644u, st.st_mode & 0777);
  umask(mask);
  kPosixFiles.close_file(a);
  kPosixFiles.close_file(b);
}

// True when some other open file holds a lock on the file `path`.
bool held_by_a_run(const std::string& path) {
  // A flock belongs to the open file, not the process, so this second open conflicts even with a
  // lock this same process holds.
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  // LOCK_NB fails at once where a plain request would wait. If the lock is granted, the close
  // below gives it up again.
  const bool held = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  close(fd);
  return held;
}

// Sets both access and modification time an hour back, so that age can't be what spares a file.
void make_old(const std::string& path) {
  const struct timespec hour_ago[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
  ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), hour_ago, 0));
}

// A run's temporaries are held while it lives, named or unnamed; what a killed run left, no
// one holds, and only that goes.
TEST(FileServices, OrphanedTemporariesAloneAreRemoved) {
  ScopedTempDir dir;
  int named = -1, unnamed = -1;
  std::string name;
  ASSERT_EQ(0, kPosixFiles.create_temp(".", &named, &name));
  make_old(name);
  EXPECT_TRUE(held_by_a_run(name));
  // Not every file system can make unnamed files; without them the linked file is left out and its
  // expected count is 0.
  const bool have_unnamed = kPosixFiles.create_unnamed(".", &unnamed) == 0;
  if (have_unnamed) {
    ASSERT_EQ(0, kPosixFiles.link_unnamed(unnamed, "TEMPWAV-linked.$$$"));
    make_old("TEMPWAV-linked.$$$");
    EXPECT_TRUE(held_by_a_run("TEMPWAV-linked.$$$"));
  }
  for (const char* leftover : {"TEMPWAV-Orph4n.$$$", "TEMPWAV-new123.$$$", "TEMPWAV-short.$$$",
                               "TEMPWAV.$$$", "TEMPWAV-dir123.$$$"}) {
    if (std::string(leftover) == "TEMPWAV-dir123.$$$")
      ASSERT_EQ(0, mkdir(leftover, 0700));
    else
      ASSERT_TRUE(write_file(leftover, {1}));
    // This one keeps its fresh time, so age alone sets it apart from the first leftover.
    if (std::string(leftover) != "TEMPWAV-new123.$$$") make_old(leftover);
  }
  kPosixFiles.remove_orphans(".");
  auto left = directory_snapshot();
  EXPECT_EQ(0u, left.count("TEMPWAV-Orph4n.$$$"));  // old, held by no one
  EXPECT_EQ(1u, left.count(name));
  EXPECT_EQ(have_unnamed ? 1u : 0u, left.count("TEMPWAV-linked.$$$"));
  EXPECT_EQ(1u, left.count("TEMPWAV-new123.$$$"));  // may be a run's, not locked yet
  EXPECT_EQ(1u, left.count("TEMPWAV-short.$$$"));   // not a private temporary's name
  EXPECT_EQ(1u, left.count("TEMPWAV.$$$"));         // the leftover runs keep on purpose
  struct stat st;
  EXPECT_EQ(0, stat("TEMPWAV-dir123.$$$", &st));
  // Closing the last descriptor of an open file drops its lock; nothing else about the files
  // changes before the second sweep.
  kPosixFiles.close_file(named);
  if (have_unnamed) kPosixFiles.close_file(unnamed);
  // Their run gone, the same files are orphans.
  kPosixFiles.remove_orphans(".");
  left = directory_snapshot();
  EXPECT_EQ(0u, left.count(name));
  EXPECT_EQ(0u, left.count("TEMPWAV-linked.$$$"));
}

TEST(FileServices, ReplaceIsOneStep) {
  ScopedTempDir dir;
  ASSERT_TRUE(write_file("new", {1}));
  ASSERT_TRUE(write_file("old", {2}));
  // The second hard link keeps the old file's contents reachable. Had the replacement written into
  // the old file, "other name" would read {1} too.
  ASSERT_EQ(0, link("old", "other name"));
  ASSERT_EQ(0, kPosixFiles.replace_file("new", "old"));
  EXPECT_TRUE(same_files({{"old", {1}}, {"other name", {2}}}, directory_snapshot()));
}

}  // namespace
