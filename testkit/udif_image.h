// Writes .dmg (UDIF) images around any disk image, for the tests, fuzz seeds and benchmarks:
// its sectors in chunks stored raw, as zeros, compressed with zlib, bzip2 or ADC, with the
// trailer's and every block table's CRC-32. Byte images.
#ifndef BRISONEL_UDIF_IMAGE_H
#define BRISONEL_UDIF_IMAGE_H

#include <functional>
#include <string>
#include <vector>

#include "fork_builder.h"

struct UdifOptions {
  // How each chunk is stored, in turn: "raw", "zlib", "bzip2", "adc", "lzma" (an .xz
  // stream), "lzfse" (a stand-in: its type with data no decoder here reads); a chunk of zeros
  // is stored as a zero-fill chunk whatever its turn.
  std::vector<std::string> kinds = {"zlib"};
  size_t chunk_sectors = 64;  // sectors a chunk
  size_t tables = 1;          // block tables the disk is split into
  bool shuffled = false;      // chunk data stored last chunk first: not in disk order
  // When nonzero: the sectors the trailer claims (more than the disk's read as zeros past it;
  // fewer leave the tables past the disk's end).
  uint64_t claimed_sectors = 0;
  // Bytes before the data fork in the file (the trailer says where it starts).
  uint64_t data_fork_at = 0;
  // Damage, and shapes writers may choose: called with each chunk's stored data (by its
  // index in disk order) before it is placed, its record's length following it; and with each
  // block table (the 204-byte header, then 40-byte records, the end record last) before it is
  // encoded, offsets in it relative to the data fork.
  std::function<void(size_t chunk, Bytes* data)> edit_chunk = nullptr;
  std::function<void(Bytes* table)> edit_table = nullptr;
};

Bytes wrap_udif(const Bytes& disk, const UdifOptions& options = {});

// ADC data for `in`, using literals and both kinds of copy.
Bytes adc_encode(const Bytes& in);

#endif  // BRISONEL_UDIF_IMAGE_H
