// Reading HFS Plus and HFSX volumes: their catalog walked leaf by leaf, each file's resource
// fork found through its extents (beyond the first eight, in the extents overflow file),
// hard links read as the file they point at. Finding the volume (bare, in a wrapper or a
// partition) is disk.h's. All fields are big-endian.
//
//   Volume header, at byte 1024 of the volume: 0 2 signature "H+" (version 4) or "HX" (5) ·
//     2 2 version · 40 4 allocation block size · 44 4 total blocks · 192 80 extents overflow
//     file's fork data · 272 80 catalog file's fork data. Block n starts at n × block size.
//   Fork data, 80 bytes: 0 8 length · 12 4 blocks · 16 8 × (4 first block, 4 block count).
//   B-tree keys start with a 2-byte length. Catalog key: 2 4 parent ID · 6 2 name length in
//     UTF-16 units · 8 the name (UTF-16 big-endian). Data: 0 2 type (1 folder: 8 4 its ID;
//     2 file: 8 4 file ID, 41 1 owner flags, 44 4 link number, 48 4 type, 52 4 creator,
//     168 80 resource fork; 3 folder thread: 4 4 parent, 8 name).
//   Extents overflow key: 2 1 fork (0xFF resource) · 4 4 file ID · 8 4 first block covered;
//     data: 8 extents. Keys sort by file ID, fork, then first block.
#ifndef BRISONEL_HFSPLUS_H
#define BRISONEL_HFSPLUS_H

#include <cstdint>
#include <functional>

#include "btree.h"

// Reads the HFS Plus or HFSX volume that starts at `start` of the image open as `fd`, and
// ends at `end` (at most the image's end); calls `each` for every file with a nonzero
// resource fork, in catalog order. False when anything was damaged; the files that could be
// read are handed on all the same. Memory stays bounded whatever the catalog holds. Prints
// nothing.
bool read_hfsplus_volume(int fd, uint64_t start, uint64_t end,
                         const std::function<void(const HfsFork&)>& each);

#endif  // BRISONEL_HFSPLUS_H
