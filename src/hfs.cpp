#include "hfs.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <unordered_map>

#include "common.h"
#include "platform.h"

namespace {

constexpr uint32_t kRootFolder = 2;
constexpr uint32_t kCatalogFile = 4;
constexpr uint8_t kResourceFork = 0xFF;
constexpr uint8_t kDataFork = 0x00;
constexpr size_t kChunk = 64 * 1024;

// Big-endian fields at `p`, whose bytes the caller has checked are there.
uint16_t be16(const uint8_t* p) { return read_be16(ByteView{p, 2}, 0); }
uint32_t be32(const uint8_t* p) { return read_be32(ByteView{p, 4}, 0); }

// Reads exactly `len` bytes at `pos` of the image, which must lie before `end`.
bool read_image(int fd, uint64_t end, uint64_t pos, uint8_t* buf, size_t len) {
  if (pos > end || len > end - pos) return false;
  size_t got = 0;
  g_files->read_at(fd, buf, len, pos, &got);
  return got == len;
}

// One HFS volume of the image: where it lies and how its allocation blocks are laid out.
struct Volume {
  int fd = -1;
  uint64_t start = 0;
  uint64_t end = 0;  // the end of the volume, or of the image if that comes first
  uint32_t block_size = 0;
  uint64_t blocks_at = 0;  // where allocation block 0 starts
};

// A file of the volume (the catalog, the extents overflow file), read through its extents
// with a cache, so that walking a B-tree costs a few large reads.
struct VolumeFile {
  const Volume* volume = nullptr;
  std::vector<Extent> extents;
  uint64_t length = 0;
  std::vector<uint8_t> cache;
  uint64_t cache_start = 0;

  // Reads `len` bytes at `pos` into `out`; false if they aren't all in the file and image.
  bool read(uint64_t pos, size_t len, uint8_t* out) {
    if (pos > length || len > length - pos) return false;
    if (pos < cache_start || pos - cache_start + len > cache.size()) {
      if (!fill(pos, std::max(len, std::min<size_t>(kChunk, static_cast<size_t>(length - pos)))))
        return false;
    }
    memcpy(out, cache.data() + (pos - cache_start), len);
    return true;
  }

  // The extents lie inside the volume: fork_extents checked them.
  bool fill(uint64_t pos, size_t len) {
    cache.resize(len);
    cache_start = pos;
    if (read_extents(volume->fd, extents, pos, cache.data(), len) == len) return true;
    cache.clear();
    return false;
  }
};

// The key of an extents overflow record: fork, file number, first block covered.
uint64_t overflow_key(uint8_t fork, uint32_t file, uint16_t first_block) {
  return uint64_t{fork} << 48 | uint64_t{file} << 16 | first_block;
}

using Overflow = std::unordered_map<uint64_t, std::vector<uint8_t>>;

// Turns the extent records of a fork of `length` bytes into byte extents of the image, the
// first three from `first`, the rest from the overflow records of (`fork`, `file`). False
// when they don't cover the fork or lie outside the volume.
bool fork_extents(const Volume& v, const uint8_t* first, uint64_t length, uint8_t fork,
                  uint32_t file, const Overflow& overflow, std::vector<Extent>* out) {
  out->clear();
  const uint64_t needed = (length + v.block_size - 1) / v.block_size;
  uint64_t covered = 0;  // allocation blocks
  const uint8_t* record = first;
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
      out->push_back({covered * v.block_size, at, bytes});
      covered += count;
    }
    if (covered >= needed) break;
    if (covered == before || covered > 0xFFFF) return false;
    auto next = overflow.find(overflow_key(fork, file, static_cast<uint16_t>(covered)));
    if (next == overflow.end()) return false;
    record = next->second.data();
  }
  // The last extent ends where the fork does.
  uint64_t kept = 0;
  for (Extent& e : *out) {
    e.length = std::min(e.length, length - kept);
    kept += e.length;
  }
  while (!out->empty() && out->back().length == 0) out->pop_back();
  return kept == length;
}

// Calls `each` with every record of the B-tree in `file`, leaf by leaf along the forward
// links. False when the tree is damaged: a node outside the file, not a leaf, visited twice,
// or a record outside its node. `need_leaves`: an empty tree counts as damaged.
bool walk_leaves(VolumeFile& file, bool need_leaves,
                 const std::function<bool(const uint8_t*, size_t)>& each) {
  uint8_t header[512];
  if (!file.read(0, sizeof header, header)) return false;
  const uint16_t depth = be16(header + 14);
  const uint32_t first_leaf = be32(header + 24);
  const uint16_t node_size = be16(header + 32);
  const uint32_t total = be32(header + 36);
  if (node_size < 512 || node_size > 32768 || node_size % 2 != 0) return false;
  if (uint64_t{total} * node_size > file.length) return false;
  if (depth == 0 || first_leaf == 0) return !need_leaves && depth == 0;
  std::vector<bool> seen(total, false);
  std::vector<uint8_t> node(node_size);
  for (uint32_t n = first_leaf; n != 0;) {
    if (n >= total || seen[n]) return false;
    seen[n] = true;
    if (!file.read(uint64_t{n} * node_size, node_size, node.data())) return false;
    if (node[8] != 0xFF) return false;
    const uint16_t records = be16(&node[10]);
    if (14 + 2 * (size_t{records} + 1) > node_size) return false;
    for (uint16_t k = 0; k < records; ++k) {
      const size_t start = be16(&node[node_size - 2 * (size_t{k} + 1)]);
      const size_t end = be16(&node[node_size - 2 * (size_t{k} + 2)]);
      if (start < 14 || end <= start || end > node_size - 2 * (size_t{records} + 1)) return false;
      if (!each(&node[start], end - start)) return false;
    }
    n = be32(&node[0]);
  }
  return true;
}

// The data of a B-tree record, after its key; false if the key leaves no room for `need`.
bool record_data(const uint8_t* rec, size_t len, size_t need, const uint8_t** data) {
  const size_t at = (size_t{rec[0]} + 2) & ~size_t{1};  // the key, then an even offset
  if (at > len || need > len - at) return false;
  *data = rec + at;
  return true;
}

struct FoundFile {
  uint32_t parent;
  std::string name;
  uint32_t number;
  uint64_t length;
  uint8_t extents[12];
};

struct Folder {
  uint32_t parent;
  std::string name;
};

// The path of folder `id` inside the volume, ending in ':' (empty for the root); false when a
// folder is missing or the parents loop.
bool folder_path(uint32_t id, const std::unordered_map<uint32_t, Folder>& folders,
                 std::unordered_map<uint32_t, std::string>* known, std::string* path) {
  std::vector<uint32_t> chain;
  while (id != kRootFolder && !known->count(id)) {
    auto f = folders.find(id);
    if (f == folders.end() || chain.size() > folders.size()) return false;
    chain.push_back(id);
    id = f->second.parent;
  }
  std::string at = id == kRootFolder ? "" : (*known)[id];
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    at += folders.at(*it).name + ":";
    (*known)[*it] = at;
  }
  *path = at;
  return true;
}

// Reads one volume's catalog and hands on its files with resource forks. False when
// anything was damaged; the files that could be read are handed on all the same.
bool read_volume(const Volume& v, const uint8_t* mdb,
                 const std::function<void(const HfsFork&)>& each) {
  VolumeFile extents_file;
  extents_file.volume = &v;
  extents_file.length = be32(mdb + 130);
  Overflow none;
  if (!fork_extents(v, mdb + 134, extents_file.length, kDataFork, 3, none, &extents_file.extents))
    return false;
  Overflow overflow;
  const bool overflow_ok = walk_leaves(extents_file, false, [&](const uint8_t* rec, size_t len) {
    const uint8_t* data = nullptr;
    if (len < 8 || rec[0] < 7 || !record_data(rec, len, 12, &data)) return false;
    overflow[overflow_key(rec[1], be32(rec + 2), be16(rec + 6))].assign(data, data + 12);
    return true;
  });
  if (!overflow_ok) return false;

  VolumeFile catalog;
  catalog.volume = &v;
  catalog.length = be32(mdb + 146);
  if (!fork_extents(v, mdb + 150, catalog.length, kDataFork, kCatalogFile, overflow,
                    &catalog.extents))
    return false;
  std::unordered_map<uint32_t, Folder> folders;
  std::vector<FoundFile> files;
  const bool catalog_ok = walk_leaves(catalog, true, [&](const uint8_t* rec, size_t len) {
    if (len < 8 || rec[0] < 6) return false;
    const size_t name_len = rec[6];
    if (name_len > 31 || 7 + name_len > size_t{rec[0]} + 1) return false;
    const uint32_t parent = be32(rec + 2);
    std::string name(reinterpret_cast<const char*>(rec + 7), name_len);
    const uint8_t* data = nullptr;
    if (!record_data(rec, len, 1, &data)) return false;
    if (data[0] == 1) {
      if (!record_data(rec, len, 10, &data)) return false;
      folders[be32(data + 6)] = {parent, name};
    } else if (data[0] == 2) {
      if (!record_data(rec, len, 102, &data)) return false;
      FoundFile f{parent, name, be32(data + 20), be32(data + 36), {}};
      memcpy(f.extents, data + 86, 12);
      if (f.length > 0) files.push_back(f);
    } else if (data[0] != 3 && data[0] != 4) {
      return false;
    }
    return true;
  });

  bool ok = catalog_ok;
  std::unordered_map<uint32_t, std::string> paths;
  HfsFork fork;
  for (const FoundFile& f : files) {
    std::string folder;
    if (!folder_path(f.parent, folders, &paths, &folder) ||
        !fork_extents(v, f.extents, f.length, kResourceFork, f.number, overflow, &fork.extents)) {
      ok = false;
      continue;
    }
    fork.path = folder + f.name;
    fork.name = f.name;
    fork.length = f.length;
    each(fork);
  }
  return ok;
}

// What lies at `start` of the image: an HFS volume (its master directory block read into
// `mdb`), an HFS+ one or an HFS wrapper around one, or neither.
enum class VolumeKind { kNone, kHfs, kHfsPlus };

VolumeKind volume_at(int fd, uint64_t image_end, uint64_t start, uint8_t* mdb) {
  if (!read_image(fd, image_end, start + 1024, mdb, 162)) return VolumeKind::kNone;
  const uint16_t signature = be16(mdb);
  if (signature == 0x482B || signature == 0x4858) return VolumeKind::kHfsPlus;
  if (signature != 0x4244) return VolumeKind::kNone;
  return be16(mdb + 124) == 0x482B ? VolumeKind::kHfsPlus : VolumeKind::kHfs;
}

// The HFS volumes of the image: where each starts, and how long it says it is. An HFS+
// volume is passed over (`saw_hfs_plus` set).
std::vector<FileRun> find_volumes(int fd, uint64_t size, bool* saw_hfs_plus) {
  std::vector<FileRun> found;
  uint8_t mdb[162];
  const VolumeKind bare = volume_at(fd, size, 0, mdb);
  if (bare != VolumeKind::kNone) {
    if (bare == VolumeKind::kHfs) found.push_back({0, size});
    *saw_hfs_plus = bare == VolumeKind::kHfsPlus;
    return found;
  }
  uint8_t head[512];
  if (!read_image(fd, size, 0, head, sizeof head)) return found;
  // DiskCopy 4.2: a header of 84 bytes, then the disk.
  if (head[0] <= 63 && be16(head + 82) == 0x0100 && be32(head + 64) > 0) {
    const VolumeKind kind = volume_at(fd, size, 84, mdb);
    if (kind == VolumeKind::kHfs) found.push_back({84, be32(head + 64)});
    *saw_hfs_plus = kind == VolumeKind::kHfsPlus;
    if (kind != VolumeKind::kNone) return found;
  }
  // An Apple partition map: every Apple_HFS partition holding an HFS volume.
  if (be16(head) != 0x4552) return found;
  uint8_t entry[512];
  if (!read_image(fd, size, 512, entry, sizeof entry) || be16(entry) != 0x504D) return found;
  const uint64_t entries = std::min<uint64_t>(be32(entry + 4), size / 512);
  for (uint64_t k = 1; k <= entries; ++k) {
    if (!read_image(fd, size, 512 * k, entry, sizeof entry) || be16(entry) != 0x504D) break;
    if (memcmp(entry + 48, "Apple_HFS", 10) != 0) continue;
    const uint64_t start = uint64_t{be32(entry + 8)} * 512;
    const uint64_t length = uint64_t{be32(entry + 12)} * 512;
    const VolumeKind kind = volume_at(fd, size, start, mdb);
    if (kind == VolumeKind::kHfs) found.push_back({start, length});
    if (kind == VolumeKind::kHfsPlus) *saw_hfs_plus = true;
  }
  return found;
}

}  // namespace

ImageResult read_disk_image(ForkReader& r, const std::function<void(const HfsFork&)>& each) {
  const int fd = r.fd;
  const uint64_t size = r.size;
  bool saw_hfs_plus = false;
  const std::vector<FileRun> volumes = find_volumes(fd, size, &saw_hfs_plus);
  if (volumes.empty()) return saw_hfs_plus ? ImageResult::kHfsPlus : ImageResult::kNotImage;
  bool ok = true;
  for (const FileRun& at : volumes) {
    Volume v;
    v.fd = fd;
    v.start = at.pos;
    v.end = at.pos + std::min(at.length, size - std::min(size, at.pos));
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
