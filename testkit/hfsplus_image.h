// Writes HFS Plus and HFSX volumes for the tests, the fuzz seeds and the benchmarks: folders
// and files (with or without forks, a fork in more than eight extents, hard links, non-ASCII
// names), an HFS wrapper around one, and GPT and MBR disks holding one. Byte images.
#ifndef BRISONEL_HFSPLUS_IMAGE_H
#define BRISONEL_HFSPLUS_IMAGE_H

#include <string>
#include <vector>

#include "fork_builder.h"

// One file of a volume. Its folders are created as needed.
struct PlusFile {
  std::string path;  // folders and the name joined by ':', UTF-8 (stored as UTF-16)
  Bytes resource_fork;
  Bytes data_fork;
  int pieces = 1;  // the resource fork's extents, a free block between each two; more than
                   // eight use the extents overflow file
  // A hard link: the path of the file whose forks this one's are (that file then lives in the
  // private folder as an iNode file, and every file naming it is a link).
  std::string link_to;
  // Damage: the path of a file before this one whose resource fork this one's fork data
  // names too (the same length and extents; no blocks of its own).
  std::string same_blocks_as = {};
  // Compressed by macOS (UF_COMPRESSED): the fork data is there, but the file shows none.
  bool compressed = false;
  int data_pieces = 1;  // the data fork's extents, as `pieces` are the resource fork's
};

struct PlusOptions {
  bool hfsx = false;           // "HX", names compared as they are
  uint32_t block_size = 4096;  // allocation block size
  uint32_t node_size = 4096;   // B-tree node size
  // When nonzero: the blocks the volume header claims, more than the image holds (for a .dmg
  // whose disk claims as many, read as zeros past the image).
  uint32_t claimed_blocks = 0;
};

Bytes build_hfsplus_volume(const std::vector<PlusFile>& files, const PlusOptions& options = {});

// An HFS volume that holds `plus` as its embedded volume.
Bytes wrap_in_hfs(const Bytes& plus);

// A disk with a GPT (and its protective MBR), or with a plain MBR, holding `volume` in one
// partition of the HFS Plus type.
Bytes build_gpt_disk(const Bytes& volume);
Bytes build_mbr_disk(const Bytes& volume);

#endif  // BRISONEL_HFSPLUS_IMAGE_H
