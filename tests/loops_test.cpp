// Loops and base notes: which header loops are loops, the 'smpl' chunk --loops writes after
// the samples (read back by libsndfile where it is installed), and WAVs without --loops as
// they always were.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "fork_builder.h"
#include "hsnd_builder.h"
#include "run_tool.h"
#include "wav.h"

namespace {

TEST(Loops, WhichHeaderLoopsAreLoops) {
  const struct {
    uint32_t start, end;
    uint8_t base;
    bool present;
    uint32_t written_end;
    const char* reason;
    uint8_t note;
  } cases[] = {
      {0, 0, 60, false, 0, "none", 60},
      {500, 400, 60, false, 0, "ends before it starts", 60},
      {998, 1000, 60, false, 0, "degenerate", 60},
      {1000, 1200, 60, false, 0, "starts past the sound", 60},
      {100, 1064, 60, false, 0, "ends past the sound", 60},
      {100, 1063, 60, true, 1000, "end cut to the sound's", 60},
      {100, 900, 72, true, 900, "", 72},
      {0, 1000, 0, true, 1000, "", 60},  // a base of 0 is middle C
      {997, 1000, 128, true, 1000, "", 60},
      {0xFFFFFFF0u, 0xFFFFFFFFu, 60, false, 0, "starts past the sound", 60},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.start) + ".." + std::to_string(c.end));
    const SoundLoop l = loop_of_header(c.start, c.end, c.base, 1000);
    EXPECT_EQ(c.present, l.present);
    if (c.present) {
      EXPECT_EQ(c.start, l.start);
      EXPECT_EQ(c.written_end, l.end);
    }
    EXPECT_STREQ(c.reason, l.reason);
    EXPECT_EQ(c.note, l.base_note);
  }
}

// The WAV of `samples` at 22050 Hz with a 'smpl' chunk after them.
Bytes wav_with_smpl(const Bytes& samples, uint32_t start, uint32_t end_exclusive, uint8_t note,
                    bool loop, uint32_t count = 0) {
  Bytes w = wav_file(samples, 22050);
  if (samples.size() % 2) w.push_back(0);
  const size_t size = loop ? 60 : 36;
  Bytes c(8 + size, 0);
  memcpy(c.data(), "smpl", 4);
  c[4] = static_cast<uint8_t>(size);
  const uint32_t period = 1000000000u / 22050;
  for (int k = 0; k < 4; ++k) c[16 + k] = static_cast<uint8_t>(period >> (8 * k));
  c[20] = note;
  if (loop) {
    c[36] = 1;
    for (int k = 0; k < 4; ++k) {
      c[44 + 8 + k] = static_cast<uint8_t>(start >> (8 * k));
      c[44 + 12 + k] = static_cast<uint8_t>((end_exclusive - 1) >> (8 * k));
      c[44 + 20 + k] = static_cast<uint8_t>(count >> (8 * k));
    }
  }
  w.insert(w.end(), c.begin(), c.end());
  const uint32_t riff = static_cast<uint32_t>(w.size() - 8);
  for (int k = 0; k < 4; ++k) w[4 + k] = static_cast<uint8_t>(riff >> (8 * k));
  return w;
}

Bytes fork_of(const SndHeader& h) {
  SndDesc s;
  s.commands = {{0x8051, 0, 0}};
  s.headers = {h};
  ForkDesc d;
  d.resources.push_back({"snd ", 128, true, "Loop", build_snd(s)});
  return build_fork(d);
}

TEST(Loops, WrittenWithLoopsOnly) {
  const Bytes samples = tone(1001, 9);  // odd: the chunk follows a pad byte
  SndHeader h;
  h.samples = samples;
  h.rate = 22050u << 16;
  h.loop_start = 100;
  h.loop_end = 900;
  h.base_frequency = 72;
  const Bytes fork = fork_of(h);
  ToolResult r;
  EXPECT_TRUE(
      same_files({{"Loop.WAV", wav_file(samples, 22050)}}, converted_files("L.RSC", fork, {}, &r)));
  EXPECT_TRUE(same_files({{"Loop.WAV", wav_with_smpl(samples, 100, 900, 72, true)}},
                         converted_files("L.RSC", fork, {"--loops"}, &r)));
  // A base note alone gets a chunk without a loop; neither, no chunk.
  h.loop_start = h.loop_end = 0;
  EXPECT_TRUE(same_files({{"Loop.WAV", wav_with_smpl(samples, 0, 0, 72, false)}},
                         converted_files("L.RSC", fork_of(h), {"--loops"}, &r)));
  h.base_frequency = 60;
  h.loop_start = 999;
  h.loop_end = 1001;  // the last two frames: no loop
  EXPECT_TRUE(same_files({{"Loop.WAV", wav_file(samples, 22050)}},
                         converted_files("L.RSC", fork_of(h), {"--loops"}, &r)));
}

// A compressed sound's loop points are frames of the decoded sound: 64 for an IMA packet.
TEST(Loops, CompressedLoopsAreDecodedFrames) {
  SndHeader h = compressed_header("ima4", 1, 100, noise(100 * 34, 3));
  h.rate = 22050u << 16;
  h.loop_start = 640;
  h.loop_end = 6400;  // the whole sound after the first ten packets
  ToolResult r;
  const auto files = converted_files("L.RSC", fork_of(h), {"-C", "--loops"}, &r);
  ASSERT_EQ(1u, files.count("Loop.WAV")) << r.out;
  const Bytes& w = files.at("Loop.WAV");
  const size_t data = 44 + 6400 * 2;
  ASSERT_EQ(data + 68, w.size());
  EXPECT_EQ(0, memcmp(&w[data], "smpl", 4));
  auto le32 = [&](size_t at) {
    return uint32_t{w[at]} | uint32_t{w[at + 1]} << 8 | uint32_t{w[at + 2]} << 16 |
           uint32_t{w[at + 3]} << 24;
  };
  EXPECT_EQ(640u, le32(data + 8 + 36 + 8));
  EXPECT_EQ(6399u, le32(data + 8 + 36 + 12));
  EXPECT_EQ(w.size() - 8, le32(4));
}

// An HSND sound's loop: its count as the play count (negative: endless); a count of 0 is a
// loop the game takes only when it asks, written as none.
TEST(Loops, HsndLoopsCarryTheirCount) {
  Bytes seven;
  for (uint8_t b : tone(1000, 17)) seven.push_back(static_cast<uint8_t>(b >> 1));
  Bytes doubled;
  for (uint8_t b : seven) doubled.push_back(static_cast<uint8_t>(b * 2));
  const struct {
    int32_t count;
    bool loop;
    uint32_t play;
  } cases[] = {{3, true, 3}, {-1, true, 0}, {0, false, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    ForkDesc d;
    d.resources.push_back(
        {"HSND", 1, true, "Loop", build_hsnd({seven, 2, 100, 800, c.count, 0x10000})});
    ToolResult r;
    const Bytes want =
        c.loop ? wav_with_smpl(doubled, 100, 800, 60, true, c.play) : wav_file(doubled, 22050);
    EXPECT_TRUE(same_files({{"Loop.WAV", want}},
                           converted_files("L.RSC", build_fork(d), {"-C", "--loops"}, &r)));
  }
}

// libsndfile reads the loop and the base note back as written.
TEST(Loops, LibsndfileReadsThemBack) {
  // It is there where it answers with its usage (a stand-in that exits 127 does not).
  if (system("sndfile-info 2>&1 | grep -q Usage") != 0)
    GTEST_SKIP() << "sndfile-info (libsndfile) is not installed";
  SndHeader h;
  h.samples = tone(2000, 13);
  h.rate = 22050u << 16;
  h.loop_start = 300;
  h.loop_end = 1700;
  h.base_frequency = 67;
  ScopedTempDir dir;
  ASSERT_TRUE(write_file("L.RSC", fork_of(h)));
  run_tool(BRISONEL_EXE, {"--loops", "L.RSC"});
  ASSERT_EQ(0, system("sndfile-info Loop.WAV > info.txt 2>&1"));
  Bytes info;
  ASSERT_TRUE(read_file("info.txt", &info));
  // Its dump of the chunk, spaces run together: the note, and the loop's first and last
  // frames.
  std::string text;
  for (uint8_t c : info)
    if (c != ' ' || (text.empty() || text.back() != ' ')) text += static_cast<char>(c);
  EXPECT_NE(std::string::npos, text.find("Midi Note : 67\n")) << text;
  EXPECT_NE(std::string::npos, text.find("Loop Count : 1\n")) << text;
  EXPECT_NE(std::string::npos, text.find("Type : 0 Start : 300 End : 1699 ")) << text;
  EXPECT_NE(std::string::npos, text.find("Frames : 2000\n")) << text;
}

}  // namespace
