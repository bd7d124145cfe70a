// Disk images: the volumes a disk holds, each handed to the reader of its kind (HFS, HFS
// Plus, MFS). A disk is a volume on its own, a DiskCopy 4.2 image, or a partitioned disk: an Apple
// partition map, a GPT or an MBR; an HFS Plus volume may lie inside an HFS wrapper. All
// fields are big-endian but the GPT's and the MBR's.
//
//   DiskCopy 4.2: 0 1 name length (up to 63) · 64 4 data size · 82 2 0x0100; the disk's
//     bytes from 84.
//   Partition map, 512-byte blocks: 0 "ER" in block 0; from block 1 one entry a block:
//     0 "PM" · 4 4 entries in the map · 8 4 first block · 12 4 block count · 48 32 type
//     (Apple_HFS, Apple_HFSX, Apple_MFS are read).
//   GPT: "EFI PART" at sector 1: 72 8 first sector of the entries · 80 4 entries · 84 4
//     entry size; an entry: 0 16 type · 32 8 first sector · 40 8 last sector.
//   MBR: 446 four entries of 16 bytes (4 1 type, 8 4 first sector, 12 4 sectors), 510 55 AA.
//   HFS wrapper: an HFS master directory block with 124 2 "H+" · 126 2 first block and
//     128 2 blocks of the embedded volume, in the wrapper's allocation blocks.
#ifndef BRISONEL_DISK_H
#define BRISONEL_DISK_H

#include <functional>

#include "btree.h"
#include "fork_reader.h"

enum class ImageResult { kNotImage, kRead, kDamaged };

// Looks at the reader's whole input for HFS, HFS Plus and MFS volumes. For an image, reads the
// catalog of each volume once and calls `each` for every file with a nonzero resource fork,
// in catalog order (`each` may rebase the reader). Returns kNotImage for any other file,
// kDamaged when anything in an image failed its checks (the files found before, or unharmed
// by it, have been handed on), else kRead. Prints nothing. `volumes`, if given, is set to
// what the volumes found are, for a message: "an HFS Plus" or "an MFS" where every one is,
// else "an HFS".
ImageResult read_disk_image(ForkReader& r, const std::function<void(const HfsFork&)>& each,
                            const char** volumes = nullptr);

#endif  // BRISONEL_DISK_H
