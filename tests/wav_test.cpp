#include "wav.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "common.h"
#include "fake_platform.h"
#include "fork_builder.h"
#include "platform.h"
#include "run_tool.h"

namespace {

TEST(SnapRate, NearestDivisorOf44100) {
  const struct {
    uint16_t rate, want;
  } cases[] = {
      {44100, 44100}, {65535, 44100}, {29401, 44100}, {29400, 22050}, {22254, 22050},
      {22050, 22050}, {11127, 11025}, {11025, 11025}, {7418, 7350},   {1, 1},
      {2, 2},         {3, 3},         {17640, 14700}, {17641, 22050},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    EXPECT_EQ(c.want, snap_rate(c.rate));
  }
}

TEST(SanitizeLongName, ReplacesForbiddenBytes) {
  std::string s;
  for (int c = 1; c < 256; ++c) s.push_back(static_cast<char>(c));
  sanitize_long_name(s);
  for (int c = 1; c < 256; ++c) {
    SCOPED_TRACE(c);
    const bool bad = c >= 0x7F || std::string("?*\\/'@\":;<>|=").find(char(c)) != std::string::npos;
    EXPECT_EQ(bad ? '_' : char(c), s[static_cast<size_t>(c - 1)]);
  }
}

struct NamesTest : ::testing::Test {
  ScopedTempDir dir;
  ScopedFlags flags;
  std::string out;
  void SetUp() override { capture_output(&out); }
  void TearDown() override { capture_output(nullptr); }
  OutputNames choose(const char* name, const std::string& path, bool* ok = nullptr) {
    OutputNames n;
    bool chosen = choose_output_names(name, path, &n);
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
      {"", "dir/BEEPS", "_.WAV", "BEEPS.WAV"},
      {".Beep", "a.b.c", "_Beep.WAV", "a.b.WAV"},
      {"..", ".RSC", "_..WAV", "_.WAV"},
      {"a/b", "..rsc", "a_b.WAV", "_.WAV"},
      {"\x01\x1F x", "x/y\\LONGNAME.RSC", "\x01\x1F x.WAV", "LONGNAME.WAV"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OutputNames n = choose(c.name, c.path);
    EXPECT_EQ(c.long_name, n.long_name);
    EXPECT_EQ(c.short_name, n.short_name);
  }
  EXPECT_EQ(std::string(95, 'x') + ".WAV", choose(std::string(200, 'x').c_str(), "A").long_name);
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

  short_names = 1;  // the long-name search is skipped
  n = choose("Beep", "LONGNAME.RSC");
  EXPECT_EQ("Beep.WAV", n.long_name);
  EXPECT_EQ("LONGNA02.WAV", n.short_name);

  avoid_collisions = 0;  // overwriting: neither search runs
  n = choose("Beep", "LONGNAME.RSC");
  EXPECT_EQ("Beep.WAV", n.long_name);
  EXPECT_EQ("LONGNAME.WAV", n.short_name);
  EXPECT_EQ("", out);
}

TEST_F(NamesTest, NoFreeNameOnlyForThePlacedName) {
  ASSERT_TRUE(write_file("B.WAV", {}));
  ASSERT_TRUE(write_file("Beep.WAV", {}));
  for (int i = 1; i <= 99; ++i) {
    char s[32];
    snprintf(s, sizeof s, "B%02d.WAV", i);
    ASSERT_TRUE(write_file(s, {}));
    snprintf(s, sizeof s, "Beep.%d.WAV", i);
    ASSERT_TRUE(write_file(s, {}));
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

  short_names = 1;
  choose("Other", "B.RSC", &ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ("  No free name for B.WAV.", out);

  out.clear();
  short_names = 0;
  ScopedFakeFiles fake;
  fake.long_names(false);  // the short name is placed, so its running out counts
  choose("Other", "B.RSC", &ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ("  No free name for B.WAV.", out);
}

// Writes a WAV in the current directory from an input file holding `samples` at offset 10.
struct WriterTest : ::testing::Test {
  ScopedTempDir dir;
  ScopedFlags flags;
  std::string out;
  Bytes input;
  void SetUp() override { capture_output(&out); }
  void TearDown() override { capture_output(nullptr); }
  void write(const Bytes& samples, uint16_t rate = 22254, const char* name = "Beep") {
    input = Bytes(10, 0xEE);
    input.insert(input.end(), samples.begin(), samples.end());
    input.push_back(0xEE);
    ASSERT_TRUE(write_file("IN.RSC", input));
    int fd = -1;
    uint64_t size = 0;
    ASSERT_EQ(0, g_files->open_input("IN.RSC", &fd, &size));
    write_wav(fd, 10, static_cast<uint32_t>(samples.size()), rate, name, "IN.RSC");
    g_files->close_file(fd);
  }
  std::map<std::string, Bytes> outputs() {
    auto snap = directory_snapshot();
    snap.erase("IN.RSC");
    return snap;
  }
};

TEST_F(WriterTest, HeaderAndSamplesAcrossBlockSizes) {
  for (size_t len : {0, 1, 29999, 30000, 30001, 60001}) {
    SCOPED_TRACE(len);
    const Bytes samples = tone(len, 13);
    write(samples);
    auto files = outputs();
    ASSERT_EQ(1u, files.size());
    EXPECT_EQ(wav_file(samples, 22050), files["Beep.WAV"]);
    ASSERT_EQ(0, unlink("Beep.WAV"));
  }
  EXPECT_EQ("", out);
}

TEST_F(WriterTest, VerboseLineAndNoOutput) {
  verbose = 1;
  write({1, 2}, 11127);
  short_names = 1;
  write({1, 2}, 7418);
  EXPECT_EQ("\nWriting Beep.WAV (or IN.WAV) at 11025hz.\n\nWriting IN.WAV at 7350hz.\n", out);
  EXPECT_EQ(wav_file({1, 2}, 7350), outputs()["IN.WAV"]);

  out.clear();
  no_output = 1;
  write({1, 2});
  EXPECT_EQ("", out);
  EXPECT_EQ(2u, outputs().size());
}

TEST_F(WriterTest, RateZeroWritesNothing) {
  verbose = 1;
  write({1, 2}, 0);
  EXPECT_EQ("  Invalid sample rate.", out);
  EXPECT_TRUE(outputs().empty());
}

// Each failure test runs with the temporary file named "TEMPWAV.$$$" from the start, and
// with an unnamed one where the system has them.
const bool kUnnamedTemp[] = {false, true};

void use_temp(ScopedFakeFiles& fake, bool unnamed) {
  if (!unnamed) fake.fail("create_unnamed", "", ENOSYS);
}

TEST_F(WriterTest, FailuresLeaveNoFileBehind) {
  const struct {
    const char* call;
    const char* path;
    int after;
    const char* want;
  } cases[] = {
      {"create_file", "TEMPWAV.$$$", 0, "Error opening output file."},
      {"write_all", "TEMPWAV.$$$", 0, "Error writing output file."},
      {"write_all", "TEMPWAV.$$$", 2, "Error writing output file."},
      {"close_file", "TEMPWAV.$$$", 0, "Error writing output file."},
      {"read_at", "IN.RSC", 1, "Error reading input file."},
  };
  for (bool unnamed : kUnnamedTemp) {
    for (const auto& c : cases) {
      // An unnamed file is named before it is closed (see write_wav).
      if (unnamed && std::string(c.call) == "close_file") continue;
      SCOPED_TRACE(std::string(c.call) + " " + std::to_string(c.after) +
                   (unnamed ? " unnamed" : " named"));
      out.clear();
      ScopedFakeFiles fake;
      use_temp(fake, unnamed);
      fake.fail("copy_range", "", ENOSYS);  // copy through the buffer
      // Where no unnamed file can be made either, the named one decides.
      if (std::string(c.call) == "create_file") fake.fail("create_unnamed", "", ENOSPC);
      fake.fail(c.call, c.path, ENOSPC, c.after);
      write(tone(70000, 9));
      EXPECT_EQ(c.want, out);
      EXPECT_TRUE(outputs().empty());
    }
  }
}

TEST_F(WriterTest, FailedSpeedUpsChangeNothing) {
  const struct {
    const char* call;
    const char* path;
    int err;
  } cases[] = {
      {"copy_range", "IN.RSC", ENOSYS},   {"copy_range", "IN.RSC", EXDEV},
      {"copy_range", "IN.RSC", EIO},      {"reserve", "TEMPWAV.$$$", EOPNOTSUPP},
      {"reserve", "TEMPWAV.$$$", ENOSPC},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.call) + " " + std::to_string(c.err));
    ScopedFakeFiles fake;
    fake.fail(c.call, c.path, c.err);
    const Bytes samples = tone(65000, 7);
    write(samples);
    EXPECT_EQ(wav_file(samples, 22050), outputs()["Beep.WAV"]);
    ASSERT_EQ(0, unlink("Beep.WAV"));
  }
  EXPECT_EQ("", out);
}

TEST_F(WriterTest, PlacementFailuresKeepTheTemporaryFile) {
  for (bool unnamed : kUnnamedTemp) {
    SCOPED_TRACE(unnamed ? "unnamed" : "named");
    short_names = 0;
    {
      out.clear();
      ScopedFakeFiles fake;
      use_temp(fake, unnamed);
      fake.fail(unnamed ? "link_unnamed" : "long_rename", "Beep.WAV", EACCES);
      write({5});
      EXPECT_EQ("  Could not rename to Beep.WAV [or IN.WAV] (13)", out);
      EXPECT_EQ(wav_file({5}, 22050), outputs()["TEMPWAV.$$$"]);
    }
    {
      // The next sound replaces the one left in "TEMPWAV.$$$".
      out.clear();
      ScopedFakeFiles fake;
      use_temp(fake, unnamed);
      write({7});
      EXPECT_EQ("", out);
      EXPECT_EQ(wav_file({7}, 22050), outputs()["Beep.WAV"]);
      EXPECT_EQ(0u, outputs().count("TEMPWAV.$$$"));
    }
    {
      out.clear();
      short_names = 1;
      ScopedFakeFiles fake;
      use_temp(fake, unnamed);
      fake.fail(unnamed ? "link_unnamed" : "rename_file", "IN.WAV", EACCES);
      write({6});
      EXPECT_EQ("  Could not rename to IN.WAV (13)", out);
      EXPECT_EQ(wav_file({6}, 22050), outputs()["TEMPWAV.$$$"]);
    }
    for (const auto& [name, bytes] : outputs()) unlink(name.c_str());
  }
}

TEST_F(WriterTest, OverwriteReplacesOnlyWhenAsked) {
  ASSERT_TRUE(write_file("Beep.WAV", {9}));
  avoid_collisions = 0;
  write({1});
  EXPECT_EQ(wav_file({1}, 22050), outputs()["Beep.WAV"]);
  short_names = 1;
  write({2});
  EXPECT_EQ(wav_file({2}, 22050), outputs()["IN.WAV"]);
  write({3});
  EXPECT_EQ(wav_file({3}, 22050), outputs()["IN.WAV"]);
  EXPECT_EQ(2u, outputs().size());
  EXPECT_EQ("", out);
}

}  // namespace
