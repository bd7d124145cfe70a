// Failures around the conversion: unwritable directories, taken names, hostile resource
// names, and inputs or directories that change while the tool runs. Each asserts the report,
// the exit status and what the directory holds afterwards.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common.h"
#include "console.h"
#include "driver.h"
#include "fake_platform.h"
#include "fork_builder.h"
#include "hfs_image.h"
#include "run_tool.h"
#include "udif_image.h"

namespace {

TEST(Faults, ReadOnlyDirectoryChangesNothing) {
  std::string why;
  if (!can_drop_privileges(&why)) GTEST_SKIP() << why;
  ScopedTempDir dir;
  // The tool runs from a folder that only its owner may enter, as a checkout in root's home.
  ASSERT_EQ(0, mkdir("private", 0700));
  Bytes exe;
  ASSERT_TRUE(read_file(BRISONEL_EXE, &exe));
  ASSERT_TRUE(write_file("private/brisonel", exe));
  ASSERT_EQ(0, chmod("private/brisonel", 0700));
  ASSERT_EQ(0, mkdir("work", 0700));
  ASSERT_EQ(0, chdir("work"));
  const Bytes fork = one_sound_fork("Beep", tone(500, 5));
  ASSERT_TRUE(write_file("BEEPS.RSC", fork));
  ASSERT_EQ(0, chmod(".", 0555));
  ToolResult r =
      run_tool(dir.path + "/private/brisonel", {"BEEPS.RSC", "-O", "-S", "BEEPS.RSC"}, 0, true);
  ASSERT_EQ(0, chmod(".", 0700));
  EXPECT_EQ(std::string(kBanner) +
                "\nFile: BEEPS.RSC      Beep                   Error opening output file."
                "\nFile: BEEPS.RSC      Beep                   Error opening output file.\n",
            r.out);
  EXPECT_EQ(2, r.status);
  // Said once for the folder, not once a sound.
  EXPECT_EQ("brisonel: Beep.WAV: Permission denied\n", r.err);
  EXPECT_TRUE(same_files({{"BEEPS.RSC", fork}}, directory_snapshot()));
  // An output folder that can't be written is named with the file.
  ASSERT_EQ(0, mkdir("ro", 0555));
  r = run_tool(dir.path + "/private/brisonel", {"--output-dir=ro", "BEEPS.RSC", "BEEPS.RSC"}, 0,
               true);
  EXPECT_EQ("brisonel: ro/Beep.WAV: Permission denied\n", r.err);
  EXPECT_EQ(2, r.status);
}

// Takes the plain name and every numbered candidate up to 65,535, the last a run tries, for
// long names ("Beep.WAV", "Beep.1.WAV"...) or short ones ("B.WAV", "B01.WAV"): the first
// hundred as files holding their own names, the rest as symbolic links to nowhere (a name
// taken all the same).
void take_every_name(bool long_names) {
  for (int i = 0; i <= 65535; ++i) {
    char name[32];
    if (long_names)
      snprintf(name, sizeof name, i ? "Beep.%d.WAV" : "Beep.WAV", i);
    else
      snprintf(name, sizeof name, i ? "B%02d.WAV" : "B.WAV", i);
    if (i < 100)
      ASSERT_TRUE(write_file(name, Bytes(name, name + strlen(name))));
    else
      ASSERT_EQ(0, symlink("nowhere", name)) << name;
  }
}

TEST(Faults, EveryCandidateTakenLosesNoFile) {
  const struct {
    const char* name;
    bool no_lfn;
    bool long_names_taken;
    std::vector<std::string> args;
    const char* want;
  } cases[] = {
      {"long names",
       false,
       true,
       {"-V", "B.RSC"},
       "\n    1. Name: Beep                            Data at offset 00000100"
       "\n      Command: 8051        0000012e - 00000131 at 22254hz  No free name for Beep.WAV.\n"},
      {"short names",
       false,
       false,
       {"-S", "B.RSC"},
       "Beep                     No free name for B.WAV.\n"},
      {"short names placed for lack of long ones",
       true,
       false,
       {"B.RSC"},
       "Beep                     No free name for B.WAV.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir dir;
    const Bytes fork = one_sound_fork("Beep", {1, 2, 3});
    ASSERT_TRUE(write_file("B.RSC", fork));
    take_every_name(c.long_names_taken);
    auto before = directory_snapshot();
    ToolResult r = run_tool(c.no_lfn ? BRISONEL_NOLFN_EXE : BRISONEL_EXE, c.args);
    const std::string head = c.long_names_taken
                                 ? "\nFile: B.RSC          \n  Resource type: snd ;  Items: 1"
                                 : "\nFile: B.RSC          ";
    EXPECT_EQ(kBanner + head + c.want, r.out);
    EXPECT_EQ(2, r.status);
    EXPECT_TRUE(same_files(before, directory_snapshot()));
  }
}

TEST(Faults, HostileNamesStayPlainFilesHere) {
  ScopedTempDir dir;
  ASSERT_EQ(0, mkdir("work", 0700));
  ASSERT_EQ(0, chdir("work"));
  std::string every;
  for (int c = 1; c <= 0xFF; ++c) every.push_back(static_cast<char>(c));
  const std::vector<std::string> names = {every, "..", "../x", "a/b",
                                          "\\",  ".",  "/",    "../../etc/passwd"};
  ForkDesc d;
  for (const std::string& n : names) d.resources.push_back({"snd ", 1, true, n, simple_snd({7})});
  ASSERT_TRUE(write_file("../IN.RSC", build_fork(d)));
  ToolResult r = run_tool(BRISONEL_EXE, {"-N-", "../IN.RSC"});
  EXPECT_EQ(0, r.status);
  auto made = directory_snapshot();
  const std::string every_sanitised =
      "_______________"
      "________________"
      " !_#$%&_()_+,-._0123456789______"
      "_ABCDEFGHIJKLMNOPQRSTUVWXYZ[_]^_";
  const std::vector<std::string> want = {
      every_sanitised + ".WAV", "_..WAV", "_._x.WAV", "a_b.WAV", "_.WAV", "_.1.WAV", "_.2.WAV",
      "_._.._etc_passwd.WAV"};
  EXPECT_EQ(want.size(), made.size());
  for (const std::string& w : want) {
    SCOPED_TRACE(w);
    ASSERT_TRUE(made.count(w));
    struct stat st;
    ASSERT_EQ(0, lstat(w.c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(45u, made[w].size());
  }
  // Nothing was written outside the working directory.
  auto parent = directory_snapshot("..");
  EXPECT_EQ(2u, parent.size());
}

const Bytes& kPop() {
  static const Bytes fork = one_sound_fork("Pop", tone(40, 3));
  return fork;
}

// The driver's loop over one filespec, with the file system changing under it.
std::string run_matches(const std::string& filespec) {
  std::string out;
  capture_output(&out);
  ForkReader reader;
  process_filespec(reader, filespec);
  EXPECT_EQ(kExitFailure, finish_output());
  capture_output(nullptr);
  return out;
}

TEST(Faults, InputsVanishOrTurnUnreadableBetweenMatches) {
  ScopedTempDir dir;
  ScopedFlags flags;
  const Bytes fork = one_sound_fork("Beep", {1, 2});
  for (const char* f : {"A.RSC", "B.RSC", "C.RSC"}) ASSERT_TRUE(write_file(f, fork));
  ScopedFakeFiles fake;
  fake.before = [](const std::string& call, const std::string& path) {
    if (call == "open_input" && path == "A.RSC") unlink("B.RSC");
  };
  fake.fail("open_input", "C.RSC", EACCES);
  g_options.no_output = 1;
  EXPECT_EQ(
      "\nFile: A.RSC          Beep                   "
      "\n** Unable to open input file B.RSC.  "
      "\n** Unable to open input file C.RSC.  \n",
      run_matches("*.RSC"));
}

TEST(Faults, WorkingDirectoryRemovedMidRun) {
  ScopedTempDir dir;
  ScopedFlags flags;
  ASSERT_EQ(0, mkdir("in", 0700));
  ASSERT_EQ(0, mkdir("out", 0700));
  const Bytes fork = one_sound_fork("Beep", {1, 2});
  for (const char* f : {"in/A.RSC", "in/B.RSC"}) ASSERT_TRUE(write_file(f, fork));
  ASSERT_EQ(0, chdir("out"));
  const std::string out_dir = dir.path + "/out";
  ScopedFakeFiles fake;
  fake.before = [&out_dir](const std::string& call, const std::string&) {
    if (call == "create_unnamed") rmdir(out_dir.c_str());
  };
  EXPECT_EQ(
      "\nFile: ../in/A.RSC    Beep                   Error opening output file."
      "\nFile: ../in/B.RSC    Beep                   Error opening output file.\n",
      run_matches("../in/*.RSC"));
  ASSERT_EQ(0, chdir(dir.path.c_str()));
  auto left = directory_snapshot("in");
  EXPECT_EQ(2u, left.size());
}

// A folder or a file swapped for a symbolic link while the walk runs is not followed out of
// the tree: what was listed is what is opened.
// A read that fails (EIO, as on a failing disk or network folder) is a failure reported as
// one, at whatever read it comes: never "not a resource fork", never a fork that vanishes
// from a walk.
TEST(Faults, AFailedReadIsReported) {
  ScopedTempDir dir;
  ScopedFlags flags;
  // The map past the first 64 KiB the walker reads.
  ASSERT_TRUE(write_file("A.RSC", one_sound_fork("Beep", tone(100000, 3))));
  ASSERT_TRUE(write_file("B.DMG", wrap_udif(build_hfs_volume({{"In", kPop(), {}, 1}}))));
  g_options.no_output = 1;
  const struct {
    const char* name;
    const char* file;
    int after;  // reads that pass first
  } cases[] = {
      {"the first read", "A.RSC", 0},      {"the map's", "A.RSC", 1},
      {"a .dmg's trailer", "B.DMG", 0},    {"a .dmg's property list", "B.DMG", 1},
      {"a .dmg's chunk data", "B.DMG", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedFakeFiles fake;
    fake.fail("read_at", c.file, EIO, c.after);
    const std::string out = run_matches(c.file);
    const std::string tail = std::string("\n** Error reading input file ") + c.file + "\n";
    ASSERT_GE(out.size(), tail.size()) << out;
    EXPECT_EQ(tail, out.substr(out.size() - tail.size())) << out;
  }
}

TEST(Faults, SwappedForLinksMidWalk) {
  ScopedTempDir dir;
  ScopedFlags flags;
  ASSERT_EQ(0, mkdir("outside", 0755));
  ASSERT_TRUE(write_file("outside/OUT.RSC", one_sound_fork("Outside", {1, 2})));
  ASSERT_EQ(0, mkdir("T", 0755));
  ASSERT_EQ(0, mkdir("T/a", 0755));
  ASSERT_TRUE(write_file("T/a/IN.RSC", one_sound_fork("Inside", {3})));
  ASSERT_TRUE(write_file("T/b.rsc", one_sound_fork("Swapped", {4})));
  g_options.no_output = 1;
  std::string out;
  capture_output(&out);
  {
    ScopedFakeFiles fake;
    fake.before = [](const std::string& call, const std::string& path) {
      if (call == "open_folder" && path == "T/a") {
        ASSERT_EQ(0, rename("T/a", "T/a-was"));
        ASSERT_EQ(0, symlink("../outside", "T/a"));
      } else if (call == "open_input" && path == "T/b.rsc") {
        ASSERT_EQ(0, unlink("T/b.rsc"));
        ASSERT_EQ(0, symlink("../outside/OUT.RSC", "T/b.rsc"));
      }
    };
    ForkReader reader;
    process_folder(reader, "T", "T");
  }
  capture_output(nullptr);
  EXPECT_EQ("", out);
}

// Removes the tree of `depth` folders "d" inside each other under the current folder, by
// handles: its paths are longer than the system takes.
void remove_deep(int depth) {
  std::vector<int> fds = {AT_FDCWD};
  for (int k = 0; k < depth; ++k) {
    const int fd = openat(fds.back(), "d", O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (fd < 0) break;
    fds.push_back(fd);
  }
  unlinkat(fds.back(), "DEEP.RSC", 0);
  while (fds.size() > 1) {
    close(fds.back());
    fds.pop_back();
    unlinkat(fds.back(), "d", AT_REMOVEDIR);
  }
}

// A tree deeper than any path the system takes (12,000 levels, paths of 24 KB) is walked to
// its bottom.
TEST(Faults, DeepTreesAreWalkedWhole) {
  constexpr int kDepth = 12000;
  ScopedTempDir dir;
  int at = AT_FDCWD;
  for (int k = 0; k < kDepth; ++k) {
    ASSERT_EQ(0, mkdirat(at, "d", 0755));
    const int next = openat(at, "d", O_RDONLY | O_DIRECTORY);
    if (at != AT_FDCWD) close(at);
    ASSERT_GE(next, 0);
    at = next;
  }
  const Bytes fork = one_sound_fork("Deep", {7, 7});
  const int f = openat(at, "DEEP.RSC", O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(f, 0);
  ASSERT_EQ(static_cast<ssize_t>(fork.size()), write(f, fork.data(), fork.size()));
  close(f);
  close(at);
  const ToolResult r = run_tool(BRISONEL_EXE, {"-N", "d"});
  remove_deep(kDepth);
  std::string path = "d";
  for (int k = 1; k < kDepth; ++k) path += "/d";
  EXPECT_EQ(std::string(kBanner) + "\nFile: " + path + "/DEEP.RSC   Deep                   \n",
            r.out);
  EXPECT_EQ(0, r.status) << r.err;
}

}  // namespace
