#include "mfs.h"

#include <vector>

#include "common.h"

namespace {

constexpr uint16_t kSignature = 0xD2D7;
constexpr uint32_t kMaxBlocks = 4093;  // numbered 2 to 0xFFE; 0xFFF is reserved
constexpr size_t kEntryBytes = 51;     // an entry's fixed part, before its name

// The volume's layout, checked once.
struct MfsVolume {
  int fd = -1;
  uint64_t start = 0, end = 0;
  uint32_t block_size = 0;
  uint16_t blocks = 0;
  uint64_t blocks_at = 0;                  // where allocation block 2 starts
  uint16_t dir_start = 0, dir_blocks = 0;  // the directory's first block and its length
  std::vector<uint8_t> map;
  std::vector<bool> taken;  // blocks some fork read so far uses
};

// The map's entry for allocation block `n` (2 ... blocks + 1).
uint16_t map_entry(const MfsVolume& v, uint32_t n) {
  const size_t k = n - 2;
  const size_t p = 3 * k / 2;
  const uint8_t a = v.map[p], b = v.map[p + 1];
  return k % 2 == 0 ? static_cast<uint16_t>(a << 4 | b >> 4)
                    : static_cast<uint16_t>((a & 0x0F) << 8 | b);
}

// The extents of the resource fork of `length` bytes that starts at block `first`: the
// chain's first blocks that hold it, consecutive ones joined, the last cut to the length.
// False for a chain that leaves the map, meets a free or directory entry or an end before
// the length is covered, comes back to a block (of its own or of a fork read before), or
// lies past the volume.
bool chain_extents(MfsVolume& v, uint32_t first, uint32_t length, std::vector<Extent>* out) {
  out->clear();
  const uint64_t needed = (uint64_t{length} + v.block_size - 1) / v.block_size;
  if (needed > v.blocks) return false;
  uint32_t n = first;
  uint64_t covered = 0;
  for (uint64_t k = 0; k < needed; ++k) {
    if (n < 2 || n > uint32_t{v.blocks} + 1 || v.taken[n]) return false;
    v.taken[n] = true;
    const uint64_t at = v.blocks_at + uint64_t{n - 2} * v.block_size;
    const uint64_t piece = std::min<uint64_t>(v.block_size, length - covered);
    if (at > v.end || piece > v.end - at) return false;
    if (!out->empty() && out->back().file_pos + out->back().length == at)
      out->back().length += piece;
    else
      out->push_back({covered, at, piece});
    covered += piece;
    const uint16_t next = map_entry(v, n);
    if (k + 1 == needed) break;
    n = next;  // 0 (free), 1 (the end) and 0xFFF (directory) fail the check above
  }
  return true;
}

// The volume information's checks: the directory and the map inside the volume, the map
// before the directory, a plausible name.
bool open_volume(int fd, uint64_t start, uint64_t end, MfsVolume* v) {
  uint8_t info[64];
  if (end < start || !read_image(fd, end, start + 1024, info, sizeof info)) return false;
  if (be16(info) != kSignature) return false;
  v->fd = fd;
  v->start = start;
  v->end = end;
  const uint16_t dir_start = be16(info + 14), dir_blocks = be16(info + 16);
  v->dir_start = dir_start;
  v->dir_blocks = dir_blocks;
  v->blocks = be16(info + 18);
  v->block_size = be32(info + 20);
  const uint16_t area = be16(info + 28);
  const uint8_t name_len = info[36];
  const uint64_t length = end - start;
  if (v->block_size == 0 || v->block_size % 512 != 0) return false;
  if (v->blocks == 0 || v->blocks > kMaxBlocks || dir_blocks == 0) return false;
  if (dir_start < 2 || area < 2 || name_len == 0 || name_len > 27) return false;
  if ((uint64_t{dir_start} + dir_blocks) * 512 > length) return false;
  const size_t map_bytes = (3 * size_t{v->blocks} + 1) / 2;
  if (1088 + map_bytes > uint64_t{dir_start} * 512 || 1088 + map_bytes > length) return false;
  v->map.resize(map_bytes + 1);  // one byte more: an odd count's last entry reads two
  if (!read_image(fd, end, start + 1088, v->map.data(), map_bytes)) return false;
  v->map[map_bytes] = 0;
  v->blocks_at = start + uint64_t{area} * 512;
  v->taken.assign(size_t{v->blocks} + 2, false);
  return true;
}

}  // namespace

bool read_mfs_volume(int fd, uint64_t start, uint64_t end,
                     const std::function<void(const HfsFork&)>& each) {
  MfsVolume v;
  if (!open_volume(fd, start, end, &v)) return false;
  bool ok = true;
  uint8_t block[512];
  for (uint32_t b = 0; b < v.dir_blocks; ++b) {
    if (!read_image(fd, end, start + (uint64_t{v.dir_start} + b) * 512, block, sizeof block))
      return false;
    for (size_t pos = 0; pos + kEntryBytes <= sizeof block && block[pos] != 0;) {
      const uint8_t* e = block + pos;
      const size_t name_len = e[50];
      if (!(e[0] & 0x80) || pos + kEntryBytes + name_len > sizeof block) {
        ok = false;  // the rest of the block can't be trusted
        break;
      }
      pos += (kEntryBytes + name_len + 1) & ~size_t{1};
      const uint16_t first = be16(e + 32);
      const uint32_t length = be32(e + 34), physical = be32(e + 38);
      if (length == 0) continue;
      HfsFork fork;
      if (length > physical || !chain_extents(v, first, length, &fork.extents)) {
        ok = false;
        continue;
      }
      fork.name.assign(reinterpret_cast<const char*>(e + 51), name_len);
      // A ':' in a name (which the flat system allows) as '/', so that it can't be taken for
      // the ':' that joins the image's path to the file's.
      fork.path = fork.name;
      for (char& c : fork.path)
        if (c == ':') c = '/';
      fork.length = length;
      fork.kind = "mfs";
      each(fork);
    }
  }
  return ok;
}
