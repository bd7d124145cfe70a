// Reading HFS disk images: a volume at the start of the file, inside a DiskCopy 4.2 image, or
// in the Apple_HFS partitions of an Apple partition map. Read-only, over the file services;
// every field is checked against the image before it is used. All fields are big-endian.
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
//   DiskCopy 4.2: 0 1 name length (up to 63) · 64 4 data size · 82 2 0x0100; the disk's
//     bytes from 84.
//   Partition map, 512-byte blocks: 0 "ER" in block 0; from block 1 one entry a block:
//     0 "PM" · 4 4 entries in the map · 8 4 first block · 12 4 block count · 48 32 type.
#ifndef BRISONEL_HFS_H
#define BRISONEL_HFS_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "fork_reader.h"

// One file of a volume that has a resource fork, and where its bytes lie in the image.
struct HfsFork {
  std::string path;  // inside the volume, folders and the file's name joined by ':'
  std::string name;  // the file's own name
  std::vector<Extent> extents;
  uint64_t length = 0;
  bool names_utf8 = false;  // the names are UTF-8 (HFS Plus), not Mac OS Roman (HFS)
};

enum class ImageResult { kNotImage, kRead, kDamaged };

// Looks at the reader's whole input for HFS volumes. For an image, reads the catalog of each
// volume once and calls `each` for every file with a nonzero resource fork, in catalog order
// (`each` may rebase the reader). Returns kNotImage for any other file, kDamaged when anything in
// an image failed its checks (the files found before, or unharmed by it, have been handed on), else
// kRead. Prints nothing.
ImageResult read_disk_image(ForkReader& r, const std::function<void(const HfsFork&)>& each);

#endif  // BRISONEL_HFS_H
