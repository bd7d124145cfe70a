// Reading MFS volumes, the flat file system of the first Macintosh floppies: one directory of
// files, no folders, each fork a chain of allocation blocks in a map of 12-bit entries.
// Finding the volume in a disk is disk.h's. Read-only; every field is checked against the
// volume before it is used. All fields are big-endian; a logical block is 512 bytes.
//
//   Volume information, at byte 1024 of the volume: 0 2 signature 0xD2D7 · 14 2 first block
//     of the directory · 16 2 directory length in blocks · 18 2 allocation blocks (at most
//     4093) · 20 4 allocation block size (a multiple of 512) · 28 2 first block of the
//     allocation area, where allocation block 2 starts · 36 1+27 volume name.
//   Block map, from byte 1088: one 12-bit entry per allocation block, from block 2 on, two
//     to three bytes (high nibble first): 0 free, 1 the last block of its fork, 2 and up the
//     fork's next block.
//   Directory entry, packed in each directory block, never across one's end (a zero flags
//     byte, or fewer than 51 bytes left, ends the block's entries): 0 1 flags (bit 7: in use)
//     · 32 2 resource fork's first block (0: none) · 34 4 its logical length · 38 4 its
//     physical length · 50 1+n name (Mac OS Roman); padded to an even length.
#ifndef BRISONEL_MFS_H
#define BRISONEL_MFS_H

#include <cstdint>
#include <functional>

#include "btree.h"

// Reads the MFS volume that starts at `start` of the image open as `fd` and ends at `end`
// (at most the image's end); calls `each` for every file with a nonzero resource fork, in
// directory order, its path its name alone. False when anything was damaged: the volume
// information, a directory entry, a chain that leaves the map, meets a free entry, loops,
// is shorter than its fork or lies past the volume, a block of two forks; the files that
// could be read are handed on all the same. Prints nothing.
bool read_mfs_volume(int fd, uint64_t start, uint64_t end,
                     const std::function<void(const HfsFork&)>& each);

#endif  // BRISONEL_MFS_H
