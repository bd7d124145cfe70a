// System 7's compressed resources: a resource whose attribute byte has bit 0 set and whose
// data starts with the signature A8 9F 65 72 holds its bytes compressed by one of the
// System's 'dcmp' decompressors. All fields are big-endian.
//
//   0 4 signature · 4 2 header length (18) · 6 1 header version (8 or 9) · 7 1 attributes ·
//   8 4 decompressed length · version 8: 12 1 working-buffer fraction, 13 1 expansion-buffer
//   size, 14 2 dcmp ID (signed; 0 or 1), 16 2 reserved · version 9: 12 2 dcmp ID (2),
//   14 2 unused, 16 1 table words minus one, 17 1 flags (bit 0: a table of its own precedes
//   the data; bit 1: tagged data) · from 18: the compressed stream, to the resource's end.
//
// dcmp 0 is word-oriented and dcmp 1 byte-oriented: each is a stream of codes for literals
// (some remembered, to be referred to later by number), constant words from a fixed table
// and, after code 0xFE, runs and delta sequences, ended by 0xFF. dcmp 2 maps each byte to a
// word of a table, or (tagged) mixes such bytes with literal words under a tag byte's bits.
// The decoders write into a buffer of exactly the declared length and never past it; every
// count and index is checked before it is used.
#ifndef BRISONEL_DCMP_H
#define BRISONEL_DCMP_H

#include <cstddef>
#include <cstdint>
#include <vector>

// The largest decompressed length accepted: more is taken for damage.
constexpr uint32_t kMaxDecompressed = 64u << 20;

// Whether a resource of attribute byte `attributes` whose first `len` bytes are `data` is
// stored compressed: the attribute's bit 0 and the signature both. A resource with the bit
// but not the signature is plain data.
bool is_compressed_resource(uint8_t attributes, const uint8_t* data, size_t len);

enum class Dcmp {
  kDecoded,  // `out` holds the resource's bytes
  kUnknown,  // a header version or decompressor not read here (`dcmp_id` says which, or -1)
  kDamaged,  // the header or the stream is damaged
};

// Decompresses the `len` bytes of a compressed resource (its signature first) into `out`.
// `dcmp_id` gets the decompressor's ID (-1 where the header version isn't known). Prints
// nothing.
Dcmp decompress_resource(const uint8_t* data, size_t len, std::vector<uint8_t>* out, int* dcmp_id);

#endif  // BRISONEL_DCMP_H
