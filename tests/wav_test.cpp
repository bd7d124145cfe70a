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
  void SetUp() override {
    capture_output(&out);
    forget_run_state();
  }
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
    sound.runs = {{10, samples.size()}};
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
    forget_run_state();  // as a new run: this one would go on numbering after Beep.WAV
  }
  EXPECT_EQ("", out);
}

TEST_F(WriterTest, VerboseLineAndNoOutput) {
  g_options.verbose = 1;
  write({1, 2}, 11127);
  g_options.short_names = 1;
  write({1, 2}, 7418);
  EXPECT_EQ("\nWriting Beep.WAV (or IN.WAV) at 11025hz.\n\nWriting IN.WAV at 7350hz.\n", out);
  EXPECT_EQ(wav_file({1, 2}, 7350), outputs()["IN.WAV"]);

  out.clear();
  g_options.no_output = 1;
  write({1, 2});
  EXPECT_EQ("", out);
  EXPECT_EQ(2u, outputs().size());
}

TEST_F(WriterTest, RateZeroWritesNothing) {
  g_options.verbose = 1;
  write({1, 2}, 0);
  EXPECT_EQ("  Invalid sample rate.", out);
  EXPECT_TRUE(outputs().empty());
}

// Each failure test runs with a named temporary file, and with an unnamed one where the
// system has them.
const bool kUnnamedTemp[] = {false, true};

void use_temp(ScopedFakeFiles& fake, bool unnamed) {
  if (!unnamed) fake.fail("create_unnamed", "", ENOSYS);
}

TEST_F(WriterTest, FailuresLeaveNoFileBehind) {
  const struct {
    const char* call;
    const char* path;
    int after;
    size_t length;  // a small sound goes out in one write with its header
    const char* want;
  } cases[] = {
      {"create_temp", ".", 0, 70000, "Error opening output file."},
      {"write_all", "<temp>", 0, 70000, "Error writing output file."},
      {"write_all", "<temp>", 2, 70000, "Error writing output file."},
      {"write_two", "<temp>", 0, 500, "Error writing output file."},
      {"close_file", "<temp>", 0, 70000, "Error writing output file."},
      {"read_at", "IN.RSC", 1, 70000, "Error reading input file."},
      {"read_at", "IN.RSC", 0, 500, "Error reading input file."},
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
      if (std::string(c.call) == "create_temp") fake.fail("create_unnamed", "", ENOSPC);
      fake.fail(c.call, c.path, ENOSPC, c.after);
      write(tone(c.length, 9));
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
      {"copy_range", "IN.RSC", ENOSYS}, {"copy_range", "IN.RSC", EXDEV},
      {"copy_range", "IN.RSC", EIO},    {"reserve", "<temp>", EOPNOTSUPP},
      {"reserve", "<temp>", ENOSPC},    {"publish_mode", "<temp>", EPERM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.call) + " " + std::to_string(c.err));
    ScopedFakeFiles fake;
    fake.fail(c.call, c.path, c.err);
    const Bytes samples = tone(65000, 7);
    write(samples);
    EXPECT_EQ(wav_file(samples, 22050), outputs()["Beep.WAV"]);
    ASSERT_EQ(0, unlink("Beep.WAV"));
    forget_run_state();  // as a new run: this one would go on numbering after Beep.WAV
  }
  EXPECT_EQ("", out);
}

TEST_F(WriterTest, PlacementFailuresKeepTheTemporaryFile) {
  for (bool unnamed : kUnnamedTemp) {
    SCOPED_TRACE(unnamed ? "unnamed" : "named");
    g_options.short_names = 0;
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
      // The short name shown is the one a search gives, as the verbose listing shows it.
      out.clear();
      ScopedFakeFiles fake;
      use_temp(fake, unnamed);
      ASSERT_TRUE(write_file("IN.WAV", {1}));
      fake.fail(unnamed ? "link_unnamed" : "long_rename", "Beep.WAV", EACCES);
      write({5});
      EXPECT_EQ("  Could not rename to Beep.WAV [or IN01.WAV] (13)", out);
      ASSERT_EQ(0, unlink("IN.WAV"));
      forget_run_state();
    }
    {
      // The next sound uses up the one left in "TEMPWAV.$$$".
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
      g_options.short_names = 1;
      ScopedFakeFiles fake;
      use_temp(fake, unnamed);
      fake.fail(unnamed ? "link_unnamed" : "rename_file", "IN.WAV", EACCES);
      write({6});
      EXPECT_EQ("  Could not rename to IN.WAV (13)", out);
      EXPECT_EQ(wav_file({6}, 22050), outputs()["TEMPWAV.$$$"]);
    }
    for (const auto& [name, bytes] : outputs()) unlink(name.c_str());
    forget_run_state();
  }
}

// Overwriting replaces the files that were there before the run, never the run's own.
TEST_F(WriterTest, OverwriteReplacesOnlyWhatWasThere) {
  ASSERT_TRUE(write_file("Beep.WAV", {9}));
  ASSERT_TRUE(write_file("IN01.WAV", {8}));
  g_options.avoid_collisions = 0;
  write({1});
  g_options.short_names = 1;
  write({2});
  write({3});
  EXPECT_TRUE(same_files({{"Beep.WAV", wav_file({1}, 22050)},
                          {"IN.WAV", wav_file({2}, 22050)},
                          {"IN01.WAV", wav_file({3}, 22050)}},
                         outputs()));
  EXPECT_EQ("", out);
}

// The left-over temporary file is used up, never written through, whatever it is.
TEST_F(WriterTest, ALeftOverTemporaryFileIsNeverWrittenThrough) {
  ASSERT_TRUE(write_file("elsewhere", {1, 2, 3}));
  ASSERT_EQ(0, link("elsewhere", "TEMPWAV.$$$"));
  write({5});
  EXPECT_EQ("", out);
  EXPECT_TRUE(
      same_files({{"elsewhere", {1, 2, 3}}, {"Beep.WAV", wav_file({5}, 22050)}}, outputs()));
  ASSERT_EQ(0, unlink("Beep.WAV"));
  ASSERT_EQ(0, symlink("elsewhere", "TEMPWAV.$$$"));
  forget_run_state();  // a run looks for kTempName once
  write({6});
  EXPECT_EQ("Error opening output file.", out);
  ASSERT_EQ(0, unlink("TEMPWAV.$$$"));
  EXPECT_TRUE(same_files({{"elsewhere", {1, 2, 3}}}, outputs()));
}

}  // namespace
