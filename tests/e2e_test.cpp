// Runs the built tool in a fresh directory on builder-made forks and compares its whole
// standard output, its exit status and every file left in the directory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <iostream>
#include <set>

#include "fork_builder.h"
#include "run_tool.h"
#include "wrappers.h"

namespace {

// BEEPS.RSC: "Boing", a format-1 sound of 100 bytes at 22254.54 Hz; an unnamed format-2
// sound of 50 bytes at 11025 Hz; and a 'STR ' resource.
const Bytes kBoing = tone(100, 10);
// Its length differs from kBoing's, so a file holding the wrong sound shows up in the comparison.
const Bytes kClick = tone(50, 4, 1);

// The fork's layout fixes the numbers in the verbose strings below. "Boing" takes 4 + 20 + 22 +
// 100 bytes from 0x100, so the next resource is at 0x192. The format-2 sound has 14 bytes before
// its header, so its samples start 40 bytes on, at 0x1ba.
Bytes beeps_fork() {
  ForkDesc d;
  d.resources.push_back({"snd ", 128, true, "Boing", simple_snd(kBoing, 1, 0x56EE8BA3)});
  d.resources.push_back({"snd ", 129, false, "", simple_snd(kClick, 2, 11025u << 16)});
  d.resources.push_back({"STR ", 128, true, "Hello", {2, 'h', 'i'}});
  return build_fork(d);
}

// The listing is kept in three pieces because a converting run prints a "Writing" line after each
// sound, between one piece and the next. A run with -N joins them directly.
const char kBeepsVerbose[] =
    "\nFile: BEEPS.RSC      "
    "\n  Resource type: snd ;  Items: 2"
    "\n    1. Name: Boing                           Data at offset 00000100"
    "\n      Command: 8051        0000012e - 00000192 at 22254hz";
const char kClickVerbose[] =
    "\n    2. Name:                                 Data at offset 00000192"
    "\n      Command: 8051        000001ba - 000001ec at 11025hz";
const char kStrVerbose[] =
    "\n  Resource type: STR ;  Items: 1"
    "\n    1. Name: Hello                           Data at offset 000001ec";

// One run of the tool: what is in the directory, how it is called and what must be there
// afterwards. A name in `before` that ends in '/' stands for a directory; the test adds it to the
// expected files itself, so `after` leaves it out.
struct E2eCase {
  const char* name;
  bool no_lfn;                          // run the build without the long-name service
  std::map<std::string, Bytes> before;  // files in the directory at the start
  std::vector<std::string> args;
  std::string out;  // the whole standard output after the banner
  int status;
  std::map<std::string, Bytes> after;  // every file afterwards (inputs included)
  // Has a default so that a case expecting silence on standard error can omit it.
  std::string err = "";                // the whole standard error
};

// The table lives in a function's static variables, built on the first call, and the returned
// reference stays valid for the rest of the program.
const std::vector<E2eCase>& cases() {
  static const Bytes fork = beeps_fork();
  // Not a fork and not a WAV, so a file that still holds these three bytes was left alone and one
  // that doesn't was replaced.
  static const Bytes old = {'o', 'l', 'd'};
  // Long and short names are numbered separately. With Boing.WAV and BEEPS.WAV taken, the first
  // sound becomes Boing.1.WAV and the short alternative is BEEPS01.WAV; the second sound is
  // offered BEEPS01.WAV again, since it was not used. With -S it is used, so the second gets
  // BEEPS02.WAV. With -O an old BEEPS.WAV is replaced by the first sound, but the second becomes
  // BEEPS01.WAV and does not overwrite what the same run just wrote.
  static const std::vector<E2eCase> kCases = {
      {"usage", false, {}, {}, kUsage, 1, {}},
      {"switches only",
       false,
       {},
       {"-V", "/s-", "-o", "/N+"},
       "",
       0,
       {},
       "brisonel: /N+ is read as -N (no output)\n"},
      {"unrecognised switches",
       false,
       {},
       {"-L", "-X", "-", "/", "-v"},
       "** Unrecognized switch: \"-L\".** Unrecognized switch: \"-X\".** Unrecognized "
       "switch: \"-\".** Unrecognized switch: \"/\".\n",
       2,
       {},
       "brisonel: unrecognized switch \"-L\"; try 'brisonel --help'\n"
       "brisonel: unrecognized switch \"-X\"; try 'brisonel --help'\n"
       "brisonel: unrecognized switch \"-\"; try 'brisonel --help'\n"
       "brisonel: unrecognized switch \"/\"; try 'brisonel --help'\n"},
      {"no match",
       false,
       {},
       {"*.RSC", ""},
       "\n** Couldn't find any files matching *.RSC\n** Couldn't find any files matching \n",
       2,
       {},
       "brisonel: *.RSC: no file matches it\nbrisonel: : no file matches it\n"},
      {"converts with long names",
       false,
       {{"BEEPS.RSC", fork}},
       {"*.rsc"},
       "\nFile: BEEPS.RSC      Boing                                         \n",
       0,
       {{"BEEPS.RSC", fork},
        {"Boing.WAV", wav_file(kBoing, 22050)},
        {"snd_129.WAV", wav_file(kClick, 11025)}}},
      {"verbose listing without output",
       false,
       {{"BEEPS.RSC", fork}},
       {"-V", "-N", "BEEPS.RSC"},
       std::string(kBeepsVerbose) + kClickVerbose + kStrVerbose + "\n",
       0,
       {{"BEEPS.RSC", fork}}},
      {"verbose conversion, collisions numbered",
       false,
       {{"BEEPS.RSC", fork}, {"Boing.WAV", old}, {"BEEPS.WAV", old}},
       {"-V", "BEEPS.RSC"},
       std::string(kBeepsVerbose) + "\nWriting Boing.1.WAV (or BEEPS01.WAV) at 22050hz.\n" +
           kClickVerbose + "\nWriting snd_129.WAV (or BEEPS01.WAV) at 11025hz.\n" + kStrVerbose +
           "\n",
       0,
       {{"BEEPS.RSC", fork},
        {"Boing.WAV", old},
        {"BEEPS.WAV", old},
        {"Boing.1.WAV", wav_file(kBoing, 22050)},
        {"snd_129.WAV", wav_file(kClick, 11025)}}},
      {"a switch governs only later filespecs",
       false,
       {{"BEEPS.RSC", fork}, {"B.RSC", fork}},
       {"-N", "BEEPS.RSC", "-V", "B.RSC"},
       std::string("\nFile: BEEPS.RSC      Boing                                         ") +
           "\nFile: B.RSC          \n  Resource type: snd ;  Items: 2"
           "\n    1. Name: Boing                           Data at offset 00000100"
           "\n      Command: 8051        0000012e - 00000192 at 22254hz" +
           kClickVerbose + kStrVerbose + "\n",
       0,
       {{"BEEPS.RSC", fork}, {"B.RSC", fork}}},
      {"short names, numbered",
       false,
       {{"BEEPS.RSC", fork}, {"BEEPS.WAV", old}},
       {"-S", "-V", "BEEPS.RSC"},
       std::string(kBeepsVerbose) + "\nWriting BEEPS01.WAV at 22050hz.\n" + kClickVerbose +
           "\nWriting BEEPS02.WAV at 11025hz.\n" + kStrVerbose + "\n",
       0,
       {{"BEEPS.RSC", fork},
        {"BEEPS.WAV", old},
        {"BEEPS01.WAV", wav_file(kBoing, 22050)},
        {"BEEPS02.WAV", wav_file(kClick, 11025)}}},
      {"overwrite with short names",
       false,
       {{"BEEPS.RSC", fork}, {"BEEPS.WAV", old}},
       {"-S", "-O", "BEEPS.RSC"},
       "\nFile: BEEPS.RSC      Boing                                         \n",
       0,
       {{"BEEPS.RSC", fork},
        {"BEEPS.WAV", wav_file(kBoing, 22050)},
        {"BEEPS01.WAV", wav_file(kClick, 11025)}}},
      {"overwrite with long names",
       false,
       {{"BEEPS.RSC", fork}, {"Boing.WAV", old}},
       {"/O", "BEEPS.RSC"},
       "\nFile: BEEPS.RSC      Boing                                         \n",
       0,
       {{"BEEPS.RSC", fork},
        {"Boing.WAV", wav_file(kBoing, 22050)},
        {"snd_129.WAV", wav_file(kClick, 11025)}}},
      {"without long names the short name is used",
       true,
       {{"BEEPS.RSC", fork}, {"Boing.WAV", old}},
       {"-V", "BEEPS.RSC"},
       std::string(kBeepsVerbose) + "\nWriting Boing.WAV (or BEEPS.WAV) at 22050hz.\n" +
           kClickVerbose + "\nWriting snd_129.WAV (or BEEPS01.WAV) at 11025hz.\n" + kStrVerbose +
           "\n",
       0,
       {{"BEEPS.RSC", fork},
        {"Boing.WAV", old},
        {"BEEPS.WAV", wav_file(kBoing, 22050)},
        {"BEEPS01.WAV", wav_file(kClick, 11025)}}},
      {"without long names, overwrite",
       true,
       {{"BEEPS.RSC", fork}, {"BEEPS.WAV", old}},
       {"-O", "BEEPS.RSC"},
       "\nFile: BEEPS.RSC      Boing                                         \n",
       0,
       {{"BEEPS.RSC", fork},
        {"BEEPS.WAV", wav_file(kBoing, 22050)},
        {"BEEPS01.WAV", wav_file(kClick, 11025)}}},
      {"files that are not forks are skipped silently",
       false,
       {{"A.RSC", old}, {"B.RSC", {}}, {"C.RSC", Bytes(300, 0)}},
       {"-V", "*.RSC"},
       "",
       0,
       {{"A.RSC", old}, {"B.RSC", {}}, {"C.RSC", Bytes(300, 0)}}},
      {"a temporary file left by an earlier run is used up",
       false,
       {{"BEEPS.RSC", fork}, {"TEMPWAV.$$$", old}},
       {"BEEPS.RSC"},
       "\nFile: BEEPS.RSC      Boing                                         \n",
       0,
       {{"BEEPS.RSC", fork},
        {"Boing.WAV", wav_file(kBoing, 22050)},
        {"snd_129.WAV", wav_file(kClick, 11025)}}},
      {"overwrite onto a directory keeps the temporary file",
       false,
       {{"BEEPS.RSC", fork}, {"snd_129.WAV/", {}}},
       {"-O", "-N", "BEEPS.RSC", "-N-", "BEEPS.RSC"},
       "\nFile: BEEPS.RSC      Boing                                         "
       "\nFile: BEEPS.RSC      Boing                                           Could not "
       "rename to snd_129.WAV [or BEEPS.WAV] (21)\n",
       2,
       {{"BEEPS.RSC", fork},
        {"Boing.WAV", wav_file(kBoing, 22050)},
        {"TEMPWAV.$$$", wav_file(kClick, 11025)}},
       "brisonel: snd_129.WAV: Is a directory\n"},
  };
  return kCases;
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of E2eCase.
// It keeps failure messages to the case's name instead of a dump of the struct.
void PrintTo(const E2eCase& c, std::ostream* os) { *os << c.name; }

// Returns void because the ASSERT_ macros used inside leave the function with a plain return.
void set_up(const std::map<std::string, Bytes>& files) {
  for (const auto& [name, bytes] : files) {
    // back() requires a name that isn't empty. The bytes given for a directory are ignored.
    if (name.back() == '/')
      ASSERT_EQ(0, mkdir(name.c_str(), 0700));
    else
      ASSERT_TRUE(write_file(name, bytes));
  }
}

class EndToEnd : public ::testing::TestWithParam<E2eCase> {};

TEST_P(EndToEnd, OutputStatusAndFiles) {
  const E2eCase& c = GetParam();
  ScopedTempDir dir;
  set_up(c.before);
  // The two builds differ in whether long names are available, so the same fork and arguments can
  // be checked for both ways of naming.
  ToolResult r = run_tool(c.no_lfn ? BRISONEL_NOLFN_EXE : BRISONEL_EXE, c.args);
  EXPECT_EQ(kBanner + c.out, r.out);
  EXPECT_EQ(c.err, r.err);
  EXPECT_EQ(c.status, r.status);
  // directory_snapshot() reports a directory under its plain name with the content "<dir>". The
  // loop below therefore turns "snd_129.WAV/" from `before` into the key "snd_129.WAV" with that
  // marker; without it the comparison would find an unexpected entry.
  std::map<std::string, Bytes> want = c.after;
  for (const auto& [name, bytes] : c.before)
    if (name.back() == '/') want[name.substr(0, name.size() - 1)] = Bytes{'<', 'd', 'i', 'r', '>'};
  EXPECT_TRUE(same_files(want, directory_snapshot()));
}

INSTANTIATE_TEST_SUITE_P(Cases, EndToEnd, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<E2eCase>& p) {
                           // GoogleTest accepts letters, digits and underscores in a parameter's
                           // name and needs the names to be distinct. "no match" becomes
                           // "no_match", so two cases must not differ in punctuation alone.
                           std::string n;
                           for (char ch : std::string(p.param.name))
                             n += isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           return n;
                         });

TEST(EndToEndPaths, DirectoryPrefixAsTypedAndAbsolutePaths) {
  ScopedTempDir dir;
  ASSERT_EQ(0, mkdir("SOUNDS", 0700));
  ASSERT_TRUE(write_file("SOUNDS/BEEPS.RSC", beeps_fork()));
  // The listing repeats the directory part as typed, backslash included, but gives the file's name
  // as stored on disk: beeps.rsc is found and shown as BEEPS.RSC.
  ToolResult r = run_tool(BRISONEL_EXE, {"-N", "SOUNDS\\*.RSC", dir.path + "/SOUNDS/beeps.rsc"});
  EXPECT_EQ(std::string(kBanner) +
                "\nFile: SOUNDS\\BEEPS.RSC   Boing                                         "
                "\nFile: " +
                dir.path +
                "/SOUNDS/BEEPS.RSC   Boing                          "
                "               \n",
            r.out);
  EXPECT_EQ(0, r.status);
  // The outputs go to the current directory, not the input's.
  r = run_tool(BRISONEL_EXE, {"SOUNDS/BEEPS.RSC"});
  EXPECT_EQ(0, r.status);
  // The three entries are the SOUNDS folder and two WAVs. The -N run before left nothing, so
  // Boing.WAV gets its name without a number.
  EXPECT_EQ(3u, directory_snapshot().size());
  EXPECT_TRUE(same_bytes(wav_file(kBoing, 22050), directory_snapshot()["Boing.WAV"]));
}

TEST(EndToEndFaults, FailedWriteLeavesEverythingAsItWas) {
  ScopedTempDir dir;
  ForkDesc d;
  // With 100000 samples the WAV passes the 50000-byte limit given to run_tool below, so the write
  // fails partway through.
  const Bytes big = tone(100000, 9);
  d.resources.push_back({"snd ", 1, true, "Big", simple_snd(big)});
  const Bytes fork = build_fork(d);
  ASSERT_TRUE(write_file("BIG.RSC", fork));
  const Bytes old = {'o', 'l', 'd'};
  ASSERT_TRUE(write_file("Big.WAV", old));
  // Both modes run in the same directory, which works because the failed run must leave nothing
  // behind. -O is the harder one: the old Big.WAV has to survive, so it can't be given up before
  // the new sound has been written in full.
  for (const char* mode : {"-O-", "-O"}) {
    SCOPED_TRACE(mode);
    ToolResult r = run_tool(BRISONEL_EXE, {mode, "BIG.RSC"}, 50000);
    EXPECT_EQ(std::string(kBanner) +
                  "\nFile: BIG.RSC        Big                    Error writing output file.\n",
              r.out);
    EXPECT_EQ(2, r.status);
    EXPECT_TRUE(same_files({{"BIG.RSC", fork}, {"Big.WAV", old}}, directory_snapshot()));
  }
}

}  // namespace

namespace {

// A folder as a filespec: every file in it and below it, in byte order of names, folders
// entered where they sort, links not followed, other files skipped as always.
TEST(EndToEndFolders, WalkedInByteOrder) {
  std::string why;
  // Root can read a folder whatever its mode, so the locked folder tests something only when the
  // tool can be run without privileges. `why` receives the reason when it can't.
  const bool unprivileged = can_drop_privileges(&why);
  ScopedTempDir dir;
  ASSERT_EQ(0, mkdir("SOUNDS", 0755));
  ASSERT_EQ(0, mkdir("SOUNDS/a", 0755));
  ASSERT_EQ(0, mkdir("SOUNDS/locked", 0755));
  // Five different lengths give five different WAVs, so the comparison notices if a sound ends up
  // under another's name.
  const Bytes a = tone(30, 3), b = tone(31, 4), c = tone(32, 5), x = tone(33, 6), xd = tone(34, 7);
  // B is created before A so that a walk in creation order would not pass by accident.
  ASSERT_TRUE(write_file("SOUNDS/B.RSC", one_sound_fork("B", b)));
  ASSERT_TRUE(write_file("SOUNDS/A.RSC", one_sound_fork("A", a)));
  ASSERT_TRUE(write_file("SOUNDS/c.RSC", one_sound_fork("C", c)));
  ASSERT_TRUE(write_file("SOUNDS/a/X.RSC", one_sound_fork("X", x)));
  // An AppleDouble wrapper around a fork of its own. Its name starts with '.', which sorts before
  // 'X', so it is listed ahead of X.RSC and must not be dropped as a hidden file.
  ASSERT_TRUE(write_file("SOUNDS/a/._X.RSC", wrap_apple_single(one_sound_fork("XD", xd), true)));
  ASSERT_TRUE(write_file("SOUNDS/a/note.txt", {'h', 'i'}));
  ASSERT_TRUE(write_file("SOUNDS/locked/L.RSC", one_sound_fork("L", a)));
  // A link's target is resolved from the folder that holds it, so these point at SOUNDS/a and
  // SOUNDS/B.RSC. If they were followed, X, XD and B would be listed twice.
  ASSERT_EQ(0, symlink("a", "SOUNDS/link_dir"));
  ASSERT_EQ(0, symlink("B.RSC", "SOUNDS/link_file"));
  // The mode is taken away after L.RSC has been put inside, since nothing can be created there
  // afterwards without privileges.
  ASSERT_EQ(0, chmod("SOUNDS/locked", 0));
  ASSERT_EQ(0, mkdir("out", 0755));
  ASSERT_EQ(0, chdir("out"));
  ToolResult r = run_tool(BRISONEL_EXE, {"-S-", "../SOUNDS"}, 0, unprivileged);
  // Restored before anything is compared, so that an assertion that ends the test early can't
  // leave a folder that is hard to remove.
  ASSERT_EQ(0, chmod("../SOUNDS/locked", 0755));
  // Capitals come before small letters in byte order, so A and B precede the folder "a", and its
  // files are listed before c.RSC. The locked folder sorts after c.RSC, which puts its message
  // last.
  const std::string files =
      "\nFile: ../SOUNDS/A.RSC   A                      "
      "\nFile: ../SOUNDS/B.RSC   B                      "
      "\nFile: ../SOUNDS/a/._X.RSC   XD                     "
      "\nFile: ../SOUNDS/a/X.RSC   X                      "
      "\nFile: ../SOUNDS/c.RSC   C                      ";
  // An unreadable folder costs the run its zero status but not its other files: the five sounds
  // are written all the same. With privileges L would be listed as well, so this run is then left
  // uncompared.
  if (unprivileged) {
    EXPECT_EQ(kBanner + files + "\n** Unable to open input file ../SOUNDS/locked.  \n", r.out);
    EXPECT_EQ(2, r.status);
    EXPECT_TRUE(same_files({{"A.WAV", wav_file(a, 22050)},
                            {"B.WAV", wav_file(b, 22050)},
                            {"C.WAV", wav_file(c, 22050)},
                            {"X.WAV", wav_file(x, 22050)},
                            {"XD.WAV", wav_file(xd, 22050)}},
                           directory_snapshot()));
  } else {
    std::cout << "the unreadable folder is not checked: " << why << "\n";
  }

  // With a wildcard it is a DOS search of one folder; a trailing '/' adds no second one.
  ScopedTempDir again;
  ASSERT_EQ(0, mkdir("S", 0755));
  ASSERT_EQ(0, mkdir("S/in", 0755));
  ASSERT_TRUE(write_file("S/in/A.RSC", one_sound_fork("A", a)));
  ASSERT_TRUE(write_file("S/B.RSC", one_sound_fork("B", b)));
  r = run_tool(BRISONEL_EXE, {"-N", "S/*", "S/", "S\\in"});
  EXPECT_EQ(std::string(kBanner) +
                "\nFile: S/B.RSC        B                      "
                "\nFile: S/B.RSC        B                      "
                "\nFile: S/in/A.RSC     A                      "
                "\nFile: S\\in/A.RSC     A                      \n",
            r.out);
  EXPECT_EQ(0, r.status);
}

// A listing much longer than the tool's output buffer arrives whole and in order, names of
// every length from none to past the column padded or not, control bytes shown as '?'.
TEST(EndToEndListing, LongListingArrivesWhole) {
  ScopedTempDir dir;
  ForkDesc d;
  std::string want =
      std::string(kBanner) + "\nFile: LONG.RSC       \n  Resource type: STR ;  Items: 2500";
  // Lengths run from 0 to 40 in turn. Over 2500 names that is 49980 characters plus 2500 length
  // bytes, 52480 in total, below the 65536 that a 16-bit name offset can reach. Raising the count
  // or the lengths has to respect this.
  for (int i = 0; i < 2500; ++i) {  // the names stay within 16-bit offsets
    std::string name(static_cast<size_t>(i % 41), static_cast<char>('a' + i % 26));
    // Names of index 0, 41, 82 and so on are empty, so the check is needed before the first
    // character is replaced.
    if (i % 7 == 0 && !name.empty()) name[0] = '\x07';
    d.resources.push_back({"STR ", static_cast<int16_t>(i), true, name, {'h', 'i'}});
    // Done after the resource has been added: the fork keeps the control byte, and only the
    // expected text gets the '?'.
    if (!name.empty() && name[0] == '\x07') name[0] = '?';
    char line[128];
    // A resource here takes 6 bytes, its 4-byte length and 2 of data, counted from offset 256; the
    // third one, i = 2, is at 0x10c. %-30s pads short names and does not cut those of 31 to 40
    // characters. The longest line is 82 characters, within the buffer.
    snprintf(line, sizeof line, "\n    %d. Name: %-30s  Data at offset %08x", i + 1, name.c_str(),
             256 + 6 * i);
    want += line;
  }
  ASSERT_TRUE(write_file("LONG.RSC", build_fork(d)));
  ToolResult r = run_tool(BRISONEL_EXE, {"-N", "-V", "LONG.RSC"});
  EXPECT_EQ(want + "\n", r.out);
  EXPECT_EQ(0, r.status);
}

}  // namespace

namespace {

// Every candidate taken: each sound of the name is refused in its turn, the second from what
// the first's search found, and nothing is left behind; standard error says why once.
TEST(EndToEndNames, TheNumberingLimitReachedTwice) {
  ScopedTempDir dir;
  ForkDesc d;
  for (int k = 0; k < 2; ++k)
    d.resources.push_back({"snd ", static_cast<int16_t>(k), true, "Beep", simple_snd({1})});
  ASSERT_TRUE(write_file("BEEPS.RSC", build_fork(d)));
  // A link to nothing occupies a name without needing any content. It also requires the tool to
  // treat a name as taken although opening it would find no file.
  ASSERT_EQ(0, symlink("nowhere", "Beep.WAV"));
  // With the plain name this makes 65536 names, the whole range from no number up to 65535.
  for (int i = 1; i <= 65535; ++i)
    ASSERT_EQ(0, symlink("nowhere", ("Beep." + std::to_string(i) + ".WAV").c_str()));
  for (const char* verbose : {"-V-", "-V"}) {
    SCOPED_TRACE(verbose);
    const ToolResult r = run_tool(BRISONEL_EXE, {verbose, "BEEPS.RSC"});
    // Standard output reports each of the two sounds, while the line on standard error is expected
    // once.
    EXPECT_EQ(2u, count_of(r.out, "  No free name for Beep.WAV.")) << r.out;
    EXPECT_EQ("brisonel: Beep.WAV: every numbered name up to 65535 is taken\n", r.err);
    EXPECT_EQ(2, r.status);
    // The fork and the 65536 links, with no temporary file among them. The second pass relies on
    // this, since it reuses the directory.
    EXPECT_EQ(1u + 65536, directory_snapshot().size());
  }
}

// The sound is made in the output folder, so that it is placed there in one step, on another
// file system than the current folder's too.
TEST(EndToEndNames, AnOutputFolderOnAnotherFileSystem) {
  ScopedTempDir dir;
  struct stat here, shm;
  // A rename can't cross from one file system to another, so the test needs two folders whose
  // device numbers differ; otherwise it would prove nothing and is skipped.
  if (stat(".", &here) != 0 || stat("/dev/shm", &shm) != 0 || here.st_dev == shm.st_dev ||
      access("/dev/shm", W_OK) != 0)
    GTEST_SKIP() << "no writable /dev/shm on another file system";
  // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
  // pointer to a literal.
  char out[] = "/dev/shm/brisonel-out-XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(out));
  ASSERT_TRUE(write_file("B.RSC", one_sound_fork("Beep", tone(40, 3))));
  for (const char* exe : {BRISONEL_EXE, BRISONEL_NOUNNAMED_EXE}) {
    for (const char* overwrite : {"-O-", "-O"}) {
      SCOPED_TRACE(std::string(exe) + " " + overwrite);
      const ToolResult r = run_tool(exe, {overwrite, "--output-dir", out, "B.RSC"});
      EXPECT_EQ(0, r.status) << r.out << r.err;
      const auto files = directory_snapshot(out);
      EXPECT_EQ(1u, files.count("Beep.WAV"));
      // Emptied after each run so that the next one finds Beep.WAV free. Otherwise the passes
      // without overwriting would number their output, and rmdir below would fail on a folder with
      // files in it.
      for (const auto& f : files) unlink((std::string(out) + "/" + f.first).c_str());
    }
  }
  rmdir(out);
  // B.RSC alone is left in the current folder, which shows that no temporary file was made there
  // and forgotten.
  EXPECT_EQ(1u, directory_snapshot().size());
}

// Names past 99, resource IDs in names (-I) and Mac OS Roman names read as UTF-8 (-U).
TEST(EndToEndNames, PastNinetyNine) {
  ScopedTempDir dir;
  ForkDesc d;
  for (int k = 0; k < 104; ++k)
    d.resources.push_back({"snd ", static_cast<int16_t>(k), true, "Beep", simple_snd({1})});
  ASSERT_TRUE(write_file("BEEPS.RSC", build_fork(d)));
  ToolResult r = run_tool(BRISONEL_EXE, {"BEEPS.RSC"});
  EXPECT_EQ(0, r.status);
  // The second run shares the directory with the first. Its names come from the fork's file name,
  // BEEPS, and not from the sound's, Beep, so the two series don't collide.
  ToolResult s = run_tool(BRISONEL_EXE, {"-S", "BEEPS.RSC"});
  EXPECT_EQ(0, s.status);
  const auto files = directory_snapshot();
  EXPECT_EQ(1u + 104 + 104, files.size());
  // The first sound has no number, so 104 sounds end at 103. Short names pad their number to two
  // digits, BEEPS01, and grow to three from BEEPS100 on; long names are not padded.
  for (const char* name :
       {"Beep.WAV", "Beep.1.WAV", "Beep.99.WAV", "Beep.100.WAV", "Beep.103.WAV", "BEEPS.WAV",
        "BEEPS01.WAV", "BEEPS99.WAV", "BEEPS100.WAV", "BEEPS103.WAV"})
    EXPECT_EQ(1u, files.count(name)) << name;
}

TEST(EndToEndNames, IdsAndMacRoman) {
  ForkDesc d;
  d.resources.push_back({"snd ", 128, true, "Boing", simple_snd({1})});
  // An unnamed sound with a negative ID: its name is made from the ID, minus sign included.
  d.resources.push_back({"snd ", -16384, false, "", simple_snd({2})});
  // The literal is split after \x8C because a hexadecimal escape takes in every hex digit that
  // follows, and 'd' is one. The four bytes from 0x80 up become two accented letters, the euro
  // sign and U+F8FF when read as Mac OS Roman.
  d.resources.push_back({"snd ", 130, true,
                         "S\x8C"
                         "d\x8Ar ja \xDB\xF0",
                         simple_snd({3})});
  const Bytes fork = build_fork(d);
  // A name already made from the ID, snd_-16384, does not get it a second time with -I. In "S_d_r
  // ja ___130" two of the three underscores replace characters and the third separates the ID.
  const struct {
    const char* name;
    std::vector<std::string> switches;
    std::vector<std::string> files;
  } cases[] = {
      {"default", {}, {"Boing.WAV", "snd_-16384.WAV", "S_d_r ja __.WAV"}},
      {"-I", {"-I"}, {"Boing_128.WAV", "snd_-16384.WAV", "S_d_r ja ___130.WAV"}},
      {"-U", {"-U"}, {"Boing.WAV", "snd_-16384.WAV", "S\u00E5d\u00E4r ja \u20AC\uF8FF.WAV"}},
      {"-I -U",
       {"-I", "-U"},
       {"Boing_128.WAV", "snd_-16384.WAV", "S\u00E5d\u00E4r ja \u20AC\uF8FF_130.WAV"}},
      {"-S -I", {"-S", "-I"}, {"BEEPS_128.WAV", "BEEPS_-16384.WAV", "BEEPS_130.WAV"}},
      {"-I then -I-", {"-I", "-I-"}, {"Boing.WAV", "snd_-16384.WAV", "S_d_r ja __.WAV"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ToolResult r;
    const auto got = converted_files("BEEPS.RSC", fork, c.switches, &r);
    EXPECT_EQ(0, r.status);
    std::map<std::string, Bytes> want;
    // The expected content is copied from the result, so this compares names alone: a missing name
    // or an extra one fails, while the samples are left to other tests.
    for (const std::string& f : c.files) want[f] = got.count(f) ? got.at(f) : Bytes();
    EXPECT_TRUE(same_files(want, got));
  }
  ToolResult r;
  // With -U the name column is padded by characters, not by bytes: the third name has 11
  // characters in 17 bytes of UTF-8 and still lines up with the others. The three sounds start 47
  // bytes apart, 46 of headers and one sample.
  converted_files("BEEPS.RSC", fork, {"-N", "-V", "-I", "-U"}, &r);
  EXPECT_EQ(
      std::string(kBanner) +
          "\nFile: BEEPS.RSC      "
          "\n  Resource type: snd ;  Items: 3"
          "\n    1. Name: Boing                           ID 128  Data at offset 00000100"
          "\n      Command: 8051        0000012e - 0000012f at 22254hz"
          "\n    2. Name:                                 ID -16384  Data at offset 0000012f"
          "\n      Command: 8051        0000015d - 0000015e at 22254hz"
          "\n    3. Name: S\u00E5d\u00E4r ja \u20AC\uF8FF                     ID 130  Data at "
          "offset 0000015e"
          "\n      Command: 8051        0000018c - 0000018d at 22254hz\n",
      r.out);
  converted_files("BEEPS.RSC", fork, {"-N", "-U"}, &r);
  EXPECT_EQ(std::string(kBanner) +
                "\nFile: BEEPS.RSC      Boing                                         "
                "S\u00E5d\u00E4r ja \u20AC\uF8FF            \n",
            r.out);
  // Without -U the listing shows the name's bytes as stored: 0x80-0x9F are letters there.
  converted_files("BEEPS.RSC", fork, {"-N", "-V"}, &r);
  // The spaces after the name are part of the search, so the name must be followed directly by
  // padding, with nothing added or lost.
  EXPECT_NE(std::string::npos, r.out.find("3. Name: S\x8C"
                                          "d\x8Ar ja \xDB\xF0   "))
      << r.out;
}

}  // namespace

namespace {

// A file named on its own that gives nothing gets a line on standard error saying what it is;
// standard output is as it always was.
TEST(EndToEndReasons, WhyAFileGaveNothing) {
  const Bytes fork = one_sound_fork("Beep", tone(40, 3));
  // Version 2 is used because its header carries a CRC that can be made wrong.
  Bytes bad_crc = wrap_macbinary(fork, 2);
  bad_crc[5] ^= 1;  // a character of the name: the header's CRC no longer matches
  Bytes bad_binhex = binhex_stream(fork);
  // The stream ends with the resource fork's CRC, so flipping a bit of the last byte leaves the
  // fork intact and makes its checksum disagree.
  bad_binhex.back() ^= 1;
  Bytes truncated_double = wrap_apple_single(fork, true);
  // The header still states the full length of the resource fork, so its entry now reaches 10
  // bytes past the end of the file.
  truncated_double.resize(truncated_double.size() - 10);
  // An archive's opening bytes and nothing more: "SIT!" at offset 0 and "rLau" at offset 10 are
  // what the file is recognised by.
  Bytes stuffit = {'S', 'I', 'T', '!', 0, 1, 0, 0, 0, 0, 'r', 'L', 'a', 'u', 0, 0};
  Bytes encrypted_head = noise(4096, 5);
  // An encrypted image of version 2 has its mark in the first 8 bytes, and one of version 1 has it
  // in the last 8, as set up below. The length of 8 leaves out the literal's closing NUL. The
  // noise around the marks gives the tool nothing else to recognise.
  memcpy(encrypted_head.data(), "encrcdsa", 8);
  Bytes encrypted_tail = noise(4096, 6);
  memcpy(encrypted_tail.data() + 4096 - 8, "cdsaencr", 8);
  // The BinHex cases tell archives apart in two ways: by the data's own signature, and, where the
  // data is noise, by the file type in the header, such as "SIT5" or "PACT".
  const struct {
    const char* name;
    const char* file;
    Bytes input;
    const char* why;
  } cases[] = {
      {"text", "NOTE.TXT", {'h', 'i', '\n'}, "not a resource fork"},
      {"empty file", "EMPTY", {}, "an empty file"},
      {"MacBinary CRC", "X.BIN", bad_crc, "a MacBinary file whose header CRC is wrong"},
      {"BinHex CRC", "X.HQX", binhex_text(bad_binhex),
       "a BinHex file whose resource fork CRC is wrong"},
      {"truncated AppleDouble", "._X", truncated_double,
       "a truncated AppleDouble file (an entry runs past its end)"},
      {"StuffIt", "X.SIT", stuffit,
       "a StuffIt archive: unpack it with 'unar -k hidden' and give Brisonel the folder"},
      {"StuffIt in BinHex", "X.SIT.HQX",
       binhex_text(binhex_stream({}, stuffit, "X.sit", "SIT!SIT!")),
       "a StuffIt archive in BinHex: unpack it with 'unar -k hidden' (which reads .hqx too) and "
       "give Brisonel the folder"},
      {"StuffIt 5 in BinHex, by its type", "X.HQX",
       binhex_text(binhex_stream({}, noise(100, 1), "X.sit", "SIT5????")),
       "a StuffIt archive in BinHex: unpack it with 'unar -k hidden' (which reads .hqx too) and "
       "give Brisonel the folder"},
      {"Compact Pro in BinHex", "X.CPT.HQX",
       binhex_text(binhex_stream({}, noise(100, 2), "X.cpt", "PACTCPCT")),
       "a Compact Pro archive in BinHex: unpack it with 'unar -k hidden' (which reads .hqx too) "
       "and give Brisonel the folder"},
      {"AppleSingle of an invalid fork", "X.AS", wrap_apple_single(Bytes(64, 0xEE), false),
       "an AppleSingle file whose resource fork is not a valid one"},
      {"MacBinary of an invalid fork", "X.BIN", wrap_macbinary(Bytes(64, 0xEE), 2),
       "a MacBinary file whose resource fork is not a valid one"},
      {"encrypted .dmg, version 2", "E.DMG", encrypted_head, "an encrypted .dmg image"},
      {"encrypted .dmg, version 1", "E.DMG", encrypted_tail, "an encrypted .dmg image"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir dir;
    ASSERT_TRUE(write_file(c.file, c.input));
    ToolResult r = run_tool(BRISONEL_EXE, {"-V", c.file});
    // Not even -V puts anything after the banner on standard output; the reason goes to standard
    // error, and the status is still 0.
    EXPECT_EQ(kBanner, r.out);
    EXPECT_EQ(std::string("brisonel: ") + c.file + ": " + c.why + "\n", r.err);
    EXPECT_EQ(0, r.status);
    // Found by a wildcard or in a folder, it is passed over without a word.
    ASSERT_EQ(0, mkdir("in", 0700));
    // The same file is now reachable in two ways, through "*" in the current folder and through
    // the walk of in/. Just the walk ends with a summary, which is why one such line is expected.
    ASSERT_TRUE(write_file(std::string("in/") + c.file, c.input));
    r = run_tool(BRISONEL_EXE, {"-V", "*", "in"});
    EXPECT_EQ(std::string::npos, r.err.find(std::string(": ") + c.why)) << r.err;
    EXPECT_EQ(1u, count_of(r.err,
                           "brisonel: 1 file under in/ is not a resource fork or "
                           "container (--json lists each with its reason)\n"))
        << r.err;
  }
}

TEST(EndToEndReasons, FailuresAndPassedOverSounds) {
  ScopedTempDir dir;
  ForkDesc d;
  d.resources.push_back({"snd ", 1, true, "Big", simple_snd(tone(100000, 9))});
  SndDesc packed;
  packed.commands = {{0x8051, 0, 0}, {0x8051, 1, 0}};
  // Both sizes are consistent, 10 packets of 2 bytes and 10 frames of 2 channels, so the encoding
  // is the only ground for passing them over.
  packed.headers = {compressed_header("MAC3", 1, 10, noise(20, 1)),
                    compressed_header("ulaw", 2, 10, noise(20, 2))};
  d.resources.push_back({"snd ", 2, true, "Packed", build_snd(packed)});
  ASSERT_TRUE(write_file("BIG.RSC", build_fork(d)));
  // The limit stops "Big" but not the run: "Packed" is still listed after it. The status of 2
  // comes from the failed write, since sounds passed over for their encoding leave it at 0.
  ToolResult r = run_tool(BRISONEL_EXE, {"BIG.RSC"}, 50000);
  EXPECT_EQ(std::string(kBanner) +
                "\nFile: BIG.RSC        Big                    Error writing output file."
                "Packed                 \n",
            r.out);
  // The count is of sounds and not of resources: "Packed" is one resource with two.
  EXPECT_EQ(
      "brisonel: Big.WAV: File too large\n"
      "brisonel: 2 sounds were passed over for their encoding; -C converts them\n",
      r.err);
  EXPECT_EQ(2, r.status);
  // No size limit this time, and with -C both packed sounds can be decoded, so there is nothing
  // left to report.
  r = run_tool(BRISONEL_EXE, {"-C", "-N", "BIG.RSC"});
  EXPECT_EQ("", r.err);
  EXPECT_EQ(0, r.status);
}

TEST(EndToEndSwitches, OutputFolderAndEndOfSwitches) {
  ScopedTempDir dir;
  const Bytes fork = one_sound_fork("Beep", tone(40, 3));
  // A name that starts with '-' would be taken for a switch; it reaches the tool as a file because
  // "--" comes before it.
  ASSERT_TRUE(write_file("-odd.rsc", fork));
  ASSERT_TRUE(write_file("B.RSC", fork));
  ASSERT_EQ(0, mkdir("out", 0755));
  // The folder is given in both forms, joined by '=' and as a separate argument. The second fork's
  // sound has the same name, and its number, Beep.1.WAV, is chosen by what is in out/.
  ToolResult r = run_tool(BRISONEL_EXE,
                          {"--output-dir=out", "B.RSC", "--output-dir", "out", "--", "-odd.rsc"});
  EXPECT_EQ(0, r.status) << r.out;
  EXPECT_EQ(std::string(kBanner) +
                "\nFile: B.RSC          Beep                   "
                "\nFile: -odd.rsc       Beep                   \n",
            r.out);
  const auto out = directory_snapshot("out");
  EXPECT_EQ(2u, out.size());
  EXPECT_TRUE(same_bytes(wav_file(tone(40, 3), 22050), out.at("Beep.WAV")));
  EXPECT_EQ(1u, out.count("Beep.1.WAV"));
  EXPECT_EQ(3u, directory_snapshot().size());  // the inputs and out/ only

  // A folder that isn't there: nothing at all is written.
  r = run_tool(BRISONEL_EXE, {"B.RSC", "--output-dir=missing", "B.RSC"});
  // The first B.RSC stands before the switch that names the missing folder and is not converted
  // either, so the folder must be checked before any file is handled.
  EXPECT_EQ(std::string(kBanner) + "\n** No output folder missing\n", r.out);
  EXPECT_EQ("brisonel: missing: not a folder that can be written into\n", r.err);
  EXPECT_EQ(2, r.status);
  EXPECT_EQ(3u, directory_snapshot().size());
}

// Switches read other than a user of other tools would expect are said on standard error:
// one read by its first letter, and one after the last filespec.
TEST(EndToEndSwitches, HowTheyAreReadIsSaid) {
  ScopedTempDir dir;
  ASSERT_TRUE(write_file("B.RSC", one_sound_fork("Beep", tone(40, 3))));
  ASSERT_EQ(0, mkdir("wavs", 0755));
  // A valid WAV, but not a fork: walking wavs/ finds one file and no sound. forks/ is its
  // counterpart, a folder that does give a sound and so calls for no hint.
  ASSERT_TRUE(write_file("wavs/Beep.WAV", wav_file(tone(40, 3), 22050)));
  ASSERT_EQ(0, mkdir("forks", 0755));
  ASSERT_TRUE(write_file("forks/B.RSC", one_sound_fork("Beep", tone(40, 3))));
  // Expected standard error for each command line. The NULs are made with the std::string(count,
  // '\0') constructor because a literal would end at the first one. The hint about --output-dir
  // appears for a folder right after an -O that is on, and not after -O- or with a file in
  // between.
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"-N", "-output-dir=out", "B.RSC"},
       "brisonel: -output-dir=out is read as -O (replace existing files); --output-dir=DIR names "
       "an output folder\n"},
      {{"-VN", "-N", "B.RSC"}, "brisonel: -VN is read as -V (verbose)\n"},
      {{"-N", "-nope", "B.RSC"}, "brisonel: -nope is read as -N (no output)\n"},
      {{"-Cx-", "-N", "B.RSC"}, "brisonel: -Cx- is read as -C (decode compressed sounds)\n"},
      {{"-N", "B.RSC", "-C"},
       "brisonel: -C after the last filespec changes nothing; put switches before the files they "
       "govern\n"},
      {{"-N", "B.RSC", "--output-dir=.", "--loops"},
       "brisonel: --output-dir=., --loops after the last filespec change nothing; put switches "
       "before the files they govern\n"},
      {{"-N", "-V-", "-C", "B.RSC", "--json"}, ""},  // --json stands for the whole run
      {{"-N", "--", "B.RSC"}, ""},
      // The unar habit: -o (replace) and a folder that gives no sound, said once.
      {{"-N", "-o", "wavs", "B.RSC", "-O", "wavs/"},
       "brisonel: wavs/ holds no sounds; --output-dir=wavs names an output folder\n" +
           std::string(2, '\0')},
      {{"-N", "-O", "forks/"}, ""},
      {{"-N", "-O-", "wavs"}, std::string(1, '\0')},
      {{"-N", "-O", "B.RSC", "wavs"}, std::string(1, '\0')},
  };
  // A NUL in `err` stands for the line that ends a walk of wavs/, which holds no fork.
  const std::string wavs_walked =
      "brisonel: 1 file under wavs/ is not a resource fork or container (--json lists each with "
      "its reason)\n";
  for (const auto& c : cases) {
    // Labels the trace with the second argument, so a case added here needs at least two.
    SCOPED_TRACE(c.args[1]);
    const ToolResult r = run_tool(BRISONEL_EXE, c.args);
    std::string err;
    // Puts the walk's closing line in place of each NUL; the case that names wavs twice expects it
    // twice.
    for (char ch : c.err) err += ch == '\0' ? wavs_walked : std::string(1, ch);
    EXPECT_EQ(err, r.err);
    EXPECT_EQ(0, r.status);
  }
  // JSON's output is the file as written, in the output folder.
  ASSERT_EQ(0, mkdir("out", 0755));
  // The order matters: -N lists Beep.WAV without creating it, so the name is still free for the
  // run that writes. The other way round, the listing would have to say Beep.1.WAV.
  for (const char* write : {"-N", "-N-"}) {
    const ToolResult j = run_tool(BRISONEL_EXE, {"--json", write, "--output-dir", "out", "B.RSC"});
    EXPECT_NE(std::string::npos, j.out.find("\"output\":\"out/Beep.WAV\"")) << j.out;
  }
  // Help and the version are printed when asked for, --json or not.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--json", "--help"},
                                               std::vector<std::string>{"--help", "--json"}}) {
    const ToolResult r = run_tool(BRISONEL_EXE, args);
    // 17 is the length of "\nUsage:  Brisonel", so the comparison covers the banner and the start
    // of the usage text, and not the text that follows.
    EXPECT_EQ(std::string(kBanner) + "\nUsage:  Brisonel", r.out.substr(0, strlen(kBanner) + 17));
    EXPECT_EQ(0, r.status);
  }
  EXPECT_EQ(kBanner, run_tool(BRISONEL_EXE, {"--json", "--version"}).out);
}

// The command line as a user may get it wrong or odd: each argument ends up what it says.
TEST(EndToEndSwitches, OddAndMistypedArguments) {
  ScopedTempDir dir;
  const Bytes fork = one_sound_fork("Beep", tone(40, 3));
  ASSERT_EQ(0, mkdir("out", 0755));
  // Its presence in the expected set of each case shows that the tool does not remove or replace
  // an input that lies in the output folder.
  ASSERT_TRUE(write_file("out/IN.RSC", fork));  // the output folder holds a fork too
  const std::string usage_head = std::string(kBanner) + "\nUsage:  Brisonel";
  // The cases share one directory and are cleaned up after each other. In the last one, ESC and
  // BEL become a '?' each, and the two bytes C2 9B, one control character in UTF-8, become a
  // single '?'. In "--output-dirs x", x is handled as a filespec and not as the option's value.
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string out;  // standard output, or its start
    bool whole;       // `out` is all of it
    int status;
    std::set<std::string> files;  // out/'s
  } cases[] = {
      {"--json after -- is a filespec",
       {"--", "--json"},
       std::string(kBanner) + "\n** Couldn't find any files matching --json\n",
       true,
       2,
       {"IN.RSC"}},
      {"--output-dir= after -- is a filespec",
       {"--", "--output-dir=out"},
       std::string(kBanner) + "\n** Couldn't find any files matching --output-dir=out\n",
       true,
       2,
       {"IN.RSC"}},
      {"--output-dirs is no option",
       {"--output-dirs", "x"},
       std::string(kBanner) + "** Unrecognized switch: \"--output-dirs\".\n"
                              "** Couldn't find any files matching x\n",
       true,
       2,
       {"IN.RSC"}},
      {"--jsonx is no option",
       {"--jsonx"},
       std::string(kBanner) + "** Unrecognized switch: \"--jsonx\".\n",
       true,
       2,
       {"IN.RSC"}},
      {"a fork in the output folder",
       {"--output-dir", "out", "out/IN.RSC"},
       std::string(kBanner) + "\nFile: out/IN.RSC     Beep                   \n",
       true,
       0,
       {"IN.RSC", "Beep.WAV"}},
      {"--help needs no output folder",
       {"--output-dir", "missing", "--help"},
       usage_head,
       false,
       0,
       {"IN.RSC"}},
      {"--version needs no output folder",
       {"--output-dir=missing", "--version"},
       kBanner,
       true,
       0,
       {"IN.RSC"}},
      {"--output-dir last, without a folder",
       {"out/IN.RSC", "--output-dir"},
       std::string(kBanner) + "\n** No output folder given after --output-dir\n",
       true,
       2,
       {"IN.RSC"}},
      {"--output-dir= without a folder",
       {"--output-dir=", "out/IN.RSC"},
       std::string(kBanner) + "\n** No output folder given after --output-dir\n",
       true,
       2,
       {"IN.RSC"}},
      {"a switch's control characters",
       {"-\x1B]0;t\x07\xC2\x9B"},
       std::string(kBanner) + "** Unrecognized switch: \"-?]0;t??\".\n",
       true,
       2,
       {"IN.RSC"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ToolResult r = run_tool(BRISONEL_EXE, c.args);
    if (c.whole) {
      EXPECT_EQ(c.out, r.out);
    } else {
      EXPECT_EQ(c.out, r.out.substr(0, c.out.size()));
    }
    EXPECT_EQ(c.status, r.status);
    std::set<std::string> files;
    for (const auto& f : directory_snapshot("out")) files.insert(f.first);
    EXPECT_EQ(c.files, files);
    // Removes what the case wrote but keeps IN.RSC. A leftover Beep.WAV would show up in the next
    // case's set of files.
    for (const auto& f : files)
      if (f != "IN.RSC") {
        EXPECT_EQ(0, unlink(("out/" + f).c_str()));
      }
  }
}

}  // namespace

namespace {

// --json: one object a line in place of the listing, no banner, the same files and status.
TEST(EndToEndJson, ObjectsInPlaceOfTheListing) {
  ForkDesc d;
  // Split after \x8C because 'd' would be read as another digit of the escape. JSON gives the name
  // as UTF-8 even without -U, while the file it names is S_d.WAV.
  d.resources.push_back({"snd ", 128, true,
                         "S\x8C"
                         "d",
                         simple_snd({1, 2}, 1, 0x56EE8BA3)});
  d.resources.push_back({"snd ", 129, false, "", simple_snd({3}, 2, 11025u << 16)});
  ScopedTempDir dir;
  ASSERT_TRUE(write_file("B.RSC", build_fork(d)));
  ASSERT_TRUE(write_file("NOTE.TXT", {'h', 'i'}));
  // One argument of each kind: a fork, a file that isn't one, an unknown switch and a wildcard
  // that matches nothing. The last two make the status 2. In the totals, 91 bytes are two WAVs,
  // each a 44-byte header with 2 samples and 1 sample.
  ToolResult r = run_tool(BRISONEL_EXE, {"--json", "B.RSC", "NOTE.TXT", "-Q", "X*"});
  // The first object names the tool and the layout, the last gives the totals and the status;
  // every line of standard error is a notice object too.
  EXPECT_EQ(
      "{\"type\":\"start\",\"tool\":\"brisonel\",\"version\":\"1.0\",\"format\":1}\n"
      "{\"type\":\"file\",\"path\":\"B.RSC\",\"kind\":\"fork\"}\n"
      "{\"type\":\"resource\",\"file\":\"B.RSC\",\"resource_type\":\"snd \",\"id\":128,"
      "\"name\":\"S\xC3\xA5"
      "d\",\"name_hex\":\"538c64\",\"offset\":256,\"unwrapped\":\"\"}\n"
      "{\"type\":\"sound\",\"file\":\"B.RSC\",\"id\":128,\"command\":1,\"code\":32849,"
      "\"encoding\":0,\"header_rate\":22254.5454559326171875,\"rate\":22254,\"start\":302,"
      "\"end\":304,\"codec\":\"8-bit\",\"channels\":1,\"bits\":8,\"frames\":2,"
      "\"loop_start\":null,\"loop_end\":null,\"base_note\":60,\"header_loop_start\":0,"
      "\"header_loop_end\":0,\"header_base_note\":60,\"loop_reason\":\"none\","
      "\"output\":\"S_d.WAV\",\"reason\":\"\",\"written_rate\":22050}\n"
      "{\"type\":\"resource\",\"file\":\"B.RSC\",\"resource_type\":\"snd \",\"id\":129,"
      "\"name\":\"\",\"name_hex\":\"\",\"offset\":304,\"unwrapped\":\"\"}\n"
      "{\"type\":\"sound\",\"file\":\"B.RSC\",\"id\":129,\"command\":1,\"code\":32849,"
      "\"encoding\":0,\"header_rate\":11025,\"rate\":11025,\"start\":344,\"end\":345,"
      "\"codec\":\"8-bit\",\"channels\":1,\"bits\":8,\"frames\":1,"
      "\"loop_start\":null,\"loop_end\":null,\"base_note\":60,\"header_loop_start\":0,"
      "\"header_loop_end\":0,\"header_base_note\":60,\"loop_reason\":\"none\","
      "\"output\":\"snd_129.WAV\",\"reason\":\"\",\"written_rate\":11025}\n"
      "{\"type\":\"notice\",\"text\":\"NOTE.TXT: not a resource fork\"}\n"
      "{\"type\":\"skipped\",\"path\":\"NOTE.TXT\",\"reason\":\"not a resource fork\"}\n"
      "{\"type\":\"notice\",\"text\":\"unrecognized switch \\\"-Q\\\"; try 'brisonel --help'\"}\n"
      "{\"type\":\"error\",\"switch\":\"-Q\",\"reason\":\"unrecognized switch\"}\n"
      "{\"type\":\"notice\",\"text\":\"X*: no file matches it\"}\n"
      "{\"type\":\"error\",\"filespec\":\"X*\",\"reason\":\"no files match\"}\n"
      "{\"type\":\"end\",\"files\":2,\"forks\":1,\"sounds\":2,\"bytes\":91,\"status\":2}\n",
      r.out);
  EXPECT_EQ(2, r.status);
  EXPECT_EQ(1u, directory_snapshot().count("S_d.WAV"));
  EXPECT_EQ(1u, directory_snapshot().count("snd_129.WAV"));
}

// What JSON says is what is stored and what is written: a name's stored bytes (control bytes
// too), a path's bytes where it isn't UTF-8, C1 controls escaped, and for a sound at rate 0
// with no free name the reason a run that writes would give.
TEST(EndToEndJson, BytesAsStoredAndReasonsAsRun) {
  ForkDesc d;
  // Split after \x01 because the 'B' that follows is a hex digit. The control bytes at both ends
  // must appear unchanged in name_hex as 01 and 1f.
  d.resources.push_back({"snd ", 1, true,
                         "\x01"
                         "Beep\x1F",
                         simple_snd({1, 2}, 1, 22050u << 16)});
  d.resources.push_back({"snd ", 2, true, "Zero", simple_snd({1, 2}, 1, 0)});
  ScopedTempDir dir;
  const Bytes fork = build_fork(d);
  // 0x8E alone is not valid UTF-8. The path therefore shows the replacement character, and
  // path_hex gives the stored bytes so that the file can still be found.
  ASSERT_TRUE(write_file("caf\x8E.rsc", fork));
  ToolResult r = run_tool(BRISONEL_EXE, {"--json", "-N", "caf\x8E.rsc",
                                         "-\xC2\x9B"
                                         "2J"});
  EXPECT_NE(std::string::npos, r.out.find("\"path\":\"caf\xEF\xBF\xBD.rsc\","
                                          "\"path_hex\":\"6361668e2e727363\""))
      << r.out;
  EXPECT_NE(std::string::npos, r.out.find("\"name_hex\":\"01426565701f\"")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("\"switch\":\"-\\u009b2J\"")) << r.out;
  // Every short name taken: "no free name" first, as a run that writes says, rate 0 or not.
  ASSERT_TRUE(write_file("caf\x8E.WAV", {}));
  // Together with the plain name created above, these links take the whole range of short names.
  // The format matches the tool's own, with at least two digits: 01, 02 and later 100.
  for (int i = 1; i <= 65535; ++i) {
    char name[32];
    snprintf(name, sizeof name, "caf\x8E%02d.WAV", i);
    ASSERT_EQ(0, symlink("nowhere", name));
  }
  r = run_tool(BRISONEL_EXE, {"--json", "-N", "-S", "caf\x8E.rsc"});
  // Both sounds must give this reason. The second has a rate of 0 as well, which would be a ground
  // of its own for refusing it, so this fixes which check comes first.
  EXPECT_EQ(2u, count_of(r.out, "\"reason\":\"no free name\"")) << r.out;
  const ToolResult run = run_tool(BRISONEL_EXE, {"-S", "caf\x8E.rsc"});
  EXPECT_EQ(2u, count_of(run.out, "No free name for caf\x8E.WAV.")) << run.out;
}

}  // namespace

namespace {

// The "output" fields of a --json stream, in order.
std::vector<std::string> outputs_of(const std::string& json) {
  std::vector<std::string> found;
  // The key includes the opening quote, so it matches text values and not null. A value is read up
  // to the next quote, so the names used must not contain one.
  const std::string key = "\"output\":\"";
  for (size_t at = json.find(key); at != std::string::npos; at = json.find(key, at)) {
    at += key.size();
    found.push_back(json.substr(at, json.find('"', at) - at));
  }
  return found;
}

// A fork whose sounds meet each other's names: three of one name, one named as the first's
// first numbered name, a rate of 0 between them, an unnamed one, two names long enough to be
// cut, one that is cut to the other's numbered form; then names of bytes a file name can't
// hold and the names they become, a hidden name, names of the longest length numbered
// without a cut and one more, a byte from 0x80 up, and the first name once more.
Bytes colliding_fork() {
  ForkDesc d;
  // These strings are locals because the table below keeps pointers into them; they have to
  // outlive the loop that adds the resources.
  const std::string long_name(100, 'L');
  // (The two of 100 'M's are cut, the general way, to the numbered names the two of 92 'M's
  // meet, the quick way.)
  const std::string longest(92, 'M'), cut(93, 'N'), cut_to_longest(100, 'M');
  const char* names[] = {"Boom",
                         "Boom",
                         "Boom.1",
                         "Boom",
                         "",
                         "",
                         long_name.c_str(),
                         long_name.c_str(),
                         "Boom.2",
                         "Boom.3",
                         "a/b:c?",
                         "a_b_c_",
                         ".hidden",
                         "_hidden",
                         cut_to_longest.c_str(),
                         cut_to_longest.c_str(),
                         longest.c_str(),
                         longest.c_str(),
                         cut.c_str(),
                         cut.c_str(),
                         "caf\x8E",
                         "caf_",
                         "Boom"};
  // IDs follow the order of the table, so the two empty names get 5 and 6 and are written as snd_5
  // and snd_6. Inserting a name earlier in the table shifts them, and the names set up as taken in
  // the listing test with them.
  int16_t id = 1;
  for (const char* name : names)
    d.resources.push_back(
        {"snd ", id++, name[0] != '\0', name, simple_snd({1, 2, 3}, 1, 22050u << 16)});
  // The 24th sound of the fork. It has no usable rate, but its object still has an "output" field
  // and counts towards the total the listing test expects.
  d.resources.push_back({"snd ", 5000, true, "Boom", simple_snd({1, 2, 3}, 1, 0)});
  return build_fork(d);
}

}  // namespace

// A sound's object gives its header's loop and base note as they are, and the loop taken
// from them: none and the middle C (the most common header), none with another note, a loop,
// and loop points that make none.
TEST(EndToEndJson, LoopFieldsAreTheHeaders) {
  ScopedTempDir dir;
  ForkDesc d;
  // The header's values are reported unchanged next to the values taken from them. A loop from 50
  // to 10 is dropped with its reason, and a note of 0 is read as 60; the loop from 2 to 90 fits in
  // the 100 samples and is kept.
  const struct {
    uint32_t start, end;
    uint8_t note;
    const char* fields;
  } cases[] = {
      {0, 0, 60,
       "\"loop_start\":null,\"loop_end\":null,\"base_note\":60,\"header_loop_start\":0,"
       "\"header_loop_end\":0,\"header_base_note\":60,\"loop_reason\":\"none\""},
      {0, 0, 72,
       "\"loop_start\":null,\"loop_end\":null,\"base_note\":72,\"header_loop_start\":0,"
       "\"header_loop_end\":0,\"header_base_note\":72,\"loop_reason\":\"none\""},
      {2, 90, 60,
       "\"loop_start\":2,\"loop_end\":90,\"base_note\":60,\"header_loop_start\":2,"
       "\"header_loop_end\":90,\"header_base_note\":60,\"loop_reason\":\"\""},
      {50, 10, 0,
       "\"loop_start\":null,\"loop_end\":null,\"base_note\":60,\"header_loop_start\":50,"
       "\"header_loop_end\":10,\"header_base_note\":0,\"loop_reason\":\"ends before it starts\""},
  };
  int16_t id = 1;
  for (const auto& c : cases) {
    SndDesc s;
    s.format = 1;
    s.entries = 1;
    s.commands.push_back({0x8051, 0, 0});
    SndHeader h;
    h.samples = Bytes(100, 0x80);
    h.loop_start = c.start;
    h.loop_end = c.end;
    h.base_frequency = c.note;
    s.headers.push_back(h);
    d.resources.push_back({"snd ", id++, true, "L", build_snd(s)});
  }
  ASSERT_TRUE(write_file("L.RSC", build_fork(d)));
  // An empty string stands for no switch, so the second pass writes the files. The loop fields
  // must be the same either way.
  for (const char* listing : {"-N", ""}) {
    std::vector<std::string> args = {"--json", "L.RSC"};
    if (*listing) args.insert(args.begin(), listing);
    const std::string out = run_tool(BRISONEL_EXE, args).out;
    // The position carries over from one case to the next, so each search continues behind the
    // previous sound and the objects are checked in the order of the table.
    size_t at = 0;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.fields);
      at = out.find("\"frames\":100,", at);
      ASSERT_NE(std::string::npos, at);
      // Skips the 13 characters of the text just found, so that the comparison starts at
      // "loop_start".
      at += 13;
      EXPECT_EQ(c.fields, out.substr(at, strlen(c.fields)));
    }
  }
}

// A listing of what would be written names each sound as the run that writes places it:
// numbered away from the folder's files, from each other and across forks alike.
TEST(EndToEndJson, ListedNamesAreTheNamesWritten) {
  ScopedTempDir dir;
  // Both files hold the same fork, so the second one's names collide with those just given to the
  // first.
  const Bytes fork = colliding_fork();
  ASSERT_TRUE(write_file("A.RSC", fork));
  ASSERT_TRUE(write_file("B.RSC", fork));
  // Names occupied beforehand, each after a space, as the loop below expects. They leave gaps in
  // the series: Boom.WAV, Boom.2.WAV and Boom.4.WAV are taken while 1 and 3 are free. A02.WAV does
  // the same for -S, and A_3.WAV is in the way of the sound with ID 3 under -S -I.
  const std::string taken =
      " Boom.WAV Boom.2.WAV Boom.4.WAV snd_6.1.WAV A02.WAV A_3.WAV a_b_c_.1.WAV";
  for (const std::vector<std::string>& switches :
       {std::vector<std::string>{}, {"-I"}, {"-S"}, {"-O"}, {"-S", "-I"}, {"-U"}, {"here"}}) {
    SCOPED_TRACE(switches.empty() ? "" : switches[0] + (switches.size() > 1 ? switches[1] : ""));
    // "here": the output folder is the current one.
    const bool here = !switches.empty() && switches[0] == "here";
    std::string files;
    // `at` stands on the space before a name. For the last name find() returns npos, which makes
    // substr take the rest and then ends the loop.
    for (size_t at = 0; at < taken.size();) {
      const size_t next = taken.find(' ', at + 1);
      files += (here ? " " : " out/") + taken.substr(at + 1, next - at - 1);
      at = next;
    }
    // Each set of switches starts from the same occupied names; files left by the previous set
    // would shift the numbering. "here" needs the *.WAV part, as its output goes to the current
    // folder.
    ASSERT_EQ(0, system(("rm -rf out *.WAV && mkdir out && touch" + files).c_str()));
    std::vector<std::string> args = {"--json"};
    if (!here) {
      args.push_back("--output-dir=out");
      args.insert(args.end(), switches.begin(), switches.end());
    }
    args.insert(args.end(), {"A.RSC", "B.RSC"});
    std::vector<std::string> listing = args;
    // -N has to come before the filespecs to govern them. The listing then runs first and leaves
    // the folder untouched, so the writing run below meets the same names.
    listing.insert(listing.begin() + 1, "-N");
    const std::vector<std::string> listed = outputs_of(run_tool(BRISONEL_EXE, listing).out);
    const std::vector<std::string> written = outputs_of(run_tool(BRISONEL_EXE, args).out);
    // 24 sounds in each of two forks. Without this count, two empty lists would compare as equal.
    EXPECT_EQ(48u, listed.size());
    EXPECT_EQ(written, listed);
  }
}
