#include "names.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common.h"
#include "console.h"
#include "fake_platform.h"
#include "fork_builder.h"
#include "run_tool.h"
#include "wav.h"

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

TEST(ShortNames, RenameNeverReplaces) {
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

TEST(LongNames, FallBackToTheShortName) {
  ScopedTempDir dir;
  ASSERT_TRUE(write_file("from", {1}));
  ASSERT_TRUE(write_file("Long Name.WAV", {3}));
  ScopedFakeFiles fake;
  fake.long_names(false);
  EXPECT_FALSE(long_name_service());
  EXPECT_FALSE(long_name_exists("Long Name.WAV"));
  EXPECT_EQ(0, long_name_rename("from", "Long Name.WAV", "SHORT.WAV"));
  EXPECT_EQ(0, short_name_exists("SHORT.WAV"));
  EXPECT_EQ(-1, short_name_exists("from"));
  EXPECT_EQ(0, short_name_exists("Long Name.WAV"));

  fake.long_names(true);
  EXPECT_TRUE(long_name_exists("Long Name.WAV"));
  EXPECT_FALSE(long_name_exists("Gone.WAV"));
  EXPECT_EQ(ENOENT, g_os_error);
}

TEST(SanitizeLongName, ReplacesForbiddenBytes) {
  std::string every;
  for (int c = 1; c < 256; ++c) every.push_back(static_cast<char>(c));
  sanitize_long_name(every);
  EXPECT_EQ(std::string("_______________"
                        "________________"
                        " !_#$%&_()_+,-._0123456789______"
                        "_ABCDEFGHIJKLMNOPQRSTUVWXYZ[_]^_"
                        "`abcdefghijklmnopqrstuvwxyz{_}~") +
                std::string(129, '_'),
            every);
}

struct NamesTest : ::testing::Test {
  ScopedTempDir dir;
  ScopedFlags flags;
  std::string out;
  // Each test is a run of its own, in a folder of its own.
  void SetUp() override {
    capture_output(&out);
    forget_run_state();
  }
  void TearDown() override { capture_output(nullptr); }
  OutputNames choose(const char* name, const std::string& path, bool* ok = nullptr) {
    OutputNames n;
    bool chosen = choose_output_names(name, 128, path, &n);
    if (ok) *ok = chosen;
    return n;
  }
};

TEST_F(NamesTest, LongAndShortNames) {
  const struct {
    const char* name;
    const char* path;
    const char* long_name;
    const char* short_name;
  } cases[] = {
      {"Beep/1", "C:\\SND\\BEEPS.RSC", "Beep_1.WAV", "BEEPS.WAV"},
      {"", "dir/BEEPS", "snd_128.WAV", "BEEPS.WAV"},
      {".Beep", "a.b.c", "_Beep.WAV", "a.b.WAV"},
      {"..", ".RSC", "_..WAV", "_.WAV"},
      {"a/b", "..rsc", "a_b.WAV", "_.WAV"},
      {"\x01\x1F x", "x/y\\LONGNAME.RSC", "__ x.WAV", "LONGNAME.WAV"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OutputNames n = choose(c.name, c.path);
    EXPECT_EQ(c.long_name, n.long_name);
    EXPECT_EQ(c.short_name, n.short_name);
  }
  EXPECT_EQ(std::string(95, 'x') + ".WAV", choose(std::string(200, 'x').c_str(), "A").long_name);
}

// The names a file gets are the names shown and written: cut at characters, never inside
// one; never past what the system takes for a name (255 bytes), whatever the numbering;
// a resource ID kept whole after the cut; no control byte, NUL or C1 control in a short name.
TEST_F(NamesTest, NamesAreCutAtCharactersAndFitTheSystem) {
  const std::string dagger = "\xA0";        // Mac OS Roman: U+2020, 3 bytes in UTF-8
  const std::string a_umlaut = "\xC3\xA4";  // UTF-8
  std::string daggers;
  for (int k = 0; k < 100; ++k) daggers += dagger;
  std::string three_byte;
  for (int k = 0; k < 95; ++k) three_byte += "\xE2\x80\xA0";
  g_options.utf8_names = 1;
  OutputNames n = choose(daggers.c_str(), "A.RSC");
  // 95 daggers make 285 bytes: the name keeps what fits with ".WAV".
  EXPECT_EQ(three_byte.substr(0, 251 / 3 * 3) + ".WAV", n.long_name);
  EXPECT_LE(n.long_name.size(), 255u);
  ASSERT_TRUE(write_file(n.long_name, {}));
  forget_placed_names();
  n = choose(daggers.c_str(), "A.RSC");
  EXPECT_EQ(three_byte.substr(0, 249 / 3 * 3) + ".1.WAV", n.long_name);
  ASSERT_TRUE(write_file(n.long_name, {}));

  // -I: the ID after the cut, whole.
  g_options.with_ids = 1;
  n = choose(std::string(200, 'M').c_str(), "A.RSC");
  EXPECT_EQ(std::string(91, 'M') + "_128.WAV", n.long_name);
  g_options.with_ids = 0;

  // Short names from file names: numbered at six characters, not six bytes.
  ASSERT_TRUE(write_file("a" + a_umlaut + a_umlaut + a_umlaut + ".WAV", {}));
  n = choose("x", "a" + a_umlaut + a_umlaut + a_umlaut + ".rsc");
  EXPECT_EQ("a" + a_umlaut + a_umlaut + a_umlaut + "01.WAV", n.short_name);
  ASSERT_TRUE(write_file("a" + a_umlaut + a_umlaut + a_umlaut + a_umlaut + a_umlaut + ".WAV", {}));
  n = choose("x", "a" + a_umlaut + a_umlaut + a_umlaut + a_umlaut + a_umlaut + a_umlaut + ".rsc");
  EXPECT_EQ("a" + a_umlaut + a_umlaut + a_umlaut + a_umlaut + a_umlaut + a_umlaut + ".WAV",
            n.short_name);
  const struct {
    std::string path;
    const char* short_name;
  } shorts[] = {
      {std::string("Makefile\0x", 10), "Makefile_x.WAV"},
      {std::string("\0", 1), "_.WAV"},
      {"img:a\x01\x7F\x1B]0;t\x07", "img:a___]0;t_.WAV"},
      {"csi\xC2\x9B"
       "2J\xC2\x85",
       "csi_2J_.WAV"},                             // C1 controls in UTF-8
      {"caf\xC3\xA9\x9B", "caf\xC3\xA9\x9B.WAV"},  // a lone byte is no C1 character
  };
  for (const auto& c : shorts) {
    SCOPED_TRACE(c.short_name);
    EXPECT_EQ(c.short_name, choose("x", c.path).short_name);
  }
  // A file name of 300 bytes that aren't UTF-8 (another encoding's letters): cut a byte at a
  // time to fit, never to nothing.
  const std::string raw(300, '\xA2');
  EXPECT_EQ(std::string(251, '\xA2') + ".WAV", choose("x", raw).short_name);
  ASSERT_TRUE(write_file(std::string(251, '\xA2') + ".WAV", {}));
  EXPECT_EQ(std::string(6, '\xA2') + "01.WAV", choose("x", raw).short_name);
  // A short name from a file name of 255 bytes still fits.
  EXPECT_EQ(std::string(251, 's') + ".WAV", choose("x", std::string(255, 's')).short_name);
  EXPECT_EQ("", out);
}

// The numbered candidates of a taken name come from one listing of the folder, not a check
// each: a folder of a hundred duplicates costs a check of the plain name and one listing.
TEST_F(NamesTest, NumberedCandidatesComeFromOneListing) {
  ASSERT_TRUE(write_file("Beep.WAV", {}));
  for (int k = 1; k < 100; ++k) ASSERT_TRUE(write_file("Beep." + std::to_string(k) + ".WAV", {}));
  ASSERT_TRUE(write_file("LONGNAME.WAV", {}));
  ScopedFakeFiles fake;
  OutputNames n = choose("Beep", "LONGNAME.RSC");
  EXPECT_EQ("Beep.100.WAV", n.long_name);
  EXPECT_EQ("LONGNA01.WAV", n.short_name);
  size_t checks = 0, listings = 0;
  for (const std::string& call : fake.calls) {
    checks += call.compare(0, 7, "exists ") == 0 || call.compare(0, 12, "long_exists ") == 0;
    listings += call.compare(0, 9, "list_dir ") == 0;
  }
  EXPECT_EQ(2u, checks);  // the plain long and short names
  EXPECT_EQ(1u, listings);
  // A name another run took since the listing is found by a check of the plain name: the
  // listing is read again, and the next free number is the first free one still.
  ASSERT_TRUE(write_file("Boop.WAV", {}));
  ASSERT_TRUE(write_file("Boop.1.WAV", {}));
  EXPECT_EQ("Boop.2.WAV", choose("Boop", "LONGNAME.RSC").long_name);
}

// A listing of what would be written names a sound as the writing run would, the quick way or
// the general one: where the output folder can't be listed, from a check of each name.
TEST_F(NamesTest, AListingNamesAwayFromFilesItCantList) {
  g_options.no_output = true;
  for (const char* f : {"Beep.WAV", "Beep.1.WAV", "Beep.3.WAV"}) ASSERT_TRUE(write_file(f, {}));
  auto listed = [](const char* name) {
    QuickName q;
    if (begin_quick_name(name, &q)) {
      std::string path;
      if (!find_quick_name(&q)) return std::string("no free name");
      reserve_quick_name(q, &path);
      return path;
    }
    OutputNames n;
    if (!choose_output_names(name, 128, "A.RSC", &n)) return std::string("no free name");
    reserve_listed_name(n);
    return n.long_name;
  };
  for (bool can_list : {true, false}) {
    SCOPED_TRACE(can_list);
    forget_run_state();
    ScopedFakeFiles fake;
    if (!can_list) fake.fail("list_dir", "", EACCES);
    EXPECT_EQ("Beep.2.WAV", listed("Beep"));
    EXPECT_EQ("Beep.4.WAV", listed("Beep"));
    EXPECT_EQ("Beep.5.WAV", listed("Beep"));
    EXPECT_EQ("_x.WAV", listed(".x"));
  }
}

// A numbered name another run takes between the search and the placing sends the sound on to
// the first name free after it, not past it.
TEST_F(NamesTest, ANameTakenWhilePlacingGoesOnToTheNextFreeOne) {
  for (const char* f : {"Beep.WAV", "Beep.3.WAV"}) ASSERT_TRUE(write_file(f, {}));
  OutputNames n = choose("Beep", "A.RSC");
  ASSERT_EQ("Beep.1.WAV", n.long_name);
  ASSERT_TRUE(write_file("t.tmp", {1}));
  ScopedFakeFiles fake;
  fake.before = [](const std::string& call, const std::string& path) {
    if (call == "long_rename" && path == "Beep.1.WAV") {
      ASSERT_TRUE(write_file(path, {2}));
    }
  };
  std::string temp = "t.tmp";
  EXPECT_EQ(Placement::kPlaced, place_output_file(n, -1, &temp));
  EXPECT_EQ("Beep.2.WAV", n.long_name);
  Bytes placed;
  ASSERT_TRUE(read_file("Beep.2.WAV", &placed));
  EXPECT_EQ(Bytes{1}, placed);
}

TEST_F(NamesTest, CollisionsAreNumbered) {
  for (const char* f : {"Beep.WAV", "Beep.1.WAV", "LONGNAME.WAV", "LONGNA01.WAV"})
    ASSERT_TRUE(write_file(f, {}));
  OutputNames n = choose("Beep", "LONGNAME.RSC");
  EXPECT_EQ("Beep.2.WAV", n.long_name);
  EXPECT_EQ("LONGNA02.WAV", n.short_name);

  const std::string base(120, 'y');
  ASSERT_TRUE(write_file(base.substr(0, 95) + ".WAV", {}));
  EXPECT_EQ(base.substr(0, 92) + ".1.WAV", choose(base.c_str(), "A").long_name);

  g_options.short_names = 1;  // the long-name search is skipped
  n = choose("Beep", "LONGNAME.RSC");
  EXPECT_EQ("Beep.WAV", n.long_name);
  EXPECT_EQ("LONGNA02.WAV", n.short_name);

  g_options.avoid_collisions = 0;  // overwriting: neither search runs
  n = choose("Beep", "LONGNAME.RSC");
  EXPECT_EQ("Beep.WAV", n.long_name);
  EXPECT_EQ("LONGNAME.WAV", n.short_name);
  EXPECT_EQ("", out);
}

// The last candidate is tried too: with 1 to 98 taken, the next names are the 99th.
// Numbering goes on past 99 (short names with as many digits as the number takes), and the
// last candidate, 65,535, is tried too.
TEST_F(NamesTest, NumberingGoesOnPast99) {
  ASSERT_TRUE(write_file("B.WAV", {}));
  ASSERT_TRUE(write_file("Beep.WAV", {}));
  for (int i = 1; i <= 99; ++i) {
    char s[32];
    snprintf(s, sizeof s, "B%02d.WAV", i);
    ASSERT_TRUE(write_file(s, {}));
    snprintf(s, sizeof s, "Beep.%d.WAV", i);
    ASSERT_TRUE(write_file(s, {}));
  }
  bool ok = false;
  OutputNames n = choose("Beep", "B.RSC", &ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ("Beep.100.WAV", n.long_name);
  EXPECT_EQ("B100.WAV", n.short_name);
  EXPECT_EQ("", out);
  for (int i = 100; i < 65535; ++i) {
    char s[32];
    snprintf(s, sizeof s, "Beep.%d.WAV", i);
    ASSERT_EQ(0, symlink("nowhere", s));
  }
  forget_placed_names();
  EXPECT_EQ("Beep.65535.WAV", choose("Beep", "B.RSC").long_name);
}

TEST_F(NamesTest, NoFreeNameOnlyForThePlacedName) {
  // Every candidate up to 65,535 taken: the first hundred as files, the rest as symbolic
  // links to nowhere.
  for (int i = 0; i <= 65535; ++i) {
    char s[32], l[32];
    snprintf(s, sizeof s, i ? "B%02d.WAV" : "B.WAV", i);
    snprintf(l, sizeof l, i ? "Beep.%d.WAV" : "Beep.WAV", i);
    if (i < 100) {
      ASSERT_TRUE(write_file(s, {}));
      ASSERT_TRUE(write_file(l, {}));
    } else {
      ASSERT_EQ(0, symlink("nowhere", s));
      ASSERT_EQ(0, symlink("nowhere", l));
    }
  }
  bool ok = true;
  choose("Beep", "B.RSC", &ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ("  No free name for Beep.WAV.", out);

  out.clear();
  OutputNames n = choose("Other", "B.RSC", &ok);  // only the short search ran out
  EXPECT_TRUE(ok);
  EXPECT_EQ("Other.WAV", n.long_name);
  EXPECT_EQ("B.WAV", n.short_name);
  EXPECT_EQ("", out);

  g_options.short_names = 1;
  choose("Other", "B.RSC", &ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ("  No free name for B.WAV.", out);

  out.clear();
  g_options.short_names = 0;
  ScopedFakeFiles fake;
  fake.long_names(false);  // the short name is placed, so its running out counts
  choose("Other", "B.RSC", &ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ("  No free name for B.WAV.", out);
}

}  // namespace

namespace {

// Filespecs of one folder share one listing of it (a shell's DIR/* names each file), as long
// as the run writes nothing there: a file it wrote is found by the filespecs after. The pass
// that finds the first name keeps the small folder's listing.
TEST(FindFiles, OneListingForManyNames) {
  ScopedTempDir dir;
  ScopedFlags flags;
  ASSERT_EQ(0, mkdir("D", 0755));
  for (int k = 0; k < 50; ++k) ASSERT_TRUE(write_file("D/F" + std::to_string(k) + ".RSC", {1}));
  ASSERT_TRUE(write_file("D/f7.rsc", {2}));  // another case of one name: both match
  output_folder_changes();
  ScopedFakeFiles fake;
  FindData found;
  for (int k = 0; k < 50; ++k) {
    ASSERT_EQ(0, find_first("D/f" + std::to_string(k) + ".rsc", found));
    EXPECT_EQ("F" + std::to_string(k) + ".RSC", found.name);
    if (k == 7) {
      ASSERT_EQ(0, find_next(found));
      EXPECT_EQ("f7.rsc", found.name);
    }
    EXPECT_NE(0, find_next(found));
  }
  size_t listings = 0, scans = 0;
  size_t checks = 0;  // of single files, which the listing's kinds make needless
  for (const std::string& call : fake.calls) {
    listings += call.compare(0, 9, "list_dir ") == 0 || call.compare(0, 12, "list_folder ") == 0;
    scans += call.compare(0, 12, "scan_folder ") == 0;
    checks += call.compare(0, 16, "is_regular_file ") == 0;
  }
  EXPECT_EQ(0u, listings);
  EXPECT_EQ(1u, scans);
  EXPECT_EQ(0u, checks);
  // Written since: listed afresh.
  ASSERT_TRUE(write_file("D/NEW.RSC", {3}));
  output_folder_changes();
  EXPECT_EQ(0, find_first("D/new.rsc", found));
}

// One name looked for in a large folder: found by one pass that keeps only the names that
// fold to it (the matching rule: every case of it, regular files and links to them, not
// folders), or for a name of no letters by a check of that name alone; nothing is listed
// until a second name is looked for there.
TEST(FindFiles, OneNameInALargeFolderIsNotListed) {
  ScopedTempDir dir;
  ScopedFlags flags;
  ASSERT_EQ(0, mkdir("D", 0755));
  for (int k = 0; k < 16400; ++k) ASSERT_TRUE(write_file("D/F" + std::to_string(k) + ".RSC", {}));
  ASSERT_TRUE(write_file("D/snd.rsc", {2}));
  ASSERT_TRUE(write_file("D/SND.RSC", {2}));
  ASSERT_EQ(0, symlink("snd.rsc", "D/Snd.rsc"));
  ASSERT_EQ(0, mkdir("D/sND.rsc", 0755));
  ASSERT_TRUE(write_file("D/1234", {3}));
  ASSERT_EQ(0, mkdir("D/5678", 0755));
  const struct {
    const char* pattern;
    std::vector<std::string> found;
    const char* pass;  // the one call that looks: a pass over the folder or one check
  } cases[] = {
      {"D/snd.RSC", {"SND.RSC", "Snd.rsc", "snd.rsc"}, "scan_folder D/"},
      {"D/SND.RSC", {"SND.RSC", "Snd.rsc", "snd.rsc"}, "scan_folder D/"},
      {"D/nothing.rsc", {}, "scan_folder D/"},
      {"D/1234", {"1234"}, "is_regular_file D/1234"},
      {"D/5678", {}, "is_regular_file D/5678"},
      {"D/9999", {}, "is_regular_file D/9999"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    output_folder_changes();  // each case in a folder not looked at before
    ScopedFakeFiles fake;
    FindData found;
    std::vector<std::string> names;
    for (int err = find_first(c.pattern, found); err == 0; err = find_next(found))
      names.push_back(found.name);
    EXPECT_EQ(c.found, names);
    size_t listings = 0, passes = 0;
    for (const std::string& call : fake.calls) {
      listings += call.compare(0, 9, "list_dir ") == 0 || call.compare(0, 12, "list_folder ") == 0;
      passes += call == c.pass;
    }
    EXPECT_EQ(0u, listings);
    EXPECT_EQ(1u, passes);
  }
  output_folder_changes();
  ScopedFakeFiles fake;
  FindData found;
  ASSERT_EQ(0, find_first("D/F7.rsc", found));
  ASSERT_EQ(0, find_first("D/F8.rsc", found));
  ASSERT_EQ(0, find_first("D/F9.rsc", found));
  EXPECT_EQ("F9.RSC", found.name);
  size_t listings = 0, scans = 0;
  for (const std::string& call : fake.calls) {
    listings += call == "list_folder D/";
    scans += call == "scan_folder D/";
  }
  EXPECT_EQ(1u, scans);
  EXPECT_EQ(1u, listings);
}

}  // namespace
