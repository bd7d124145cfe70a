// BinHex 4.0 files: text that carries a Macintosh file, found by a line starting with ':'.
//
// The encoded data runs from that ':' to the next one; line breaks, spaces and tabs inside it
// are ignored. Each character of the alphabet below stands for 6 bits (its position), four
// characters for three bytes. The bytes are then run-length expanded: 0x90 0 is a literal
// 0x90; 0x90 n (n > 0) repeats the byte before it so that it appears n times in all.
// The expanded stream, lengths big-endian, CRCs CRC-16/XMODEM:
//   1 name length (1-63), the name, 1 zero byte, 4 type, 4 creator, 2 Finder flags,
//   4 data fork length, 4 resource fork length, 2 CRC of the header before it;
//   the data fork, 2 its CRC; the resource fork, 2 its CRC.
#ifndef BRISONEL_BINHEX_H
#define BRISONEL_BINHEX_H

#include <cstdint>

#include "fork_reader.h"

enum class BinHexResult {
  kNotBinHex,  // no line starts BinHex data, or what follows isn't BinHex
  kDecoded,    // the fork is in the scratch file
  kDamaged,    // BinHex whose header says so, damaged or without a resource fork
  kNoScratch,  // no scratch file could be made for the fork (the errno in `error`)
};

// Looks for a BinHex file in the reader's whole input. When it holds a nonzero resource fork
// whose header and fork CRCs match, decodes the fork into an unnamed scratch file, sets `fd`
// (open, for the caller to close) and `size`, and returns kDecoded. Otherwise leaves nothing
// open; for kDamaged sets `damage` to what is wrong, for the user. Prints nothing.
BinHexResult decode_binhex_fork(ForkReader& r, int* fd, uint64_t* size, const char** damage,
                                int* error);

#endif  // BRISONEL_BINHEX_H
