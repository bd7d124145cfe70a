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

// Looks for a BinHex file in the reader's whole input. When it holds a nonzero resource fork
// whose header and fork CRCs match, decodes the fork into an unnamed scratch file, sets `fd`
// (open, for the caller to close) and `size`, and returns true. Returns false, with nothing
// left open, for any other file, damaged BinHex included. Prints nothing.
bool decode_binhex_fork(ForkReader& r, int* fd, uint64_t* size);

#endif  // BRISONEL_BINHEX_H
