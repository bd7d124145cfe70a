// Writes HFS disk images for the tests, the fuzz seeds and the benchmarks: a volume with
// folders and files (with or without resource forks, a fork split into pieces), a DiskCopy 4.2
// wrapper, and an Apple partition map around several volumes. The results are byte images.
#ifndef BRISONEL_HFS_IMAGE_H
#define BRISONEL_HFS_IMAGE_H

#include <string>
#include <vector>

#include "fork_builder.h"

// One file of a volume. Its folders are created as needed.
struct ImageFile {
  std::string path;  // folders and the name joined by ':', e.g. "Sounds:Effects"
  Bytes resource_fork;
  Bytes data_fork;
  int pieces = 1;  // the resource fork's extents, a free block between each two; more than
                   // three use the extents overflow file
};

// An HFS volume holding `files`, with allocation blocks of `block_size` bytes, of at least
// `min_size` bytes (free blocks after the files). Names are written as given, a name longer
// than HFS allows too, and so is a block size that is not a multiple of 512: both for tests
// of damaged volumes.
Bytes build_hfs_volume(const std::vector<ImageFile>& files, const std::string& volume = "Test",
                       size_t min_size = 0, uint32_t block_size = 512);

// A DiskCopy 4.2 image of the disk `disk`.
Bytes wrap_diskcopy42(const Bytes& disk, const std::string& name = "Test");

// A disk with an Apple partition map holding `volumes`, each in an Apple_HFS partition.
Bytes build_partitioned_disk(const std::vector<Bytes>& volumes);

#endif  // BRISONEL_HFS_IMAGE_H
