#include "hfs.h"

#include <cstring>

#include "btree.h"
#include "common.h"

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

// Three extents of 16-bit fields a record; a volume has at most 65,535 blocks.
constexpr ExtentShape kHfsExtents = {3, 2, 0xFFFF};

// The byte extents of a fork of `length` bytes: the first three from `first`, the rest from
// the overflow records of (`fork`, `file`). False as the shared fork_extents says.
bool fork_extents(const Volume& v, const uint8_t* first, uint64_t length, uint8_t fork,
                  uint32_t file, const BTree* overflow, BlockMap* blocks,
                  std::vector<Extent>* out) {
  return fork_extents(
      v, kHfsExtents, first, length,
      [&](uint64_t covered, uint8_t* record) {
        return overflow_record(overflow, fork, file, static_cast<uint16_t>(covered), record);
      },
      blocks, out);
}

// Reads one volume's catalog (`mdb` its master directory block) and hands on its files with
// resource forks, in catalog order, as they are met. False when anything was damaged; the
// files that could be read are handed on all the same. Memory stays bounded whatever the
// catalog holds: nothing but one node, the folders met lately and one fork's extents is kept.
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

}  // namespace

bool read_hfs_volume(int fd, uint64_t start, uint64_t end,
                     const std::function<void(const HfsFork&)>& each) {
  Volume v;
  v.fd = fd;
  v.start = start;
  v.end = end;
  uint8_t mdb[162];
  if (!read_image(fd, v.end, v.start + 1024, mdb, sizeof mdb)) return false;
  v.block_size = be32(mdb + 20);
  v.blocks_at = v.start + uint64_t{be16(mdb + 28)} * 512;
  return v.block_size != 0 && v.block_size % 512 == 0 && read_volume(v, mdb, each);
}
