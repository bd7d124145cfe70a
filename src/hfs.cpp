#include "hfs.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <map>

#include "btree.h"
#include "common.h"
#include "hfsplus.h"
#include "platform.h"

namespace {

constexpr uint32_t kCatalogFile = 4;
constexpr uint8_t kResourceFork = 0xFF;
constexpr uint8_t kDataFork = 0x00;

// A name of the catalog (Mac OS Roman) as it is shown and used: a ':' in it (which no Mac
// would have written) as '/', so that it can't be taken for the ':' that joins a path.
std::string shown_name(const uint8_t* name, size_t len) {
  std::string out(reinterpret_cast<const char*>(name), len);
  for (char& c : out)
    if (c == ':') c = '/';
  return out;
}

// The extent record of the overflow tree keyed (fork, file, first block), or false.
bool overflow_record(const BTree* overflow, uint8_t fork, uint32_t file, uint16_t first_block,
                     uint8_t out[12]) {
  if (!overflow) return false;
  std::vector<uint8_t> rec;
  // Keys sort by file number, then fork, then first block.
  const bool found = btree_find(
      *overflow,
      [&](const uint8_t* key, size_t len) {
        if (len < 8 || key[0] < 7) return 1;
        const uint32_t f = be32(key + 2);
        if (f != file) return f < file ? -1 : 1;
        if (key[1] != fork) return key[1] < fork ? -1 : 1;
        const uint16_t b = be16(key + 6);
        return b == first_block ? 0 : b < first_block ? -1 : 1;
      },
      &rec);
  const uint8_t* data = nullptr;
  if (!found || !record_data(rec.data(), rec.size(), 12, &data)) return false;
  memcpy(out, data, 12);
  return true;
}

// Turns the extent records of a fork of `length` bytes into byte extents of the image, the
// first three from `first`, the rest from the overflow records of (`fork`, `file`). False
// when they don't cover the fork, lie outside the volume, or (with `blocks`) in blocks
// another fork lies in.
bool fork_extents(const Volume& v, const uint8_t* first, uint64_t length, uint8_t fork,
                  uint32_t file, const BTree* overflow, BlockMap* blocks,
                  std::vector<Extent>* out) {
  out->clear();
  const uint64_t needed = (length + v.block_size - 1) / v.block_size;
  uint64_t covered = 0;  // allocation blocks
  uint8_t record[12];
  memcpy(record, first, 12);
  // Each record must cover more; a volume has at most 65,535 blocks, so this ends.
  while (covered < needed) {
    const uint64_t before = covered;
    for (int k = 0; k < 3 && covered < needed; ++k) {
      const uint16_t start = be16(record + 4 * k);
      const uint16_t count = be16(record + 4 * k + 2);
      if (count == 0) break;
      const uint64_t at = v.blocks_at + uint64_t{start} * v.block_size;
      const uint64_t bytes = uint64_t{count} * v.block_size;
      if (at > v.end || bytes > v.end - at) return false;
      if (blocks && !blocks->take(start, count)) return false;
      out->push_back({covered * v.block_size, at, bytes});
      covered += count;
    }
    if (covered >= needed) break;
    if (covered == before || covered > 0xFFFF) return false;
    if (!overflow_record(overflow, fork, file, static_cast<uint16_t>(covered), record))
      return false;
  }
  return cut_extents(out, length);
}

// Reads one volume's catalog and hands on its files with resource forks, in catalog order,
// as they are met. False when anything was damaged; the files that could be read are handed
// on all the same. Memory stays bounded whatever the catalog holds: nothing but one node,
// the folders met lately and one fork's extents is kept.
bool read_volume(const Volume& v, const uint8_t* mdb,
                 const std::function<void(const HfsFork&)>& each) {
  BlockMap blocks(1 << 16);  // an HFS volume has at most 65,535 blocks
  VolumeFile extents_file;
  extents_file.volume = &v;
  extents_file.length = be32(mdb + 130);
  if (!fork_extents(v, mdb + 134, extents_file.length, kDataFork, 3, nullptr, &blocks,
                    &extents_file.extents))
    return false;
  BTree overflow;
  if (!open_btree(extents_file, &overflow)) return false;
  const bool overflow_ok = walk_leaves(overflow, false, [&](const uint8_t* rec, size_t len) {
    const uint8_t* data = nullptr;
    return len >= 8 && rec[0] >= 7 && record_data(rec, len, 12, &data);
  });
  if (!overflow_ok) return false;
  // Searches read through a cache of their own, so that they and the walk don't take turns.
  VolumeFile overflow_search = extents_file;
  BTree overflow_tree = overflow;
  overflow_tree.file = &overflow_search;

  VolumeFile catalog;
  catalog.volume = &v;
  catalog.length = be32(mdb + 146);
  if (!fork_extents(v, mdb + 150, catalog.length, kDataFork, kCatalogFile, &overflow_tree, &blocks,
                    &catalog.extents))
    return false;
  BTree tree;
  if (!open_btree(catalog, &tree)) return false;
  VolumeFile catalog_search = catalog;
  BTree search_tree = tree;
  search_tree.file = &catalog_search;
  Folders folders;
  // The thread record, keyed by the folder's ID and an empty name, sorts before the
  // folder's own entries.
  folders.find_thread = [&search_tree](uint32_t id, uint32_t* parent, std::string* name) {
    std::vector<uint8_t> rec;
    const bool found = btree_find(
        search_tree,
        [id](const uint8_t* key, size_t len) {
          if (len < 7 || key[0] < 6) return 1;
          const uint32_t p = be32(key + 2);
          if (p != id) return p < id ? -1 : 1;
          return key[6] == 0 ? 0 : 1;
        },
        &rec);
    const uint8_t* data = nullptr;
    if (!found || !record_data(rec.data(), rec.size(), 15, &data) || data[0] != 3) return false;
    const size_t name_len = data[14];
    if (name_len > 31 || !record_data(rec.data(), rec.size(), 15 + name_len, &data)) return false;
    *parent = be32(data + 10);
    *name = shown_name(data + 15, name_len);
    return true;
  };

  bool ok = true;
  HfsFork fork;
  const bool catalog_ok = walk_leaves(tree, true, [&](const uint8_t* rec, size_t len) {
    if (len < 8 || rec[0] < 6) return false;
    const size_t name_len = rec[6];
    if (name_len > 31 || 7 + name_len > size_t{rec[0]} + 1) return false;
    const uint32_t parent = be32(rec + 2);
    const std::string name = shown_name(rec + 7, name_len);
    const uint8_t* data = nullptr;
    if (!record_data(rec, len, 1, &data)) return false;
    if (data[0] == 1) {
      if (!record_data(rec, len, 10, &data)) return false;
      folders.note(be32(data + 6), parent, name);
    } else if (data[0] == 2) {
      if (!record_data(rec, len, 102, &data)) return false;
      const uint64_t length = be32(data + 36);
      if (length == 0) return true;
      std::string folder;
      if (!folders.path(parent, &folder) ||
          !fork_extents(v, data + 86, length, kResourceFork, be32(data + 20), &overflow_tree,
                        &blocks, &fork.extents)) {
        ok = false;
        return true;
      }
      fork.path = folder + name;
      fork.name = name;
      fork.length = length;
      each(fork);
    } else if (data[0] == 3) {
      // A folder's thread: keyed by the folder's own ID, its parent and name inside.
      if (!record_data(rec, len, 15, &data)) return false;
      const size_t thread_len = data[14];
      if (thread_len <= 31 && record_data(rec, len, 15 + thread_len, &data))
        folders.note(parent, be32(data + 10), shown_name(data + 15, thread_len));
    } else if (data[0] != 4) {
      return false;
    }
    return true;
  });
  return ok && catalog_ok;
}

// What lies at `start` of the image: an HFS volume (its master directory block read into
// `mdb`), an HFS Plus one (bare, or inside an HFS wrapper: `plus_at` and `plus_length` say
// where), or neither.
enum class VolumeKind { kNone, kHfs, kHfsPlus };

VolumeKind volume_at(int fd, uint64_t image_end, uint64_t start, uint8_t* mdb, uint64_t* plus_at,
                     uint64_t* plus_length) {
  if (!read_image(fd, image_end, start + 1024, mdb, 162)) return VolumeKind::kNone;
  const uint16_t signature = be16(mdb);
  *plus_at = start;
  *plus_length = image_end - start;
  if (signature == 0x482B || signature == 0x4858) return VolumeKind::kHfsPlus;
  if (signature != 0x4244) return VolumeKind::kNone;
  if (be16(mdb + 124) != 0x482B) return VolumeKind::kHfs;
  // The wrapper's embedded extent, in its own allocation blocks.
  const uint64_t block = be32(mdb + 20);
  *plus_at = start + uint64_t{be16(mdb + 28)} * 512 + uint64_t{be16(mdb + 126)} * block;
  *plus_length = uint64_t{be16(mdb + 128)} * block;
  return VolumeKind::kHfsPlus;
}

// One volume found in the image: its kind and where it lies.
struct FoundVolume {
  VolumeKind kind;
  uint64_t pos;
  uint64_t length;
};

// Calls `each` with the partitions of an Apple partition map, a GPT or an MBR that may hold
// HFS or HFS Plus volumes: where each starts and how long it says it is. Calls nothing for a
// disk without a map.
void partitions(int fd, uint64_t size, const uint8_t* head,
                const std::function<void(uint64_t pos, uint64_t length)>& each) {
  uint8_t entry[512];
  if (be16(head) == 0x4552) {  // "ER": an Apple partition map, one entry a 512-byte block
    if (!read_image(fd, size, 512, entry, sizeof entry) || be16(entry) != 0x504D) return;
    const uint64_t entries = std::min<uint64_t>(be32(entry + 4), size / 512);
    for (uint64_t k = 1; k <= entries; ++k) {
      if (!read_image(fd, size, 512 * k, entry, sizeof entry) || be16(entry) != 0x504D) break;
      if (memcmp(entry + 48, "Apple_HFS", 10) != 0 && memcmp(entry + 48, "Apple_HFSX", 11) != 0)
        continue;
      each(uint64_t{be32(entry + 8)} * 512, uint64_t{be32(entry + 12)} * 512);
    }
    return;
  }
  // A GPT ("EFI PART" in sector 1): its entries of the HFS Plus type. Its fields are
  // little-endian.
  auto le32 = [](const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
  };
  auto le64 = [&le32](const uint8_t* p) { return uint64_t{le32(p)} | uint64_t{le32(p + 4)} << 32; };
  uint8_t gpt[512];
  if (read_image(fd, size, 512, gpt, sizeof gpt) && memcmp(gpt, "EFI PART", 8) == 0) {
    static const uint8_t kHfsPlusType[16] = {0x00, 0x53, 0x46, 0x48, 0x00, 0x00, 0xAA, 0x11,
                                             0xAA, 0x11, 0x00, 0x30, 0x65, 0x43, 0xEC, 0xAC};
    const uint64_t table_lba = le64(gpt + 72);
    const uint32_t count = std::min<uint32_t>(le32(gpt + 80), 4096);
    const uint32_t entry_size = le32(gpt + 84);
    if (entry_size < 128 || entry_size > 4096 || table_lba > size / 512) return;
    const uint64_t table = table_lba * 512;
    std::vector<uint8_t> e(entry_size);
    for (uint32_t k = 0; k < count; ++k) {
      if (!read_image(fd, size, table + uint64_t{k} * entry_size, e.data(), entry_size)) break;
      if (memcmp(e.data(), kHfsPlusType, 16) != 0) continue;
      // Sector numbers past the disk would wrap when made byte positions: a partition starts
      // on the disk, and what it claims past the disk's end is cut.
      const uint64_t first = le64(&e[32]), last = le64(&e[40]);
      const uint64_t sectors = size / 512;
      if (last >= first && first < sectors)
        each(first * 512, (std::min(last, sectors - 1) - first + 1) * 512);
    }
    return;
  }
  // An MBR: its primary entries of type 0xAF.
  if (head[510] == 0x55 && head[511] == 0xAA) {
    for (int k = 0; k < 4; ++k) {
      const uint8_t* p = head + 446 + 16 * k;
      if (p[4] == 0xAF) each(uint64_t{le32(p + 8)} * 512, uint64_t{le32(p + 12)} * 512);
    }
  }
}

// The most volumes one disk is read for: real disks have a few; a map of more is damage.
constexpr size_t kMaxVolumes = 4096;

// The volumes of the image: bare, in a DiskCopy 4.2 image, in the partitions of a map. A
// partition that overlaps one found before is damage (`damaged` set): a map of thousands of
// entries naming one volume would have it read again and again.
std::vector<FoundVolume> find_volumes(int fd, uint64_t size, bool* damaged) {
  std::vector<FoundVolume> found;
  std::map<uint64_t, uint64_t> taken;  // the found volumes' extents: start -> end
  uint8_t mdb[162];
  uint64_t plus_at = 0, plus_length = 0;
  auto add = [&](uint64_t start, uint64_t length) {
    const VolumeKind kind = volume_at(fd, size, start, mdb, &plus_at, &plus_length);
    if (kind == VolumeKind::kNone) return false;
    const uint64_t pos = kind == VolumeKind::kHfs ? start : plus_at;
    const uint64_t len = kind == VolumeKind::kHfs ? length : std::min(plus_length, length);
    // The volume's own extent: its length as given, at least its first two sectors.
    const uint64_t end = pos + std::max<uint64_t>(len, 1024 + 162);
    auto next = taken.lower_bound(pos);
    const bool overlaps = (next != taken.end() && next->first < end) ||
                          (next != taken.begin() && std::prev(next)->second > pos);
    if (overlaps || found.size() >= kMaxVolumes) {
      *damaged = true;
      return true;
    }
    taken.emplace_hint(next, pos, end);
    found.push_back({kind, pos, len});
    return true;
  };
  if (add(0, size)) return found;
  uint8_t head[512];
  if (!read_image(fd, size, 0, head, sizeof head)) return found;
  // DiskCopy 4.2: a header of 84 bytes, then the disk.
  if (head[0] <= 63 && be16(head + 82) == 0x0100 && be32(head + 64) > 0 && add(84, be32(head + 64)))
    return found;
  partitions(fd, size, head, [&](uint64_t pos, uint64_t length) { add(pos, length); });
  return found;
}

}  // namespace

ImageResult read_disk_image(ForkReader& r, const std::function<void(const HfsFork&)>& each) {
  const int fd = r.fd;
  const uint64_t size = r.size;
  bool overlapping = false;
  const std::vector<FoundVolume> volumes = find_volumes(fd, size, &overlapping);
  if (volumes.empty()) return ImageResult::kNotImage;
  bool ok = !overlapping;
  for (const FoundVolume& at : volumes) {
    const uint64_t end = at.pos + std::min(at.length, size - std::min(size, at.pos));
    if (at.kind == VolumeKind::kHfsPlus) {
      if (!read_hfsplus_volume(fd, at.pos, end, each)) ok = false;
      continue;
    }
    Volume v;
    v.fd = fd;
    v.start = at.pos;
    v.end = end;
    uint8_t mdb[162];
    if (!read_image(fd, v.end, v.start + 1024, mdb, sizeof mdb)) {
      ok = false;
      continue;
    }
    v.block_size = be32(mdb + 20);
    v.blocks_at = v.start + uint64_t{be16(mdb + 28)} * 512;
    if (v.block_size == 0 || v.block_size % 512 != 0 || !read_volume(v, mdb, each)) ok = false;
  }
  return ok ? ImageResult::kRead : ImageResult::kDamaged;
}
