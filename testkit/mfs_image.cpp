/*
 * Builds a volume in one zeroed buffer sized up front: the volume information at byte 1024, a
 * 12-bit block map from 1088, the directory, then the allocation blocks. For each file it places
 * the data fork, then the resource fork, and writes a directory entry naming their first blocks.
 * The forks draw on one running block number and are chained through set_mfs_map_entry, which also
 * works on a finished volume. The free count is written last, once the forks have taken their
 * blocks.
 */
#include "mfs_image.h"

#include <algorithm>

// Two entries share three bytes. Block 5 gives k = 3 and p = 1092, so the value 0x123 puts 1 in
// the low half of byte 1092 and 0x23 in byte 1093, leaving the neighbor's half alone. `n` must be
// at least 2, and only the low 12 bits of `value` are kept.
void set_mfs_map_entry(Bytes& v, uint16_t n, uint16_t value) {
  const size_t k = n - 2u;
  const size_t p = 1088 + 3 * k / 2;
  if (k % 2 == 0) {
    v[p] = static_cast<uint8_t>(value >> 4);
    v[p + 1] = static_cast<uint8_t>((v[p + 1] & 0x0F) | (value & 0x0F) << 4);
  } else {
    v[p] = static_cast<uint8_t>((v[p] & 0xF0) | (value >> 8 & 0x0F));
    v[p + 1] = static_cast<uint8_t>(value);
  }
}

Bytes build_mfs_volume(const std::vector<MfsFile>& files, const MfsShape& shape,
                       MfsLayout* layout) {
  // The directory from block 4, or past the block map where a large volume's runs longer.
  const size_t map_end = 1088 + (3 * size_t{shape.blocks} + 1) / 2;
  // With the default shape the map ends at 1675, so the directory stays at block 4, the area
  // starts at block 16 and the image comes to 409,600 bytes.
  const uint16_t dir_start = static_cast<uint16_t>(std::max<size_t>(4, (map_end + 511) / 512));
  const uint16_t area = static_cast<uint16_t>(dir_start + shape.directory_blocks);
  const size_t area_at = size_t{area} * 512;
  // The volume ends a block and a sector (the copy of the volume information) past its last
  // allocation block, as real ones do.
  Bytes v(area_at + size_t{shape.blocks} * shape.block_size + 1024, 0);
  put_be16(v, 1024, 0xD2D7);
  put_be16(v, 1024 + 12, static_cast<uint16_t>(files.size()));
  put_be16(v, 1024 + 14, dir_start);
  put_be16(v, 1024 + 16, shape.directory_blocks);
  put_be16(v, 1024 + 18, shape.blocks);
  put_be32(v, 1024 + 20, shape.block_size);
  put_be32(v, 1024 + 24, 8 * shape.block_size);
  put_be16(v, 1024 + 28, area);
  // The next unused file number, as the entries below are numbered from 1.
  put_be32(v, 1024 + 30, static_cast<uint32_t>(files.size() + 1));
  // The name's bytes start at offset 37 and the map at 64, which leaves room for 27.
  if (shape.volume.size() > 27) kit_refuse("an MFS volume name is at most 27 bytes");
  v[1024 + 36] = static_cast<uint8_t>(shape.volume.size());
  std::copy(shape.volume.begin(), shape.volume.end(), v.begin() + 1024 + 37);

  uint16_t next_free = 2;
  uint16_t free_blocks = shape.blocks;
  // Writes `fork` into free blocks and chains them; scattered: every other block, taken from
  // the far end first. Returns the first block, or 0 for an empty fork.
  auto place = [&](const Bytes& fork, bool scattered) -> uint16_t {
    if (fork.empty()) return 0;
    const size_t count = (fork.size() + shape.block_size - 1) / shape.block_size;
    std::vector<uint16_t> chain;
    if (scattered) {
      // Blocks next_free, next_free + 2, ... in reverse order: out of order and apart.
      for (size_t k = 0; k < count; ++k) chain.push_back(static_cast<uint16_t>(next_free + 2 * k));
      std::reverse(chain.begin(), chain.end());
      next_free = static_cast<uint16_t>(next_free + 2 * count);
    } else {
      for (size_t k = 0; k < count; ++k) chain.push_back(static_cast<uint16_t>(next_free + k));
      next_free = static_cast<uint16_t>(next_free + count);
    }
    // The last block is number blocks + 1. A scattered fork also counts the gap after its final
    // block, so it needs twice its blocks.
    if (next_free > shape.blocks + 2u) kit_refuse("the files don't fit the volume");
    for (size_t k = 0; k < count; ++k) {
      const size_t at = area_at + size_t{chain[k] - 2u} * shape.block_size;
      const size_t n = std::min<size_t>(shape.block_size, fork.size() - k * shape.block_size);
      std::copy(fork.begin() + static_cast<long>(k * shape.block_size),
                fork.begin() + static_cast<long>(k * shape.block_size + n),
                v.begin() + static_cast<long>(at));
      // Three scattered blocks from 2 make the chain 6, 4, 2: entry 6 holds 4, entry 4 holds 2,
      // and entry 2 holds 1, the end mark.
      set_mfs_map_entry(v, chain[k], k + 1 < count ? chain[k + 1] : 1);
    }
    // The gaps a scattered fork skips still count as free, though no later fork is put there.
    free_blocks = static_cast<uint16_t>(free_blocks - count);
    return chain[0];
  };

  size_t dir_block = 0, pos = 0;
  for (size_t f = 0; f < files.size(); ++f) {
    const MfsFile& file = files[f];
    if (file.name.size() > 255) kit_refuse("an MFS name is at most 255 bytes");
    const size_t size = (51 + file.name.size() + 1) & ~size_t{1};
    // An entry may not cross a 512-byte block, so one that doesn't fit starts the next block and
    // the rest of this one stays zero.
    if (pos + size > 512) ++dir_block, pos = 0;
    if (dir_block >= shape.directory_blocks) kit_refuse("the directory is full");
    const size_t e = size_t{dir_start} * 512 + dir_block * 512 + pos;
    const uint16_t data_first = place(file.data_fork, false);
    const uint16_t rsrc_first = place(file.resource_fork, file.scattered);
    auto physical = [&](const Bytes& b) {
      return static_cast<uint32_t>((b.size() + shape.block_size - 1) / shape.block_size *
                                   shape.block_size);
    };
    v[e] = 0x80;
    std::copy_n("APPLMACS", 8, v.begin() + static_cast<long>(e + 2));
    put_be32(v, e + 18, static_cast<uint32_t>(f + 1));
    put_be16(v, e + 22, data_first);
    put_be32(v, e + 24, static_cast<uint32_t>(file.data_fork.size()));
    put_be32(v, e + 28, physical(file.data_fork));
    put_be16(v, e + 32, rsrc_first);
    put_be32(v, e + 34, static_cast<uint32_t>(file.resource_fork.size()));
    put_be32(v, e + 38, physical(file.resource_fork));
    v[e + 50] = static_cast<uint8_t>(file.name.size());
    std::copy(file.name.begin(), file.name.end(), v.begin() + static_cast<long>(e + 51));
    if (layout) {
      layout->entries.push_back(e);
      layout->first_blocks.push_back(rsrc_first);
    }
    pos += size;
  }
  put_be16(v, 1024 + 34, free_blocks);
  if (layout) layout->allocation_area = area_at;
  return v;
}
