// The containers a resource fork travels in off a Mac, found by their headers. All fields
// are big-endian.
//
//   AppleSingle / AppleDouble: 0 4 magic 0x00051600 / 0x00051607, 4 4 version 0x00010000 or
//     0x00020000, 8 16 filler (any bytes), 24 2 entry count, then 12-byte entries
//     (4 id, 4 offset, 4 length); entry 2 is the resource fork, the first one counting.
//   MacBinary: a 128-byte header (0 1 zero, 1 1 name length 1-63, 74 1 zero, 82 1 zero,
//     83 4 data fork length, 87 4 resource fork length; II and III: 120 2 secondary header
//     length, 124 2 CRC of bytes 0-123; I: 99-127 zero), the secondary header, the data fork
//     and the resource fork, each padded to a multiple of 128.
#ifndef BRISONEL_CONTAINERS_H
#define BRISONEL_CONTAINERS_H

#include <cstdint>

#include "fork_reader.h"

// Where a container holds its resource fork, in the file.
struct ContainerFork {
  uint64_t start = 0;
  uint64_t length = 0;
  bool is_apple_double = false;  // the file "._NAME" then belongs to NAME
  const char* kind = "";         // "appledouble", "applesingle" or "macbinary"
  // For a file that is a container by its header but fails a later check (or holds no
  // resource fork), what is wrong with it, for the user; null otherwise.
  const char* damage = nullptr;
  // A MacBinary file's data fork, where it lies inside the file (also when its resource
  // fork is missing or damaged); length 0 for none.
  uint64_t data_start = 0;
  uint64_t data_length = 0;
};

// CRC-16/XMODEM of `len` bytes, continuing from `crc` (0 to start): polynomial 0x1021, not
// reflected, as MacBinary II and BinHex store it.
uint16_t crc16_xmodem(const uint8_t* bytes, size_t len, uint16_t crc = 0);

// Looks at the reader's whole input for a container holding a resource fork, every entry
// of which lies inside the file. Returns false for anything else, damaged containers
// included (their `damage` set, and for MacBinary the data fork found). Prints nothing.
bool find_container_fork(ForkReader& r, ContainerFork* found);

#endif  // BRISONEL_CONTAINERS_H
