// Reading HFS volumes: the catalog walked leaf by leaf, each file's resource fork found
// through its extents (beyond the first three, in the extents overflow file). Finding the
// volume in a disk is disk.h's. Read-only, over the file services; every field is checked
// against the image before it is used. All fields are big-endian.
//
//   Master directory block, at byte 1024 of the volume: 0 2 signature "BD" · 20 4 allocation
//     block size · 28 2 first allocation block, in 512-byte sectors from the volume start ·
//     124 2 embedded volume's signature ("H+": an HFS+ volume inside, not read here) ·
//     130 4 extents overflow file length, 134 12 its extents · 146 4 catalog file length,
//     150 12 its extents. An extent record is three (first block 2, block count 2).
//   B-tree node: 0 4 forward link · 8 1 kind (0xFF leaf) · 10 2 records; record k starts at
//     the offset in the 2 bytes at node size - 2(k + 1). Header node 0, record at 14: 14 2
//     depth · 24 4 first leaf · 32 2 node size · 36 4 total nodes. A record is a key (its
//     first byte the key's length after it), then data from the next even offset.
//   Catalog key: 2 4 parent folder ID · 6 name (length byte + up to 31). Data: 0 1 type (1
//     folder: 6 4 its ID; 2 file: 20 4 file number, 36 4 resource fork length, 86 12 its first
//     extents). The root folder's ID is 2.
//   Extents overflow key: 1 1 fork (0xFF resource) · 2 4 file number · 6 2 first block
//     covered; data: an extent record.
#ifndef BRISONEL_HFS_H
#define BRISONEL_HFS_H

#include <cstdint>
#include <functional>

#include "btree.h"

// Reads the HFS volume that starts at `start` of the image open as `fd`, and ends at `end`
// (at most the image's end); calls `each` for every file with a nonzero resource fork, in
// catalog order. False when anything was damaged (an allocation block size that isn't a
// multiple of 512 too); the files that could be read are handed on all the same. Prints
// nothing.
bool read_hfs_volume(int fd, uint64_t start, uint64_t end,
                     const std::function<void(const HfsFork&)>& each);

#endif  // BRISONEL_HFS_H
