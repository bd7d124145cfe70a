// Sounds with extended and compressed headers, end to end: passed over as before without -C,
// decoded with it; -E keeps each sound's own rate.
#include <gtest/gtest.h>

#include "codec.h"
#include "fork_builder.h"
#include "run_tool.h"

namespace {

// Builds on the compressed header with an empty format, then changes only the encoding byte to
// 0xFF, which marks an extended header. Channel count, frame count, sample width and data
// therefore sit where compressed_header put them.
SndHeader extended(uint32_t channels, uint32_t frames, uint16_t bits, const Bytes& data) {
  SndHeader h = compressed_header("", channels, frames, data, bits);
  h.encoding = 0xFF;
  return h;
}

// The sample data is shared by mixed_fork(), which stores it, and decoded_files(), which derives
// the expected WAVs from it, so a change here moves both together. It also moves the offsets
// written out in the listings below.
const Bytes kStd = tone(40, 5);
const Bytes kExt8 = tone(30, 3, 1);       // 30 frames, mono
// Ten frames of two channels at two bytes each make 40 bytes, the span 0x264 to 0x28c in the -C
// listing.
const Bytes kExt16 = noise(4 * 10, 2);    // 10 frames, stereo
// An ima4 packet is 34 bytes per channel, so two packets in stereo take 136 bytes, 0x2cc to 0x354
// in the listing.
const Bytes kIma = noise(2 * 34 * 2, 3);  // 2 packets, stereo
const Bytes kMac3 = noise(2 * 5, 4);      // 5 packets, mono
const Bytes kMac6 = noise(7, 5);          // 7 packets, mono, by compression ID
const Bytes kUlaw = noise(9, 6);
const Bytes kTwos = noise(2 * 2 * 3, 7);  // 3 frames of 16-bit stereo
const Bytes kSowt = noise(2 * 4, 8);      // 4 frames of 16-bit mono
const Bytes kRaw = tone(6, 2, 2);

Bytes mixed_fork() {
  ForkDesc d;
  // The rate is 16.16 fixed point: 11127 in the high half and a fraction in the low half. The
  // listing and the -E file show the whole part, 11127, while a run without -E writes 11025.
  d.resources.push_back({"snd ", 1, true, "Std", simple_snd(kStd, 1, 11127u << 16 | 0x45D1)});
  SndDesc s;
  // Twelve commands go with the twelve headers below in the same order. The first nine can be
  // decoded, so the number in an output name such as Many.4.WAV equals its command's position.
  s.commands = {{0x8051, 0, 0}, {0x8051, 1, 0}, {0x8051, 2, 0},  {0x8051, 3, 0},
                {0x8051, 4, 0}, {0x8051, 5, 0}, {0x8051, 6, 0},  {0x8051, 7, 0},
                {0x8051, 8, 0}, {0x8051, 9, 0}, {0x8051, 10, 0}, {0x8051, 11, 0}};
  // This header has no format code, so the compression ID of 4 is what makes the tool report and
  // decode it as MACE 6:1.
  SndHeader mac6 = compressed_header("", 1, 7, kMac6);
  mac6.compression_id = 4;
  // The data is complete for three channels, 3 * 34 bytes, so the refusal comes from the channel
  // count and not from a short sound.
  SndHeader odd_channels = compressed_header("ima4", 3, 1, noise(3 * 34, 9));
  // It claims 1000 packets, 34000 bytes, but carries one packet of 34. The claimed span runs from
  // 0x62f to 0x8aff, past the end of the file, which gives "Impossible data size."
  SndHeader past_end = compressed_header("ima4", 1, 1000, noise(34, 10));
  s.headers = {extended(1, 30, 8, kExt8),
               extended(2, 10, 16, kExt16),
               compressed_header("ima4", 2, 2, kIma),
               compressed_header("MAC3", 1, 5, kMac3),
               mac6,
               compressed_header("ulaw", 1, 9, kUlaw),
               compressed_header("twos", 2, 3, kTwos, 16),
               compressed_header("sowt", 1, 4, kSowt, 16),
               compressed_header("raw ", 1, 6, kRaw, 8),
               compressed_header("QDM2", 1, 1, noise(1, 1)),
               odd_channels,
               past_end};
  d.resources.push_back({"snd ", 2, true, "Many", build_snd(s)});
  return build_fork(d);
}

// The first resource begins at 0x100. A 4-byte length, 20 bytes of format-1 sound and command data
// and a 22-byte standard header come to 46, so samples start at 0x12e, and 40 of them end at
// 0x156.
const char kStdListing[] =
    "\nFile: MIX.RSC        "
    "\n  Resource type: snd ;  Items: 2"
    "\n    1. Name: Std                             Data at offset 00000100"
    "\n      Command: 8051        0000012e - 00000156 at 11127hz";

// The files a run with -C writes, at the snapped rates or (with -E) the sounds' own.
std::map<std::string, Bytes> decoded_files(bool exact) {
  // The headers of "Many" hold a rate whose whole part is 22254, and the nearby standard rate is
  // 22050. kSowt goes into its WAV undecoded because WAV samples are little-endian already; the
  // big-endian sounds pass through decoded_whole.
  const uint32_t rate = exact ? 22254 : 22050;
  return {
      {"MIX.RSC", mixed_fork()},
      {"Std.WAV", wav_file(kStd, exact ? 11127 : 11025)},
      {"Many.WAV", wav_file(kExt8, rate)},
      {"Many.1.WAV", wav_file(decoded_whole(Codec::kBigEndian16, 2, kExt16), rate, 2, 16)},
      {"Many.2.WAV", wav_file(decoded_whole(Codec::kIma4, 2, kIma), rate, 2, 16)},
      {"Many.3.WAV", wav_file(decoded_whole(Codec::kMace3, 1, kMac3), rate)},
      {"Many.4.WAV", wav_file(decoded_whole(Codec::kMace6, 1, kMac6), rate)},
      {"Many.5.WAV", wav_file(decoded_whole(Codec::kUlaw, 1, kUlaw), rate, 1, 16)},
      {"Many.6.WAV", wav_file(decoded_whole(Codec::kBigEndian16, 2, kTwos), rate, 2, 16)},
      {"Many.7.WAV", wav_file(kSowt, rate, 1, 16)},
      {"Many.8.WAV", wav_file(kRaw, rate)},
  };
}

TEST(DecodeEndToEnd, PassedOverWithoutC) {
  ScopedTempDir dir;
  ASSERT_TRUE(write_file("MIX.RSC", mixed_fork()));
  // A standard header's length lies where these headers keep the channel count, so mono sounds
  // appear one byte long and stereo ones two. Their apparent starts are 42 bytes early, 64 - 22:
  // 0x1dc in place of 0x206.
  ToolResult r = run_tool(BRISONEL_EXE, {"-V", "MIX.RSC"});
  // The standard header's fields read where an extended or compressed one keeps others.
  EXPECT_EQ(std::string(kBanner) + kStdListing +
                "\nWriting Std.WAV (or MIX.WAV) at 11025hz.\n"
                "\n    2. Name: Many                            Data at offset 00000156"
                "\n      Command: 8051        000001dc - 000001dd at 22254hz"
                "\n      Command: 8051        0000023a - 0000023c at 22254hz"
                "\n      Command: 8051        000002a2 - 000002a4 at 22254hz"
                "\n      Command: 8051        0000036a - 0000036b at 22254hz"
                "\n      Command: 8051        000003b4 - 000003b5 at 22254hz"
                "\n      Command: 8051        000003fb - 000003fc at 22254hz"
                "\n      Command: 8051        00000444 - 00000446 at 22254hz"
                "\n      Command: 8051        00000490 - 00000491 at 22254hz"
                "\n      Command: 8051        000004d8 - 000004d9 at 22254hz"
                "\n      Command: 8051        0000051e - 0000051f at 22254hz"
                "\n      Command: 8051        0000055f - 00000562 at 22254hz"
                "\n      Command: 8051        00000605 - 00000606 at 22254hz\n",
            r.out);
  EXPECT_EQ(0, r.status);
  // "Many" leaves no file, and passing its sounds over does not raise the exit status above 0.
  EXPECT_TRUE(same_files({{"MIX.RSC", mixed_fork()}, {"Std.WAV", wav_file(kStd, 11025)}},
                         directory_snapshot()));
}

TEST(DecodeEndToEnd, DecodedWithC) {
  ScopedTempDir dir;
  ASSERT_TRUE(write_file("MIX.RSC", mixed_fork()));
  ToolResult r = run_tool(BRISONEL_EXE, {"-C", "-V", "MIX.RSC"});
  // The two unsupported sounds keep the ranges they show without -C, since no codec gives them a
  // real size. Refused sounds are listed with their reason, and the status stays 0.
  EXPECT_EQ(std::string(kBanner) + kStdListing +
                "\nWriting Std.WAV (or MIX.WAV) at 11025hz.\n"
                "\n    2. Name: Many                            Data at offset 00000156"
                "\n      Command: 8051        00000206 - 00000224 at 22254hz (8-bit)"
                "\nWriting Many.WAV (or MIX.WAV) at 22050hz.\n"
                "\n      Command: 8051        00000264 - 0000028c at 22254hz (16-bit, stereo)"
                "\nWriting Many.1.WAV (or MIX.WAV) at 22050hz.\n"
                "\n      Command: 8051        000002cc - 00000354 at 22254hz (IMA 4:1, stereo)"
                "\nWriting Many.2.WAV (or MIX.WAV) at 22050hz.\n"
                "\n      Command: 8051        00000394 - 0000039e at 22254hz (MACE 3:1)"
                "\nWriting Many.3.WAV (or MIX.WAV) at 22050hz.\n"
                "\n      Command: 8051        000003de - 000003e5 at 22254hz (MACE 6:1)"
                "\nWriting Many.4.WAV (or MIX.WAV) at 22050hz.\n"
                "\n      Command: 8051        00000425 - 0000042e at 22254hz (u-law)"
                "\nWriting Many.5.WAV (or MIX.WAV) at 22050hz.\n"
                "\n      Command: 8051        0000046e - 0000047a at 22254hz (16-bit, stereo)"
                "\nWriting Many.6.WAV (or MIX.WAV) at 22050hz.\n"
                "\n      Command: 8051        000004ba - 000004c2 at 22254hz (16-bit)"
                "\nWriting Many.7.WAV (or MIX.WAV) at 22050hz.\n"
                "\n      Command: 8051        00000502 - 00000508 at 22254hz (8-bit)"
                "\nWriting Many.8.WAV (or MIX.WAV) at 22050hz.\n"
                "\n      Command: 8051        0000051e - 0000051f at 22254hz  Unsupported encoding."
                "\n      Command: 8051        0000055f - 00000562 at 22254hz  Unsupported encoding."
                "\n      Command: 8051        0000062f - 00008aff at 22254hz (IMA 4:1)  Impossible "
                "data size.\n",
            r.out);
  EXPECT_EQ(0, r.status);
  EXPECT_TRUE(same_files(decoded_files(false), directory_snapshot()));
}

TEST(DecodeEndToEnd, ExactRatesAndListingOnly) {
  ScopedTempDir dir;
  ASSERT_TRUE(write_file("MIX.RSC", mixed_fork()));
  const std::string quiet =
      "\nFile: MIX.RSC        Std                    Many                     Unsupported "
      "encoding.  Unsupported encoding.  Impossible data size.";
  // The first pass lists without writing and the second writes at exact rates. Had the first pass
  // written anything, the second would have had to number its names, Std.1.WAV for example, and
  // the file comparison would fail.
  ToolResult r = run_tool(BRISONEL_EXE, {"-C", "-N", "MIX.RSC", "-E", "-N-", "MIX.RSC"});
  EXPECT_EQ(kBanner + quiet + quiet + "\n", r.out);
  EXPECT_EQ(0, r.status);
  EXPECT_TRUE(same_files(decoded_files(true), directory_snapshot()));

  // -C- and -E- turn them back off.
  ScopedTempDir again;
  // A fresh directory keeps the WAVs of the run above from affecting the names chosen here.
  ASSERT_TRUE(write_file("MIX.RSC", mixed_fork()));
  r = run_tool(BRISONEL_EXE, {"-C", "-E", "-C-", "-E-", "MIX.RSC"});
  EXPECT_EQ(std::string(kBanner) +
                "\nFile: MIX.RSC        Std                    Many         "
                "          \n",
            r.out);
  EXPECT_TRUE(same_files({{"MIX.RSC", mixed_fork()}, {"Std.WAV", wav_file(kStd, 11025)}},
                         directory_snapshot()));
}

}  // namespace
