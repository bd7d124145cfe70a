// Decoders for the sample formats of extended and compressed sound headers, each fed whole
// packet frames and drained into WAV samples, so a sound of any length is decoded in bounded
// pieces.
//
// A packet frame holds one packet of each channel, one after the other (left, then right):
//   format          packet bytes  samples per packet  WAV samples
//   unsigned 8-bit  1             1                   8-bit, copied
//   signed 8-bit    1             1                   8-bit, XOR 0x80
//   16-bit BE       2             1                   16-bit
//   16-bit LE       2             1                   16-bit, copied
//   MACE 3:1        2             6                   8-bit
//   MACE 6:1        1             6                   8-bit
//   IMA 4:1         34            64                  16-bit
//   u-law, A-law    1             1                   16-bit
// WAV samples are interleaved by channel; 8-bit ones are unsigned, 16-bit ones signed
// little-endian.
#ifndef BRISONEL_CODEC_H
#define BRISONEL_CODEC_H

#include <cstddef>
#include <cstdint>

enum class Codec : uint8_t {
  kUnsigned8,
  kSigned8,
  kBigEndian16,
  kLittleEndian16,
  kMace3,
  kMace6,
  kIma4,
  kUlaw,
  kAlaw,
};

// The shape of a codec's packets and of the WAV samples it gives.
struct CodecShape {
  uint32_t packet_bytes;        // input bytes of one channel's packet
  uint32_t samples_per_packet;  // samples each packet decodes to
  uint16_t wav_bits;            // 8 or 16
  bool copied;                  // the input bytes are already the WAV's samples
  const char* label;            // shown in the verbose listing
};

// The shape of `codec`. Never fails.
CodecShape codec_shape(Codec codec);

// What a decoder carries from one packet to the next, for each channel. All zero at the
// start of a sound.
struct ChannelState {
  int16_t index = 0, factor = 0, prev2 = 0, previous = 0, level = 0;  // MACE
  int32_t predictor = 0;                                              // IMA
  int32_t step_index = 0;
};

struct DecodeState {
  ChannelState channel[2];
};

// Decodes `frames` packet frames of `channels` (1 or 2) channels from `in` into `out`, which
// has room for frames * channels * samples_per_packet WAV samples. Returns the bytes written.
size_t decode_frames(Codec codec, DecodeState& state, unsigned channels, const uint8_t* in,
                     size_t frames, uint8_t* out);

// The 16-bit linear value of one G.711 code.
int16_t ulaw_to_linear(uint8_t code);
int16_t alaw_to_linear(uint8_t code);

#endif  // BRISONEL_CODEC_H
