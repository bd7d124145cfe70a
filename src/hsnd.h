// Avara's 'HSND' sounds: 7-bit samples stored as Huffman-coded differences behind a small
// header with loop points and a rate. All fields are big-endian.
//
//   0 4 version (1 or 2) · 4 4 loop start · 8 4 loop end (exclusive; equal: no loop) ·
//   12 4 loop count (signed: 0 once, n > 0 n more times, negative endless) · 16 4 data offset
//   (from the resource's start: at least 20, 24 for version 2) · 20 4 base rate (version 2:
//   16.16, in units of the Mac's 22254.54545 Hz).
//   At the data offset: 0 4 samples D · 4 32 which of the 256 symbols are present (symbol s:
//   bit 31 - s % 32 of word s / 32) · the count of each present symbol, in order, 2 bytes each
//   when D <= 65535, else 4 · the code bits, each byte's top bit first.
// The code is rebuilt from the counts (see hsnd.cpp for the order ties are broken in); each
// decoded symbol is added, modulo 256, to an accumulator that starts at 64, whose low 7 bits
// are the sample.
#ifndef BRISONEL_HSND_H
#define BRISONEL_HSND_H

#include <cstddef>
#include <cstdint>
#include <vector>

// The most samples a resource may hold: twice the largest any real one has.
constexpr uint32_t kMaxHsndSamples = 2 << 20;

struct HsndSound {
  uint32_t version = 0;
  uint32_t loop_start = 0, loop_end = 0;  // loop end clamped to the sound's end
  int32_t loop_count = 0;
  uint32_t data_offset = 0;
  uint32_t base_rate = 0x10000;  // 16.16; 1.0 for version 1
  uint32_t rate = 0;             // in Hz, its integer part
  std::vector<uint8_t> samples;  // 8-bit unsigned: each 7-bit sample doubled (silence 128)
};

// Decodes the `len` bytes of an HSND resource into `out`. False when they are damaged: a
// header or a data offset outside the resource, no symbol present (no code at all), counts that
// don't add up to the samples, more samples than kMaxHsndSamples, code bits that run out, or a loop
// outside the sound (one ending a sample past it is clamped, as real files have).
bool decode_hsnd(const uint8_t* data, size_t len, HsndSound* out);

#endif  // BRISONEL_HSND_H
