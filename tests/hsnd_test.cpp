// Avara's 'HSND' sounds: decoded with -C from forks the kit writes (every count width, one
// symbol, both versions, rates and loops), listed and named like 'snd ' sounds; damaged ones
// reported; without -C a type like any other.
#include "hsnd.h"

#include <gtest/gtest.h>

#include "fork_builder.h"
#include "hsnd_builder.h"
#include "run_tool.h"

namespace {

// 7-bit samples that use many differences (some large, some repeated).
Bytes seven_bit(size_t n, unsigned seed) {
  // Halving keeps each value in 0 to 127, so doubled() can never overflow a byte.
  Bytes out;
  const Bytes t = tone(n, 37, seed);
  for (size_t k = 0; k < n; ++k) out.push_back(static_cast<uint8_t>(t[k] >> 1));
  return out;
}

// What a decoded sound must hold: each 7-bit value times two, as an 8-bit sample. 127 becomes 254,
// and the 64 of the silent case becomes 128, the middle of the unsigned range.
Bytes doubled(const Bytes& s) {
  Bytes out;
  for (uint8_t b : s) out.push_back(static_cast<uint8_t>(b * 2));
  return out;
}

// A fork holding this one resource. An empty name clears the entry's has-name flag as well, so the
// resource is truly unnamed rather than named with an empty string.
Bytes hsnd_fork(const Bytes& resource, const std::string& name = "Boom", int16_t id = 128) {
  ForkDesc d;
  d.resources.push_back({"HSND", id, !name.empty(), name, resource});
  return build_fork(d);
}

// Each description gives samples, version, loop start, loop end, loop count and base rate. The
// base rate is a 16.16 multiple of about 22254.5 Hz: 66144 / 65536 is 1.00927734375, giving 22461
// Hz, and 0x8000 is one half, giving about 11127 Hz, written as 11025.
TEST(Hsnd, DecodesAsAvaraCodesThem) {
  const struct {
    const char* name;
    HsndDesc desc;
    unsigned rate;  // written, snapped
  } cases[] = {
      {"version 2 at 22461 Hz", {seven_bit(3000, 1), 2, 0, 0, 0, 66144}, 22050},
      {"version 1: 22254 Hz", {seven_bit(2000, 2), 1, 0, 0, 0, 0x10000}, 22050},
      {"32-bit counts past 65,535 samples", {seven_bit(70000, 3), 2, 0, 0, 0, 0x8000}, 11025},
      {"16-bit counts at 65,535 samples", {seven_bit(65535, 8), 2, 0, 0, 0, 0x8000}, 11025},
      {"one symbol: silence, no code bits", {Bytes(500, 64), 2, 0, 0, 0, 0x10000}, 22050},
      {"a loop ending a sample past the end (clamped)",
       {seven_bit(800, 4), 2, 100, 801, -1, 0x10000},
       22050},
  };
  // Each sound goes through the decoder alone and then through the whole tool, so a failure shows
  // whether the decoding or the conversion around it broke.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes resource = build_hsnd(c.desc);
    HsndSound h;
    ASSERT_TRUE(decode_hsnd(resource.data(), resource.size(), &h));
    EXPECT_TRUE(same_bytes(doubled(c.desc.samples), h.samples));
    ToolResult r;
    const auto files = converted_files("LEVEL.RSC", hsnd_fork(resource), {"-C"}, &r);
    EXPECT_TRUE(same_files({{"Boom.WAV", wav_file(doubled(c.desc.samples), c.rate)}}, files))
        << r.out;
    EXPECT_EQ(0, r.status);
  }
  // The loop above reuses one case list and checks samples only, so the clamped loop is decoded
  // again here: an end of 801 on 800 samples becomes 800, while the negative count is kept.
  HsndSound h;
  const Bytes looped = build_hsnd({seven_bit(800, 4), 2, 100, 801, -1, 0x10000});
  ASSERT_TRUE(decode_hsnd(looped.data(), looped.size(), &h));
  EXPECT_EQ(800u, h.loop_end);
  EXPECT_EQ(-1, h.loop_count);
}

// Listed as a 'snd ' sound is: the name column, and with -V the resource's sound line and the
// Writing line; named with its type under -I, and by it when unnamed.
TEST(Hsnd, ListedAndNamedLikeSndSounds) {
  const Bytes samples = seven_bit(1000, 5);
  const Bytes resource = build_hsnd({samples, 2, 0, 0, 0, 66144});
  ToolResult r;
  converted_files("LEVEL.RSC", hsnd_fork(resource), {"-C", "-V"}, &r);
  // The resource's data starts at 0x100 with its four-byte length, so its own bytes start at
  // 0x104. The sound's data follows the 24-byte version 2 header, at 0x11c.
  EXPECT_EQ(
      std::string(kBanner) +
          "\nFile: LEVEL.RSC      "
          "\n  Resource type: HSND;  Items: 1"
          "\n    1. Name: Boom                            Data at offset 00000100"
          "\n      HSND 2        0000011c - " +
          [&] {
            // The end offset depends on how well the samples packed, so it is worked out from the
            // built resource: its first byte at 0x104 plus its size.
            char end[16];
            snprintf(end, sizeof end, "%08zx", 0x104 + resource.size());
            return std::string(end);
          }() +
          " at 22461hz"
          "\nWriting Boom.WAV (or LEVEL.WAV) at 22050hz.\n",
      r.out);
  // With -E the WAV keeps the header's 22461 Hz instead of the snapped 22050.
  EXPECT_EQ(
      (std::map<std::string, Bytes>{{"Boom_HSND_128.WAV", wav_file(doubled(samples), 22461)}}),
      converted_files("LEVEL.RSC", hsnd_fork(resource), {"-C", "-I", "-E"}, &r));
  const auto unnamed = converted_files("LEVEL.RSC", hsnd_fork(resource, "", -5), {"-C"}, &r);
  EXPECT_EQ(1u, unnamed.count("HSND_-5.WAV"));
  converted_files("LEVEL.RSC", hsnd_fork(resource), {"-C"}, &r);
  EXPECT_EQ(std::string(kBanner) + "\nFile: LEVEL.RSC      Boom                   \n", r.out);
  // JSON: the resource, and a sound of codec hsnd with the header's rate and loop.
  r = ToolResult();
  ScopedTempDir dir;
  ASSERT_TRUE(write_file("LEVEL.RSC", hsnd_fork(build_hsnd({samples, 2, 10, 500, 3, 66144}))));
  r = run_tool(BRISONEL_EXE, {"--json", "-N", "-C", "LEVEL.RSC"});
  // Only fragments of the output are matched, so other fields and lines can change without
  // breaking this test.
  EXPECT_NE(std::string::npos, r.out.find("\"type\":\"resource\",\"file\":\"LEVEL.RSC\","
                                          "\"resource_type\":\"HSND\",\"id\":128"))
      << r.out;
  // The rate here is the header's own; the snapped one appears separately as written_rate.
  EXPECT_NE(std::string::npos,
            r.out.find("\"codec\":\"hsnd\",\"channels\":1,\"bits\":8,\"frames\":1000,"
                       "\"base_rate\":1.00927734375,\"rate\":22461"))
      << r.out;
  EXPECT_NE(std::string::npos,
            r.out.find("\"loop_start\":10,\"loop_end\":500,\"loop_count\":3,"
                       "\"output\":\"Boom.WAV\",\"reason\":\"\",\"written_rate\":22050"))
      << r.out;
}

// Without -C nothing changes: the type is listed as any other, and nothing written.
TEST(Hsnd, WithoutDecodingATypeAsAnyOther) {
  const Bytes fork = hsnd_fork(build_hsnd({seven_bit(1000, 6), 2, 0, 0, 0, 0x10000}));
  ToolResult r;
  EXPECT_TRUE(converted_files("LEVEL.RSC", fork, {"-V"}, &r).empty());
  EXPECT_EQ(std::string(kBanner) +
                "\nFile: LEVEL.RSC      "
                "\n  Resource type: HSND;  Items: 1"
                "\n    1. Name: Boom                            Data at offset 00000100\n",
            r.out);
  EXPECT_TRUE(converted_files("LEVEL.RSC", fork, {}, &r).empty());
  // With neither -V nor -C even the resource's name is left out.
  EXPECT_EQ(std::string(kBanner) + "\nFile: LEVEL.RSC      \n", r.out);
  EXPECT_EQ("", r.err);
}

TEST(Hsnd, DamagedOnesAreReported) {
  const Bytes good = build_hsnd({seven_bit(3000, 7), 2, 0, 0, 0, 0x10000});
  const HsndLayout at = hsnd_layout(good);
  // Edits a fresh copy of the good resource, so no case's damage carries over into another.
  auto with = [&](const std::function<void(Bytes&)>& edit) {
    Bytes b = good;
    edit(b);
    return b;
  };
  Bytes v1_as_v2 = build_hsnd({seven_bit(3000, 7), 1, 0, 0, 0, 0x10000});
  put_be32(v1_as_v2, 0, 2);  // its data at 20, inside a version 2 header
  const struct {
    const char* name;
    Bytes resource;
  } cases[] = {
      {"shorter than its header", Bytes(good.begin(), good.begin() + 19)},
      {"a version 2 header over its data", v1_as_v2},
      {"no samples and no symbol", build_hsnd({{}, 2, 0, 0, 0, 0x10000})},
      {"one symbol, more samples than any sound has",
       build_hsnd({Bytes(kMaxHsndSamples + 1, 64), 2, 0, 0, 0, 0x10000})},
      {"a data offset inside the header", with([](Bytes& b) { put_be32(b, 16, 20); })},
      {"a data offset past the end", with([&](Bytes& b) { put_be32(b, 16, 0x7FFFFFFF); })},
      {"cut inside the counts",
       Bytes(good.begin(), good.begin() + static_cast<long>(at.counts + 3))},
      {"counts that don't add up", with([&](Bytes& b) { b[at.counts + 1] ^= 1; })},
      {"no symbol at all", with([&](Bytes& b) {
         // Clears the 32 bytes after the block's four-byte sample count, which mark the symbols in
         // use. The count still asks for 3000 samples.
         for (size_t k = 4; k < 36; ++k) b[at.block + k] = 0;
       })},
      {"more samples than any sound has",
       with([&](Bytes& b) { put_be32(b, at.block, kMaxHsndSamples + 1); })},
      {"code bits that run out", Bytes(good.begin(), good.end() - 10)},
      {"a loop past the end", with([](Bytes& b) {
         // Two past the 3000 samples. An end of 3001 would be clamped, as the decoding test shows,
         // so this is the nearest end that must be refused.
         put_be32(b, 4, 100);
         put_be32(b, 8, 3002);
       })},
      {"a loop that ends before it starts", with([](Bytes& b) {
         // Both points lie inside the sound, so only their order can cause the refusal.
         put_be32(b, 4, 200);
         put_be32(b, 8, 100);
       })},
  };
  // Cut inside its counts, though the bytes after the cut are the resource's own: nothing
  // past the length given is read.
  {
    HsndSound h;
    EXPECT_FALSE(decode_hsnd(good.data(), at.counts + 3, &h));
    // Here the counts are whole but only two bytes of code remain for 3000 samples. Reading on
    // would find the real bits and succeed, so a false result shows the length is obeyed.
    EXPECT_FALSE(decode_hsnd(good.data(), at.code + 2, &h));
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HsndSound h;
    EXPECT_FALSE(decode_hsnd(c.resource.data(), c.resource.size(), &h));
    ToolResult r;
    EXPECT_TRUE(converted_files("LEVEL.RSC", hsnd_fork(c.resource), {"-C"}, &r).empty());
    // Every kind of damage gives the same message, with the resource's id, on the line that lists
    // its name.
    EXPECT_EQ(std::string(kBanner) +
                  "\nFile: LEVEL.RSC      Boom                     Damaged HSND resource 128.\n",
              r.out);
  }
}

}  // namespace
