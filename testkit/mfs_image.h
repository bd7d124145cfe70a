// Writes MFS volumes (the flat file system of the first Macintosh floppies) for the tests and
// fuzz seeds: files with and without forks, forks whose blocks are scattered over the volume,
// and where each structure lies, for damaging it afterwards. The results are byte images.
#ifndef BRISONEL_MFS_IMAGE_H
#define BRISONEL_MFS_IMAGE_H

#include <string>
#include <vector>

#include "fork_builder.h"

// One file of an MFS volume.
struct MfsFile {
  std::string name;
  Bytes resource_fork;
  Bytes data_fork;
  bool scattered = false;  // the resource fork's blocks out of order, far apart
};

// How the volume is laid out: allocation blocks of `block_size` bytes, `blocks` of them,
// a directory of `directory_blocks` 512-byte blocks from block 4 (or past a longer map).
struct MfsShape {
  uint32_t block_size = 1024;
  uint16_t blocks = 391;  // a 400K floppy
  uint16_t directory_blocks = 12;
  std::string volume = "Untitled";
};

// Where things lie in a volume build_mfs_volume wrote: the directory entry of each file
// (from the volume's start) and each resource fork's first block.
struct MfsLayout {
  std::vector<size_t> entries;
  std::vector<uint16_t> first_blocks;
  size_t allocation_area = 0;  // where allocation block 2 starts
};

// An MFS volume holding `files` in directory order. Refuses files that don't fit.
Bytes build_mfs_volume(const std::vector<MfsFile>& files, const MfsShape& shape = {},
                       MfsLayout* layout = nullptr);

// Sets the 12-bit map entry of allocation block `n` of a volume from build_mfs_volume.
void set_mfs_map_entry(Bytes& volume, uint16_t n, uint16_t value);

#endif  // BRISONEL_MFS_IMAGE_H
