#include "wav.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "common.h"
#include "console.h"
#include "fake_platform.h"
#include "fork_builder.h"
#include "names.h"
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
    Sound sound;
    sound.fd = fd;
    sound.pos = 10;
    sound.length = static_cast<uint32_t>(samples.size());
    sound.rate = rate;
    write_wav(sound, name, "IN.RSC");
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
