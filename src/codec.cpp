/*
 * Turns packets of stored sound into interleaved WAV samples of 8 or 16 bits. The decoding entry
 * point looks up the codec's shape and takes one of two paths: formats of one sample a packet are
 * converted sample by sample with no memory, while MACE and IMA packets go channel by channel
 * through helpers that build each sample on the ones before. That memory is the caller's
 * DecodeState, updated in place, so a sound may be cut anywhere between packet frames, but its
 * pieces must be decoded in order with the same state. The caller sizes both buffers from the
 * codec's shape.
 */
#include "codec.h"

#include "common.h"

namespace {

// The MACE tables are the published constants of the MACE 3:1 and 6:1 decoder as
// reverse-engineered for FFmpeg (libavcodec/mace.c). Fields 0 and 2 of a byte use kMaceTab1
// with the rows of kMaceTab2, field 1 uses kMaceTab3 with the rows of kMaceTab4.
// clang-format off
const int16_t kMaceTab1[8] = {-13, 8, 76, 222, 222, 76, 8, -13};
// A field value and its mirror (0 and 3, 1 and 2) share an adjustment, since they differ only in
// sign: the small steps lower the index, the large ones raise it. kMaceTab1 is built the same way.
const int16_t kMaceTab3[4] = {-18, 140, 140, -18};

// A row holds only the magnitudes of the non-negative values, smallest first; mace_field derives
// the negative half by mirroring. Later rows hold larger steps, up to 32767, the most a sample can
// be.
const int16_t kMaceTab2[128][4] = {
    {37, 116, 206, 330}, {39, 121, 216, 346},
    {41, 127, 225, 361}, {42, 132, 235, 377},
    {44, 137, 245, 392}, {46, 144, 256, 410},
    {48, 150, 267, 428}, {51, 157, 280, 449},
    {53, 165, 293, 470}, {55, 172, 306, 490},
    {58, 179, 319, 511}, {60, 187, 333, 534},
    {63, 195, 348, 557}, {66, 205, 364, 583},
    {69, 214, 380, 609}, {72, 223, 396, 635},
    {75, 233, 414, 663}, {79, 244, 433, 694},
    {82, 254, 453, 725}, {86, 265, 472, 756},
    {90, 278, 495, 792}, {94, 290, 516, 826},
    {98, 303, 538, 862}, {102, 316, 562, 901},
    {107, 331, 588, 942}, {112, 345, 614, 983},
    {117, 361, 641, 1027}, {122, 377, 670, 1074},
    {127, 394, 701, 1123}, {133, 411, 732, 1172},
    {139, 430, 764, 1224}, {145, 449, 799, 1280},
    {152, 469, 835, 1337}, {159, 490, 872, 1397},
    {166, 512, 911, 1459}, {173, 535, 951, 1523},
    {181, 558, 993, 1590}, {189, 584, 1038, 1663},
    {197, 610, 1085, 1738}, {206, 637, 1133, 1815},
    {215, 665, 1183, 1895}, {225, 695, 1237, 1980},
    {235, 726, 1291, 2068}, {246, 759, 1349, 2161},
    {257, 792, 1409, 2257}, {268, 828, 1472, 2357},
    {280, 865, 1538, 2463}, {293, 903, 1606, 2572},
    {306, 944, 1678, 2688}, {319, 986, 1753, 2807},
    {334, 1030, 1832, 2933}, {349, 1076, 1914, 3065},
    {364, 1124, 1999, 3202}, {380, 1174, 2088, 3344},
    {398, 1227, 2182, 3494}, {415, 1281, 2278, 3649},
    {434, 1339, 2380, 3811}, {453, 1398, 2486, 3982},
    {473, 1461, 2598, 4160}, {495, 1526, 2714, 4346},
    {517, 1594, 2835, 4540}, {540, 1665, 2961, 4741},
    {564, 1740, 3093, 4953}, {589, 1818, 3232, 5175},
    {615, 1898, 3375, 5405}, {643, 1984, 3527, 5647},
    {671, 2072, 3683, 5898}, {701, 2164, 3848, 6161},
    {733, 2261, 4020, 6438}, {766, 2362, 4199, 6724},
    {800, 2467, 4386, 7024}, {836, 2578, 4583, 7339},
    {873, 2692, 4786, 7664}, {912, 2813, 5001, 8008},
    {952, 2938, 5223, 8364}, {995, 3070, 5457, 8739},
    {1039, 3207, 5701, 9129}, {1086, 3350, 5956, 9537},
    {1134, 3499, 6220, 9960}, {1185, 3655, 6497, 10404},
    {1238, 3818, 6788, 10869}, {1293, 3989, 7091, 11355},
    {1351, 4166, 7407, 11861}, {1411, 4352, 7738, 12390},
    {1474, 4547, 8084, 12946}, {1540, 4750, 8444, 13522},
    {1609, 4962, 8821, 14126}, {1680, 5183, 9215, 14756},
    {1756, 5415, 9626, 15415}, {1834, 5657, 10057, 16104},
    {1916, 5909, 10505, 16822}, {2001, 6173, 10975, 17574},
    {2091, 6448, 11463, 18356}, {2184, 6736, 11974, 19175},
    {2282, 7037, 12510, 20032}, {2383, 7351, 13068, 20926},
    {2490, 7679, 13652, 21861}, {2601, 8021, 14260, 22834},
    {2717, 8380, 14897, 23854}, {2838, 8753, 15561, 24918},
    {2965, 9144, 16256, 26031}, {3097, 9553, 16982, 27193},
    {3236, 9979, 17740, 28407}, {3380, 10424, 18532, 29675},
    {3531, 10890, 19359, 31000}, {3688, 11375, 20222, 32382},
    {3853, 11883, 21125, 32767}, {4025, 12414, 22069, 32767},
    {4205, 12967, 23053, 32767}, {4392, 13546, 24082, 32767},
    {4589, 14151, 25157, 32767}, {4793, 14783, 26280, 32767},
    {5007, 15442, 27452, 32767}, {5231, 16132, 28678, 32767},
    {5464, 16851, 29957, 32767}, {5708, 17603, 31294, 32767},
    {5963, 18389, 32691, 32767}, {6229, 19210, 32767, 32767},
    {6507, 20067, 32767, 32767}, {6797, 20963, 32767, 32767},
    {7101, 21899, 32767, 32767}, {7418, 22876, 32767, 32767},
    {7749, 23897, 32767, 32767}, {8095, 24964, 32767, 32767},
    {8456, 26078, 32767, 32767}, {8833, 27242, 32767, 32767},
    {9228, 28457, 32767, 32767}, {9639, 29727, 32767, 32767},
};

// Two magnitudes a row, because the middle field has 2 bits where the outer ones have 3.
const int16_t kMaceTab4[128][2] = {
    {64, 216}, {67, 226}, {70, 236}, {74, 246},
    {77, 257}, {80, 268}, {84, 280}, {88, 294},
    {92, 307}, {96, 321}, {100, 334}, {104, 350},
    {109, 365}, {114, 382}, {119, 399}, {124, 416},
    {130, 434}, {136, 454}, {142, 475}, {148, 495},
    {155, 519}, {162, 541}, {169, 564}, {176, 590},
    {185, 617}, {193, 644}, {201, 673}, {210, 703},
    {220, 735}, {230, 767}, {240, 801}, {251, 838},
    {262, 876}, {274, 914}, {286, 955}, {299, 997},
    {312, 1041}, {326, 1089}, {341, 1138}, {356, 1188},
    {372, 1241}, {388, 1297}, {406, 1354}, {424, 1415},
    {443, 1478}, {462, 1544}, {483, 1613}, {505, 1684},
    {527, 1760}, {551, 1838}, {576, 1921}, {601, 2007},
    {628, 2097}, {656, 2190}, {686, 2288}, {716, 2389},
    {748, 2496}, {781, 2607}, {816, 2724}, {853, 2846},
    {891, 2973}, {930, 3104}, {972, 3243}, {1016, 3389},
    {1061, 3539}, {1108, 3698}, {1158, 3862}, {1209, 4035},
    {1264, 4216}, {1320, 4403}, {1379, 4599}, {1441, 4806},
    {1505, 5019}, {1572, 5244}, {1642, 5477}, {1715, 5722},
    {1792, 5978}, {1872, 6245}, {1955, 6522}, {2043, 6813},
    {2134, 7118}, {2229, 7436}, {2329, 7767}, {2432, 8114},
    {2541, 8477}, {2655, 8854}, {2773, 9250}, {2897, 9663},
    {3026, 10094}, {3162, 10546}, {3303, 11016}, {3450, 11508},
    {3604, 12020}, {3765, 12556}, {3933, 13118}, {4108, 13703},
    {4292, 14315}, {4483, 14953}, {4683, 15621}, {4892, 16318},
    {5111, 17046}, {5339, 17807}, {5577, 18602}, {5826, 19433},
    {6086, 20300}, {6358, 21205}, {6642, 22152}, {6938, 23141},
    {7248, 24173}, {7571, 25252}, {7909, 26380}, {8262, 27557},
    {8631, 28786}, {9016, 30072}, {9419, 31413}, {9839, 32767},
    {10278, 32767}, {10737, 32767}, {11216, 32767}, {11717, 32767},
    {12240, 32767}, {12786, 32767}, {13356, 32767}, {13953, 32767},
    {14576, 32767}, {15226, 32767}, {15906, 32767}, {16615, 32767},
};

// The IMA ADPCM step sizes and index adjustments, as the IMA Digital Audio Focus and
// Technical Working Groups' recommended practice (1992) lists them.
const int16_t kImaStep[89] = {
    7,     8,     9,     10,    11,    12,    13,    14,    16,    17,    19,    21,    23,
    25,    28,    31,    34,    37,    41,    45,    50,    55,    60,    66,    73,    80,
    88,    97,    107,   118,   130,   143,   157,   173,   190,   209,   230,   253,   279,
    307,   337,   371,   408,   449,   494,   544,   598,   658,   724,   796,   876,   963,
    1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,  2272,  2499,  2749,  3024,  3327,
    3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845,  8630,  9493,  10442, 11487,
    12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};
// The upper eight entries repeat the lower ones because bit 3 of a nibble is the sign, which has
// no say in the step size. Magnitudes 0 to 3 shrink the step slowly, 4 to 7 grow it fast.
const int8_t kImaIndex[16] = {-1, -1, -1, -1, 2, 4, 6, 8, -1, -1, -1, -1, 2, 4, 6, 8};
// clang-format on

// MACE clips to 32767 above and, asymmetrically, to -32767 below.
int32_t mace_clip(int32_t v) { return v > 32767 ? 32767 : v < -32768 ? -32767 : v; }

// The WAV byte of a MACE sample: its high byte, offset to unsigned.
uint8_t mace_byte(int32_t sample) {
  // Going through uint16_t makes the shift take the high byte of the two's complement form: 0
  // gives 0x80 (silence), -256 gives 0x7F and 32767 gives 0xFF.
  return static_cast<uint8_t>(static_cast<uint8_t>(static_cast<uint16_t>(sample) >> 8) ^ 0x80);
}

// Reads one field value `v` through the table pair of its position, and moves the index.
int32_t mace_field(ChannelState& s, unsigned v, bool middle) {
  // The low 4 bits of the index are a fraction of a row, so small adjustments add up before the
  // row changes. The mask keeps the row within 0 to 127 even when the index has grown past 2047.
  const int row = (s.index & 0x7F0) >> 4;
  const unsigned stride = middle ? 2 : 4;
  const int16_t* b = middle ? kMaceTab4[row] : kMaceTab2[row];
  // The upper half of the field values mirrors the lower half, less one. In row 0 an outer field
  // of 2 gives 206, and 5 reads b[8 - 5 - 1] = b[2] and gives -207.
  const int32_t value = v < stride ? b[v] : -1 - b[2 * stride - v - 1];
  // The new index applies from the next field on; this one's value was read with the old row.
  // Taking off 1/32 of the index pulls it back towards 0 and, from a zeroed state, holds it to
  // 7104 at most, so it fits its 16 bits.
  const int32_t index = s.index + (middle ? kMaceTab3[v] : kMaceTab1[v]) - (s.index >> 5);
  s.index = static_cast<int16_t>(index < 0 ? 0 : index);  // stored in 16 bits
  return value;
}

// One sample of MACE 3:1 from a field.
uint8_t mace3_sample(ChannelState& s, unsigned v, bool middle) {
  // The field holds a difference from the channel's level, not a sample.
  const int32_t current = mace_clip(mace_field(s, v, middle) + s.level);
  // The level keeps about 7/8 of the sample, so the effect of earlier samples fades. From a zeroed
  // state an outer field of 3 gives 330, and the level becomes 330 - 41 = 289.
  s.level = static_cast<int16_t>(current - (current >> 3));
  return mace_byte(current);
}

// Two samples of MACE 6:1 from a field.
void mace6_samples(ChannelState& s, unsigned v, bool middle, uint8_t* first, uint8_t* second) {
  const int32_t value = mace_field(s, v, middle);
  // The sign bit of the XOR is clear when the last output and the new value have the same sign
  // (zero counts as positive). A steady direction raises the factor, so more of the level is
  // carried on; a reversal lowers it.
  if ((s.previous ^ value) >= 0) {
    s.factor = static_cast<int16_t>(s.factor + 506 > 32767 ? 32767 : s.factor + 506);
  } else {
    s.factor = static_cast<int16_t>(s.factor - 314 < -32768 ? -32767 : s.factor - 314);
  }
  int32_t current = mace_clip(value + s.level);
  // The factor is a fraction of 32768. This needs the full-size sample, so it comes before the
  // halving below.
  s.level = static_cast<int16_t>((current * s.factor) >> 15);
  current >>= 1;
  // The two outputs blend the halved samples around the previous one, weighting the older and the
  // newer 3:1 and then 1:3, so output lags the input by a field. From a zeroed state a value of
  // 330 is halved to 165, the spread is -42, and the outputs before the byte cut are 42 and 123.
  const int32_t spread = (s.prev2 - current) >> 2;
  // Both samples are taken modulo 2^16.
  *first = mace_byte(static_cast<int16_t>(s.previous + s.prev2 - spread));
  *second = mace_byte(static_cast<int16_t>(s.previous + current + spread));
  // The older sample must be moved along before the previous one is overwritten.
  s.prev2 = s.previous;
  s.previous = static_cast<int16_t>(current);
}

// Decodes one IMA 4:1 packet of 34 bytes into 64 samples, `stride` bytes apart.
void ima_packet(ChannelState& s, const uint8_t* in, uint8_t* out, size_t stride) {
  // The big-endian header packs the predictor's top 9 bits above a 7-bit step index: 0x1234 means
  // predictor 0x1200 (4608) and index 52.
  const uint16_t word = read_be16(ByteView{in, 2}, 0);
  const int32_t predictor = static_cast<int16_t>(word & 0xFF80);
  int32_t index = word & 0x7F;
  // Seven bits can hold up to 127, but the step table ends at 88.
  if (index > 88) index = 88;
  // A packet that continues the running state within the precision of its header keeps it.
  const int32_t drift = predictor - s.predictor;
  // The header lacks the predictor's low 7 bits, so reloading it each time would throw away
  // precision and could click at packet borders. With equal indexes, a running 4700 against a
  // header of 4608 drifts by -92 and stays 4700.
  if (index != s.step_index || drift > 0x7F || drift < -0x7F) {
    s.predictor = predictor;
    s.step_index = index;
  }
  for (size_t k = 0; k < 64; ++k) {
    const uint8_t byte = in[2 + k / 2];
    // The low nibble of each byte is the earlier sample.
    const unsigned nibble = k % 2 == 0 ? byte & 0x0F : byte >> 4;
    const int32_t step = kImaStep[s.step_index];
    // Each part of the step is shifted down separately, and the lost fractions are part of the
    // format: with step 7, nibble 7 gives 0 + 7 + 3 + 1 = 11, where a single multiplication, 7 *
    // 15 / 8, would give 13.
    int32_t diff = step >> 3;
    if (nibble & 4) diff += step;
    if (nibble & 2) diff += step >> 1;
    if (nibble & 1) diff += step >> 2;
    int32_t p = nibble & 8 ? s.predictor - diff : s.predictor + diff;
    // Clamping rather than wrapping keeps a loud passage from jumping to the opposite sign, and
    // the clamped value is what the next sample builds on.
    s.predictor = p > 32767 ? 32767 : p < -32768 ? -32768 : p;
    const int32_t next = s.step_index + kImaIndex[nibble];
    // Holds the index inside the step table for the next nibble, which may lie in the next packet.
    s.step_index = next < 0 ? 0 : next > 88 ? 88 : next;
    put_le16(out + k * stride, static_cast<uint16_t>(s.predictor));
  }
}

}  // namespace

// The shape of each codec, in the order of the Codec enumeration.
const CodecShape kCodecShapes[] = {
    {1, 1, 8, true, "8-bit"},        // kUnsigned8
    {1, 1, 8, false, "8-bit"},       // kSigned8
    {2, 1, 16, false, "16-bit"},     // kBigEndian16
    {2, 1, 16, true, "16-bit"},      // kLittleEndian16
    {2, 6, 8, false, "MACE 3:1"},    // kMace3
    {1, 6, 8, false, "MACE 6:1"},    // kMace6
    {34, 64, 16, false, "IMA 4:1"},  // kIma4
    {1, 1, 16, false, "u-law"},      // kUlaw
    {1, 1, 16, false, "A-law"},      // kAlaw
};
// The enumerator's value is the row number, so the two orders must match. This checks only the
// number of rows, and it names the last enumerator, so a codec added after that one must be named
// here instead.
static_assert(sizeof kCodecShapes / sizeof kCodecShapes[0] == static_cast<size_t>(Codec::kAlaw) + 1,
              "one shape for each codec");

CodecShape codec_shape(Codec codec) { return kCodecShapes[static_cast<size_t>(codec)]; }

// The code is stored inverted: sign, 3-bit exponent, 4-bit mantissa. The bias of 0x84 is added
// before the shift and removed after it, so that the segments join up and the smallest code is 0.
// Code 0xFF gives 0; code 0x80 inverts to 0x7F and gives (252 << 7) - 132 = 32124.
int16_t ulaw_to_linear(uint8_t code) {
  const uint8_t b = static_cast<uint8_t>(~code);
  const int32_t exponent = (b >> 4) & 7;
  const int32_t magnitude = ((((b & 15) << 3) + 0x84) << exponent) - 0x84;
  return static_cast<int16_t>(b & 0x80 ? -magnitude : magnitude);
}

// Every other bit of the code is stored flipped, and here a set sign bit means positive, unlike in
// the inverted u-law code. Segment 0 is linear; the others add a leading bit of 0x100 and double
// with each exponent. Adding 8 puts the value mid-step, so there is no zero: 0xD5 gives 8, 0x55
// gives -8 and 0xAA gives 504 << 6 = 32256.
int16_t alaw_to_linear(uint8_t code) {
  const uint8_t b = static_cast<uint8_t>(code ^ 0x55);
  const int32_t exponent = (b >> 4) & 7;
  int32_t magnitude = ((b & 15) << 4) + 8;
  if (exponent > 0) magnitude = (magnitude + 0x100) << (exponent - 1);
  return static_cast<int16_t>(b & 0x80 ? magnitude : -magnitude);
}

size_t decode_frames(Codec codec, DecodeState& state, unsigned channels, const uint8_t* in,
                     size_t frames, uint8_t* out) {
  const CodecShape shape = codec_shape(codec);
  const size_t sample_bytes = shape.wav_bits / 8;
  // Counts the samples of all channels together: a stereo IMA frame holds 128, which take 256
  // bytes.
  const size_t frame_samples = size_t{channels} * shape.samples_per_packet;
  // Formats of one sample per packet are already interleaved as the WAV wants them.
  if (shape.samples_per_packet == 1) {
    const size_t n = frames * channels;
    switch (codec) {
      case Codec::kSigned8:
        for (size_t k = 0; k < n; ++k) out[k] = static_cast<uint8_t>(in[k] ^ 0x80);
        break;
      case Codec::kBigEndian16:
        // The input and output must be separate buffers: in place, the first store would destroy
        // the byte that the second one needs.
        for (size_t k = 0; k < n; ++k) {
          out[2 * k] = in[2 * k + 1];
          out[2 * k + 1] = in[2 * k];
        }
        break;
      case Codec::kUlaw:
        for (size_t k = 0; k < n; ++k)
          put_le16(out + 2 * k, static_cast<uint16_t>(ulaw_to_linear(in[k])));
        break;
      case Codec::kAlaw:
        for (size_t k = 0; k < n; ++k)
          put_le16(out + 2 * k, static_cast<uint16_t>(alaw_to_linear(in[k])));
        break;
      // Only unsigned 8-bit and little-endian 16-bit sound get here, as the packet codecs were
      // kept out by the test above; sample_bytes tells the two apart.
      default:  // copied formats
        for (size_t k = 0; k < n * sample_bytes; ++k) out[k] = in[k];
        break;
    }
    return n * sample_bytes;
  }
  const size_t stride = channels * sample_bytes;  // from one sample of a channel to its next
  for (size_t f = 0; f < frames; ++f) {
    uint8_t* frame_out = out + f * frame_samples * sample_bytes;
    for (unsigned c = 0; c < channels; ++c) {
      // A reference, so that what the helpers change is still there for this channel's next packet
      // and for the next call.
      ChannelState& s = state.channel[c];
      // Packets alternate by channel: in stereo MACE 3:1, the right packet of frame 1 starts at (1
      // * 2 + 1) * 2 = byte 6.
      const uint8_t* packet = in + (f * channels + c) * shape.packet_bytes;
      // Each channel starts one sample after the one before it and then steps by the stride, which
      // interleaves them.
      uint8_t* o = frame_out + c * sample_bytes;
      if (codec == Codec::kIma4) {
        ima_packet(s, packet, o, stride);
      } else if (codec == Codec::kMace3) {
        // Each byte gives three samples, its fields taken from the low bits up: 3, 2 and 3 bits
        // wide. The order matters, since each field moves the state that the next one is read
        // with.
        for (size_t k = 0; k < 2; ++k) {
          const uint8_t b = packet[k];
          o[(3 * k) * stride] = mace3_sample(s, b & 7, false);
          o[(3 * k + 1) * stride] = mace3_sample(s, (b >> 3) & 3, true);
          o[(3 * k + 2) * stride] = mace3_sample(s, b >> 5, false);
        }
      } else {  // MACE 6:1
        // Here the fields are taken from the high bits down, the reverse of MACE 3:1, and each
        // gives two samples.
        const uint8_t b = packet[0];
        mace6_samples(s, b >> 5, false, o, o + stride);
        mace6_samples(s, (b >> 3) & 3, true, o + 2 * stride, o + 3 * stride);
        mace6_samples(s, b & 7, false, o + 4 * stride, o + 5 * stride);
      }
    }
  }
  return frames * frame_samples * sample_bytes;
}
