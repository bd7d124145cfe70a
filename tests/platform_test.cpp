#include "platform.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "fake_platform.h"
#include "run_tool.h"

namespace {

TEST(WildcardMatch, Table) {
  const struct {
    const char* pattern;
    const char* name;
    bool want;
  } cases[] = {
      {"*.RSC", "BEEPS.RSC", true},   {"*.RSC", "beeps.rsc", true},
      {"*.RSC", "BEEPS.RSCX", false}, {"*.rsc", "a.b.rsc", true},
      {"B?EPS.*", "BEEPS.RSC", true}, {"B?EPS.*", "BEPS.RSC", false},
      {"*", "anything", true},        {"*.*", "NODOT", true},
      {"*.*", "a.b", true},           {"*.*", ".hidden", false},
      {"*", ".hidden", false},        {".*", ".hidden", true},
      {"?hidden", ".hidden", false},  {"a*b*c", "axxbyyc", true},
      {"a*b*c", "axxbyy", false},     {"**", "", true},
      {"\xC4*", "\xC4pfel", true},    {"\xE4*", "\xC4pfel", false},
      {"exact", "EXACT", true},       {"exact", "exactly", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.name);
    EXPECT_EQ(c.want, wildcard_match(c.pattern, c.name));
  }
}

std::vector<std::string> all_matches(const std::string& pattern) {
  std::vector<std::string> names;
  FindData data;
  if (find_first(pattern, data) != 0) return names;
  do names.push_back(data.name);
  while (find_next(data) == 0);
  return names;
}

TEST(FindFiles, RegularFilesInByteOrder) {
  ScopedTempDir dir;
  for (const char* name : {"b.rsc", "A.RSC", "c.RSC", ".h.rsc", "\xE9.rsc", "x.txt"})
    ASSERT_TRUE(write_file(name, {1}));
  ASSERT_EQ(0, mkdir("d.rsc", 0700));
  ASSERT_EQ(0, symlink("b.rsc", "link.rsc"));
  ASSERT_EQ(0, symlink("missing", "dangling.rsc"));
  EXPECT_EQ((std::vector<std::string>{"A.RSC", "b.rsc", "c.RSC", "link.rsc", "\xE9.rsc"}),
            all_matches("*.rsc"));
  EXPECT_EQ((std::vector<std::string>{".h.rsc"}), all_matches(".*"));
}

TEST(FindFiles, DirectoryPartAcceptsEitherSeparator) {
  ScopedTempDir dir;
  ASSERT_EQ(0, mkdir("SOUNDS", 0700));
  ASSERT_TRUE(write_file("SOUNDS/BEEPS.RSC", {1}));
  EXPECT_EQ(std::vector<std::string>{"BEEPS.RSC"}, all_matches("SOUNDS\\*.RSC"));
  EXPECT_EQ(std::vector<std::string>{"BEEPS.RSC"}, all_matches("SOUNDS/beeps.rsc"));
  EXPECT_EQ(std::vector<std::string>{"BEEPS.RSC"}, all_matches(dir.path + "/SOUNDS/*"));
  FindData data;
  EXPECT_NE(0, find_first("SOUNDS/", data));
  EXPECT_NE(0, find_first("NOWHERE/*", data));
  EXPECT_NE(0, find_first("", data));
  EXPECT_NE(0, find_first("*.WAV", data));
}

TEST(FileServices, RenameNeverReplaces) {
  ScopedTempDir dir;
  ASSERT_TRUE(write_file("from", {1}));
  ASSERT_TRUE(write_file("to", {2}));
  EXPECT_EQ(-1, short_name_rename("from", "to"));
  EXPECT_EQ(EEXIST, g_os_error);
  EXPECT_EQ(EEXIST, long_name_rename("from", "to", "short"));
  Bytes b;
  ASSERT_TRUE(read_file("to", &b));
  EXPECT_EQ(Bytes{2}, b);
  EXPECT_EQ(0, long_name_rename("from", "new", "short"));
  EXPECT_EQ(0, short_name_exists("new"));
  EXPECT_EQ(-1, short_name_exists("from"));
  EXPECT_EQ(ENOENT, g_os_error);
}

TEST(FileServices, LongNamesFallBackToTheShortName) {
  ScopedTempDir dir;
  ASSERT_TRUE(write_file("from", {1}));
  ASSERT_TRUE(write_file("Long Name.WAV", {3}));
  ScopedFakeFiles fake;
  fake.long_names(false);
  EXPECT_FALSE(long_name_service());
  EXPECT_FALSE(long_name_exists("Long Name.WAV"));
  EXPECT_EQ(0, long_name_rename("from", "Long Name.WAV", "SHORT.WAV"));
  EXPECT_EQ(0, short_name_exists("SHORT.WAV"));
  EXPECT_EQ(0, long_name_delete("Long Name.WAV", "SHORT.WAV"));
  EXPECT_EQ(-1, short_name_exists("SHORT.WAV"));
  EXPECT_EQ(0, short_name_exists("Long Name.WAV"));
  EXPECT_EQ(-1, long_name_delete("Long Name.WAV", "SHORT.WAV"));
  EXPECT_EQ(ENOENT, g_os_error);

  fake.long_names(true);
  EXPECT_TRUE(long_name_exists("Long Name.WAV"));
  EXPECT_EQ(ENOENT, long_name_delete("Gone.WAV", "SHORT.WAV"));
  EXPECT_EQ(0, long_name_delete("Long Name.WAV", "SHORT.WAV"));
  EXPECT_FALSE(long_name_exists("Long Name.WAV"));
}

}  // namespace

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

}  // namespace

namespace {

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
