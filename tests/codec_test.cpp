#include "codec.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "corpus.h"
#include "fork_builder.h"
#include "run_tool.h"
#include "wrappers.h"

namespace {

// Two IMA packets of one channel: the first takes the predictor to 52 at index 0; the second
// carries the header `word` and then nibbles 1, 0, 0...
Bytes two_ima_packets(uint16_t word) {
  Bytes b = {0x00, 0x00, 0x44, 0x44};
  b.resize(34, 0);
  b.push_back(static_cast<uint8_t>(word >> 8));
  b.push_back(static_cast<uint8_t>(word));
  b.push_back(0x01);
  b.resize(68, 0);
  return b;
}

int16_t sample16(const Bytes& b, size_t k) {
  return static_cast<int16_t>(b.at(2 * k) | b.at(2 * k + 1) << 8);
}

// Worked by hand from the IMA step rules.
TEST(Decoders, ImaPackets) {
  Bytes order = {0x00, 0x00, 0x21};  // nibbles are taken low first: 1, then 2
  order.resize(34, 0);
  Bytes out = decoded_whole(Codec::kIma4, 1, order);
  ASSERT_EQ(128u, out.size());
  EXPECT_EQ(1, sample16(out, 0));  // step 7: 7/8 + 7/4
  EXPECT_EQ(4, sample16(out, 1));  // + 7/8 + 7/2
  EXPECT_EQ(4, sample16(out, 63));

  Bytes clamped = {0x00, 0x7F};  // index 127 is taken as 88
  clamped.resize(34, 0);
  out = decoded_whole(Codec::kIma4, 1, clamped);
  EXPECT_EQ(4095, sample16(out, 0));  // step 32767 / 8
  EXPECT_EQ(7819, sample16(out, 1));  // then step 29794 / 8

  const struct {
    const char* name;
    uint16_t word;
    int16_t want;
  } next[] = {
      {"same index, predictor within 0x7F: kept", 0x0000, 53},
      {"same index, predictor 0x80 off: kept", 0x0080, 53},
      {"predictor more than 0x7F off: reset", 0x0100, 257},
      {"other index: reset", 0x0001, 3},
  };
  for (const auto& c : next) {
    SCOPED_TRACE(c.name);
    out = decoded_whole(Codec::kIma4, 1, two_ima_packets(c.word));
    EXPECT_EQ(52, sample16(out, 63));
    EXPECT_EQ(c.want, sample16(out, 64));
  }

  Bytes stereo = {0x00, 0x00, 0x21};  // left, then right from predictor 4096
  stereo.resize(34, 0);
  stereo.insert(stereo.end(), {0x10, 0x00, 0x12});
  stereo.resize(68, 0);
  out = decoded_whole(Codec::kIma4, 2, stereo);
  ASSERT_EQ(256u, out.size());
  const int16_t want[] = {1, 4099, 4, 4100, 4, 4100};
  for (size_t k = 0; k < 6; ++k) EXPECT_EQ(want[k], sample16(out, k)) << k;
}

// One IMA packet: the header word, then the nibbles in the order they are decoded (each
// byte holds two, low first); the rest zero.
Bytes ima_packet_of(uint16_t word, const std::vector<uint8_t>& nibbles) {
  Bytes b = {static_cast<uint8_t>(word >> 8), static_cast<uint8_t>(word)};
  b.resize(34, 0);
  for (size_t k = 0; k < nibbles.size(); ++k)
    b[2 + k / 2] |= static_cast<uint8_t>(k % 2 == 0 ? nibbles[k] : nibbles[k] << 4);
  return b;
}

// The bounds of the IMA rules, each worked by hand: the step index clamps at 0 and 88 (89
// in a header too), the predictor at both ends of 16 bits, and a packet keeps the running
// predictor when its own is at most 127 away (and its index the same), else starts afresh.
TEST(Decoders, ImaBounds) {
  const std::vector<uint8_t> to_127(31, 3);  // 31 nibbles of 3 add 4 each, then one of 2: 127
  std::vector<uint8_t> up_127 = to_127;
  up_127.push_back(2);
  const struct {
    const char* name;
    Bytes first;   // the packet that sets the running state (empty: none)
    Bytes second;  // the packet whose first samples are looked at
    int16_t left;  // the running predictor the first packet leaves
    int16_t want0, want1;
  } cases[] = {
      {"step index 89 in a header is 88", {}, ima_packet_of(0x0059, {0, 0}), 0, 4095, 7819},
      {"index clamps at 0", {}, ima_packet_of(0x0000, {1, 4}), 0, 1, 8},
      {"index clamps at 88, predictor at 32767",
       {},
       ima_packet_of(0x7F58, {7, 8}),
       0,
       32767,
       28672},
      {"predictor clamps at -32768", {}, ima_packet_of(0x8058, {15, 0}), 0, -32768, -28673},
      {"drift +127 keeps the predictor", ima_packet_of(0x0000, {1}), ima_packet_of(0x0080, {}), 1,
       1, 1},
      {"drift +128 resets it", ima_packet_of(0x0000, {}), ima_packet_of(0x0080, {}), 0, 128, 128},
      {"drift -127 keeps it", ima_packet_of(0x0000, up_127), ima_packet_of(0x0000, {}), 127, 127,
       127},
      {"drift -128 resets it", ima_packet_of(0x0000, std::vector<uint8_t>(32, 3)),
       ima_packet_of(0x0000, {}), 128, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes in = c.first;
    in.insert(in.end(), c.second.begin(), c.second.end());
    const Bytes out = decoded_whole(Codec::kIma4, 1, in);
    const size_t at = c.first.empty() ? 0 : 64;
    if (!c.first.empty()) {
      EXPECT_EQ(c.left, sample16(out, 63));
    }
    EXPECT_EQ(c.want0, sample16(out, at));
    EXPECT_EQ(c.want1, sample16(out, at + 1));
  }
}

// Decoded once by ffmpeg 5.1 from the same bytes in AIFF-C files (the codes 0-255 in order;
// noise(24, 3) and noise(12, 4) as stereo MAC3 and MAC6), with
//   ffmpeg -i IN.aifc -f s16le -acodec pcm_s16le OUT.raw    (G.711)
//   ffmpeg -i IN.aifc -f u8 -acodec pcm_u8 OUT.raw          (MACE)
const int16_t kUlawByFfmpeg[256] = {
    -32124, -31100, -30076, -29052, -28028, -27004, -25980, -24956, -23932, -22908, -21884, -20860,
    -19836, -18812, -17788, -16764, -15996, -15484, -14972, -14460, -13948, -13436, -12924, -12412,
    -11900, -11388, -10876, -10364, -9852,  -9340,  -8828,  -8316,  -7932,  -7676,  -7420,  -7164,
    -6908,  -6652,  -6396,  -6140,  -5884,  -5628,  -5372,  -5116,  -4860,  -4604,  -4348,  -4092,
    -3900,  -3772,  -3644,  -3516,  -3388,  -3260,  -3132,  -3004,  -2876,  -2748,  -2620,  -2492,
    -2364,  -2236,  -2108,  -1980,  -1884,  -1820,  -1756,  -1692,  -1628,  -1564,  -1500,  -1436,
    -1372,  -1308,  -1244,  -1180,  -1116,  -1052,  -988,   -924,   -876,   -844,   -812,   -780,
    -748,   -716,   -684,   -652,   -620,   -588,   -556,   -524,   -492,   -460,   -428,   -396,
    -372,   -356,   -340,   -324,   -308,   -292,   -276,   -260,   -244,   -228,   -212,   -196,
    -180,   -164,   -148,   -132,   -120,   -112,   -104,   -96,    -88,    -80,    -72,    -64,
    -56,    -48,    -40,    -32,    -24,    -16,    -8,     0,      32124,  31100,  30076,  29052,
    28028,  27004,  25980,  24956,  23932,  22908,  21884,  20860,  19836,  18812,  17788,  16764,
    15996,  15484,  14972,  14460,  13948,  13436,  12924,  12412,  11900,  11388,  10876,  10364,
    9852,   9340,   8828,   8316,   7932,   7676,   7420,   7164,   6908,   6652,   6396,   6140,
    5884,   5628,   5372,   5116,   4860,   4604,   4348,   4092,   3900,   3772,   3644,   3516,
    3388,   3260,   3132,   3004,   2876,   2748,   2620,   2492,   2364,   2236,   2108,   1980,
    1884,   1820,   1756,   1692,   1628,   1564,   1500,   1436,   1372,   1308,   1244,   1180,
    1116,   1052,   988,    924,    876,    844,    812,    780,    748,    716,    684,    652,
    620,    588,    556,    524,    492,    460,    428,    396,    372,    356,    340,    324,
    308,    292,    276,    260,    244,    228,    212,    196,    180,    164,    148,    132,
    120,    112,    104,    96,     88,     80,     72,     64,     56,     48,     40,     32,
    24,     16,     8,      0,
};

const int16_t kAlawByFfmpeg[256] = {
    -5504,  -5248,  -6016,  -5760,  -4480,  -4224,  -4992,  -4736,  -7552,  -7296,  -8064,  -7808,
    -6528,  -6272,  -7040,  -6784,  -2752,  -2624,  -3008,  -2880,  -2240,  -2112,  -2496,  -2368,
    -3776,  -3648,  -4032,  -3904,  -3264,  -3136,  -3520,  -3392,  -22016, -20992, -24064, -23040,
    -17920, -16896, -19968, -18944, -30208, -29184, -32256, -31232, -26112, -25088, -28160, -27136,
    -11008, -10496, -12032, -11520, -8960,  -8448,  -9984,  -9472,  -15104, -14592, -16128, -15616,
    -13056, -12544, -14080, -13568, -344,   -328,   -376,   -360,   -280,   -264,   -312,   -296,
    -472,   -456,   -504,   -488,   -408,   -392,   -440,   -424,   -88,    -72,    -120,   -104,
    -24,    -8,     -56,    -40,    -216,   -200,   -248,   -232,   -152,   -136,   -184,   -168,
    -1376,  -1312,  -1504,  -1440,  -1120,  -1056,  -1248,  -1184,  -1888,  -1824,  -2016,  -1952,
    -1632,  -1568,  -1760,  -1696,  -688,   -656,   -752,   -720,   -560,   -528,   -624,   -592,
    -944,   -912,   -1008,  -976,   -816,   -784,   -880,   -848,   5504,   5248,   6016,   5760,
    4480,   4224,   4992,   4736,   7552,   7296,   8064,   7808,   6528,   6272,   7040,   6784,
    2752,   2624,   3008,   2880,   2240,   2112,   2496,   2368,   3776,   3648,   4032,   3904,
    3264,   3136,   3520,   3392,   22016,  20992,  24064,  23040,  17920,  16896,  19968,  18944,
    30208,  29184,  32256,  31232,  26112,  25088,  28160,  27136,  11008,  10496,  12032,  11520,
    8960,   8448,   9984,   9472,   15104,  14592,  16128,  15616,  13056,  12544,  14080,  13568,
    344,    328,    376,    360,    280,    264,    312,    296,    472,    456,    504,    488,
    408,    392,    440,    424,    88,     72,     120,    104,    24,     8,      56,     40,
    216,    200,    248,    232,    152,    136,    184,    168,    1376,   1312,   1504,   1440,
    1120,   1056,   1248,   1184,   1888,   1824,   2016,   1952,   1632,   1568,   1760,   1696,
    688,    656,    752,    720,    560,    528,    624,    592,    944,    912,    1008,   976,
    816,    784,    880,    848,
};

const uint8_t kMace3StereoByFfmpeg[72] = {
    0x7f, 0x7f, 0x7f, 0x7f, 0x7e, 0x7e, 0x80, 0x7e, 0x7e, 0x7f, 0x7d, 0x80, 0x7f, 0x82, 0x80,
    0x82, 0x7d, 0x84, 0x79, 0x84, 0x78, 0x83, 0x81, 0x81, 0x89, 0x81, 0x84, 0x7f, 0x7b, 0x80,
    0x7a, 0x82, 0x78, 0x85, 0x78, 0x88, 0x75, 0x82, 0x7d, 0x7c, 0x8c, 0x70, 0x8d, 0x6f, 0x8f,
    0x7e, 0x87, 0x87, 0x88, 0x6e, 0x91, 0x78, 0x82, 0x7d, 0x99, 0x60, 0x8e, 0x42, 0x80, 0x61,
    0x75, 0x5e, 0x8a, 0x58, 0x62, 0x43, 0x8f, 0x5b, 0x9b, 0x7b, 0x82, 0x90,
};

const uint8_t kMace6StereoByFfmpeg[72] = {
    0x80, 0x80, 0x80, 0x80, 0x80, 0x7f, 0x80, 0x7f, 0x80, 0x7f, 0x7f, 0x7f, 0x7f, 0x7f, 0x7e,
    0x7f, 0x7d, 0x7f, 0x7d, 0x7f, 0x7d, 0x7f, 0x7e, 0x7f, 0x7f, 0x7f, 0x7f, 0x7f, 0x80, 0x7f,
    0x80, 0x7f, 0x80, 0x7f, 0x80, 0x7f, 0x80, 0x7f, 0x7f, 0x80, 0x7f, 0x80, 0x80, 0x7f, 0x80,
    0x7e, 0x7f, 0x7e, 0x7f, 0x7e, 0x7e, 0x7f, 0x7d, 0x81, 0x7e, 0x82, 0x7f, 0x82, 0x7f, 0x81,
    0x7f, 0x81, 0x80, 0x82, 0x80, 0x81, 0x7f, 0x80, 0x7e, 0x7c, 0x7e, 0x76,
};

TEST(Decoders, G711EveryCode) {
  for (int code = 0; code < 256; ++code) {
    SCOPED_TRACE(code);
    EXPECT_EQ(kUlawByFfmpeg[code], ulaw_to_linear(static_cast<uint8_t>(code)));
    EXPECT_EQ(kAlawByFfmpeg[code], alaw_to_linear(static_cast<uint8_t>(code)));
  }
  EXPECT_EQ(-32124, ulaw_to_linear(0x00));
  EXPECT_EQ(32124, ulaw_to_linear(0x80));
  EXPECT_EQ(0, ulaw_to_linear(0xFF));
  EXPECT_EQ(32256, alaw_to_linear(0xAA));
  EXPECT_EQ(-32256, alaw_to_linear(0x2A));
  // Stored as one byte per sample, written as 16-bit little-endian.
  EXPECT_TRUE(same_bytes({0x84, 0x82, 0x7C, 0x7D}, decoded_whole(Codec::kUlaw, 2, {0x00, 0x80})));
}

TEST(Decoders, MaceStereoAsFfmpegDecodedIt) {
  EXPECT_TRUE(same_bytes(Bytes(kMace3StereoByFfmpeg, kMace3StereoByFfmpeg + 72),
                         decoded_whole(Codec::kMace3, 2, noise(24, 3))));
  EXPECT_TRUE(same_bytes(Bytes(kMace6StereoByFfmpeg, kMace6StereoByFfmpeg + 72),
                         decoded_whole(Codec::kMace6, 2, noise(12, 4))));
}

TEST(Decoders, PcmVariants) {
  const Bytes in = {0x00, 0x80, 0xFF, 0x7F};
  EXPECT_TRUE(same_bytes(in, decoded_whole(Codec::kUnsigned8, 1, in)));
  EXPECT_TRUE(same_bytes({0x80, 0x00, 0x7F, 0xFF}, decoded_whole(Codec::kSigned8, 2, in)));
  EXPECT_TRUE(same_bytes({0x80, 0x00, 0x7F, 0xFF}, decoded_whole(Codec::kBigEndian16, 1, in)));
  EXPECT_TRUE(same_bytes(in, decoded_whole(Codec::kLittleEndian16, 2, in)));
}

bool have_ffmpeg() { return system("ffmpeg -version >/dev/null 2>&1") == 0; }

// What ffmpeg makes of the same bytes in an AIFF-C file, as raw 8-bit unsigned or 16-bit
// little-endian samples.
Bytes ffmpeg_decoded(const Bytes& aifc, bool eight_bit) {
  ScopedTempDir dir;
  EXPECT_TRUE(write_file("in.aifc", aifc));
  ToolResult r =
      run_tool("ffmpeg", {"-v", "error", "-i", "in.aifc", "-f", eight_bit ? "u8" : "s16le",
                          "-acodec", eight_bit ? "pcm_u8" : "pcm_s16le", "out.raw"});
  EXPECT_EQ(0, r.status) << r.err;
  Bytes out;
  read_file("out.raw", &out);
  return out;
}

struct LiveCase {
  const char* name;
  Codec codec;
  const char* compression;
  unsigned channels;
  size_t frames;
  uint64_t ffmpeg_digest;  // of ffmpeg 5.1's decoding of the case's data, made once
};

const LiveCase kLiveCases[] = {
    {"MACE 3:1 mono", Codec::kMace3, "MAC3", 1, 3000, 0x3d4856babe66279c},
    {"MACE 3:1 stereo", Codec::kMace3, "MAC3", 2, 3000, 0xa652a57370757b60},
    {"MACE 6:1 mono", Codec::kMace6, "MAC6", 1, 3000, 0xb5ad6a3216bb36c1},
    {"MACE 6:1 stereo", Codec::kMace6, "MAC6", 2, 3000, 0x8e6930273d1e766e},
    {"IMA 4:1 mono", Codec::kIma4, "ima4", 1, 300, 0xaf59eadad3dd854e},
    {"IMA 4:1 stereo", Codec::kIma4, "ima4", 2, 300, 0xe1c9dfead219d05f},
    {"u-law stereo", Codec::kUlaw, "ulaw", 2, 3000, 0x01ffebb348bcdc80},
    {"A-law mono", Codec::kAlaw, "alaw", 1, 3000, 0x5b61b86aec649279},
};

// The data of a live case: noise, with IMA packets kept to step indexes 0-88 (ffmpeg drops a
// packet whose index is above 88, where we clamp it).
Bytes live_data(const LiveCase& c) {
  Bytes data = noise(c.frames * c.channels * codec_shape(c.codec).packet_bytes, 7);
  if (c.codec == Codec::kIma4)
    for (size_t at = 0; at < data.size(); at += 34)
      data[at + 1] = static_cast<uint8_t>((data[at + 1] & 0x80) | (data[at + 1] & 0x7F) % 89);
  return data;
}

std::string hex_digest(const Bytes& b) {
  char text[20];
  snprintf(text, sizeof text, "0x%016llx",
           static_cast<unsigned long long>(fnv1a(b.data(), b.size())));
  return text;
}

// The same comparison as below without ffmpeg: our decoding of each case has the digest of
// ffmpeg's (the clips, the table steps and the state carried between packets all show).
TEST(Decoders, AsFfmpegDecodedThem) {
  for (const LiveCase& c : kLiveCases) {
    SCOPED_TRACE(c.name);
    char want[20];
    snprintf(want, sizeof want, "0x%016llx", static_cast<unsigned long long>(c.ffmpeg_digest));
    EXPECT_EQ(want, hex_digest(decoded_whole(c.codec, c.channels, live_data(c))));
  }
}

TEST(Decoders, AgreeWithFfmpeg) {
  if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  for (const LiveCase& c : kLiveCases) {
    SCOPED_TRACE(c.name);
    const CodecShape shape = codec_shape(c.codec);
    const Bytes data = live_data(c);
    const Bytes ours = decoded_whole(c.codec, c.channels, data);
    const Bytes theirs =
        ffmpeg_decoded(wrap_aifc(data, c.compression, static_cast<uint16_t>(c.channels),
                                 static_cast<uint32_t>(c.frames), 22050),
                       shape.wav_bits == 8);
    EXPECT_TRUE(same_bytes(theirs, ours));
    EXPECT_EQ(hex_digest(theirs), hex_digest(ours));
  }
}

}  // namespace
