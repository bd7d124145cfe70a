#include "hfsplus.h"

#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include "btree.h"
#include "unicode.h"

namespace {

constexpr uint32_t kRootFolder = 2;
constexpr uint32_t kCatalogFile = 4;
constexpr uint8_t kDataFork = 0x00;
constexpr uint8_t kResourceFork = 0xFF;

// A name in UTF-16 big-endian, `units` code units at `p`, as it is shown and used in names:
// composed (the catalog keeps names decomposed), in UTF-8, a surrogate without its pair as
// U+FFFD, and a ':' as '/' (the Finder's way, so that it can't be taken for the ':' that
// joins the names of a path).
std::string utf16_to_utf8(const uint8_t* p, size_t units) {
  // Most names hold nothing that composes (no unit from U+0300 on): encoded as they are.
  bool plain = true;
  for (size_t k = 0; k < units && plain; ++k) plain = be16(p + 2 * k) < 0x300;
  if (plain) {
    std::string out;
    out.reserve(units);
    for (size_t k = 0; k < units; ++k) {
      const uint32_t c = be16(p + 2 * k);
      append_utf8(&out, c == ':' ? '/' : c);
    }
    return out;
  }
  std::vector<uint32_t> text;
  text.reserve(units);
  for (size_t k = 0; k < units; ++k) {
    uint32_t c = be16(p + 2 * k);
    if (c >= 0xD800 && c <= 0xDBFF && k + 1 < units && be16(p + 2 * k + 2) >= 0xDC00 &&
        be16(p + 2 * k + 2) <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (be16(p + 2 * k + 2) - 0xDC00);
      ++k;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    text.push_back(c == ':' ? '/' : c);
  }
  compose_nfc(&text);
  std::string out;
  out.reserve(text.size());
  for (uint32_t c : text) append_utf8(&out, c);
  return out;
}

// A catalog key: its parent and name; false if it doesn't fit its record.
bool catalog_key(const uint8_t* rec, size_t len, uint32_t* parent, const uint8_t** name,
                 size_t* units) {
  if (len < 8) return false;
  const size_t key_len = be16(rec);
  *units = be16(rec + 6);
  if (key_len < 6 || 2 + key_len > len || 6 + 2 * *units > key_len) return false;
  *parent = be32(rec + 2);
  *name = rec + 8;
  return true;
}

// The eight extents of the overflow record keyed (fork, file, first block), or false.
bool overflow_record(const BTree* overflow, uint8_t fork, uint32_t file, uint32_t first_block,
                     uint8_t out[64]) {
  if (!overflow || overflow->depth == 0) return false;
  std::vector<uint8_t> rec;
  const bool found = btree_find(
      *overflow,
      [&](const uint8_t* key, size_t len) {
        if (len < 12 || be16(key) < 10) return 1;
        const uint32_t f = be32(key + 4);
        if (f != file) return f < file ? -1 : 1;
        if (key[2] != fork) return key[2] < fork ? -1 : 1;
        const uint32_t b = be32(key + 8);
        return b == first_block ? 0 : b < first_block ? -1 : 1;
      },
      &rec);
  const uint8_t* data = nullptr;
  if (!found || !record_data(rec.data(), rec.size(), 64, &data, true)) return false;
  memcpy(out, data, 64);
  return true;
}

// The byte extents of the fork whose fork data is `fork_data` (of `fork` of `file`); false
// when they don't cover it, lie outside the volume, or (with `blocks`) where another fork is.
bool fork_extents(const Volume& v, const uint8_t* fork_data, uint8_t fork, uint32_t file,
                  const BTree* overflow, BlockMap* blocks, std::vector<Extent>* out,
                  uint64_t* length) {
  // Eight extents of 32-bit fields a record.
  static constexpr ExtentShape kPlusExtents = {8, 4, 0xFFFFFFFFu};
  *length = be64(fork_data);
  return fork_extents(
      v, kPlusExtents, fork_data + 16, *length,
      [&](uint64_t covered, uint8_t* record) {
        return overflow_record(overflow, fork, file, static_cast<uint32_t>(covered), record);
      },
      blocks, out);
}

// A volume file (the extents overflow file, the catalog) from its fork data in the header.
bool open_volume_file(const Volume& v, const uint8_t* fork_data, uint32_t file,
                      const BTree* overflow, VolumeFile* f, BTree* tree) {
  f->volume = &v;
  if (!fork_extents(v, fork_data, kDataFork, file, overflow, nullptr, &f->extents, &f->length))
    return false;
  if (!open_btree(*f, tree)) return false;
  tree->big_keys = true;
  return true;
}

// The UTF-16 code units of `text` (ASCII).
std::vector<uint16_t> units_of(const std::string& text) {
  return std::vector<uint16_t>(text.begin(), text.end());
}

// How the catalog orders names: HFS Plus folds case (of the names compared here, ASCII
// letters; U+0000 sorts last), HFSX with a binary catalog compares code units as they are.
int compare_names(const uint8_t* name, size_t units, const std::vector<uint16_t>& wanted,
                  bool binary) {
  auto fold = [binary](uint16_t c) -> uint32_t {
    if (binary) return c;
    if (c == 0) return 0xFFFF;
    return c >= 'A' && c <= 'Z' ? c + 32u : c;
  };
  for (size_t k = 0; k < units && k < wanted.size(); ++k) {
    const uint32_t a = fold(be16(name + 2 * k)), b = fold(wanted[k]);
    if (a != b) return a < b ? -1 : 1;
  }
  return units == wanted.size() ? 0 : units < wanted.size() ? -1 : 1;
}

// The record named `name` in folder `parent`, searched for, its data at least `need` bytes
// and of `type` (1 folder, 2 file).
bool find_record(const BTree& catalog, uint32_t parent, const std::string& name, bool binary,
                 uint16_t type, size_t need, std::vector<uint8_t>* rec, const uint8_t** data) {
  const std::vector<uint16_t> wanted = units_of(name);
  const bool found = btree_find(
      catalog,
      [&](const uint8_t* key, size_t len) {
        uint32_t p = 0;
        const uint8_t* n = nullptr;
        size_t units = 0;
        if (!catalog_key(key, len, &p, &n, &units)) return 1;
        if (p != parent) return p < parent ? -1 : 1;
        return compare_names(n, units, wanted, binary);
      },
      rec);
  return found && record_data(rec->data(), rec->size(), need, data, true) && be16(*data) == type;
}

bool is_private_folder(const uint8_t* name, size_t units) {
  static const std::string kFiles = std::string(4, '\0') + "HFS+ Private Data";
  static const std::string kFolders = ".HFS+ Private Directory Data\r";
  for (const std::string* p : {&kFiles, &kFolders}) {
    if (units != p->size()) continue;
    bool same = true;
    for (size_t k = 0; k < units && same; ++k)
      same = be16(name + 2 * k) == static_cast<uint8_t>((*p)[k]);
    if (same) return true;
  }
  return false;
}

// The link numbers read once already: an open-addressing set of 32-bit numbers, 4 bytes a
// slot and at most half full, so 200,000 links take 2 MiB; a volume of more links than
// kMaxSlots / 2 is damage rather than a set without bound.
struct LinkNumbers {
  static constexpr size_t kMaxSlots = size_t{1} << 21;
  std::vector<uint32_t> slots;  // the number + 1; 0 is an empty slot
  size_t used = 0;
  bool has_last = false;  // 0xFFFFFFFF, which a slot can't hold as number + 1

  // 1 when `n` is added, 0 when it was there, -1 when the set is full.
  int insert(uint32_t n) {
    if (n == UINT32_MAX) {
      const bool added = !has_last;
      has_last = true;
      return added ? 1 : 0;
    }
    if (2 * (used + 1) > slots.size()) {
      if (slots.size() >= kMaxSlots) return -1;
      std::vector<uint32_t> old(slots.empty() ? 1024 : 2 * slots.size(), 0);
      old.swap(slots);
      used = 0;
      for (uint32_t v : old)
        if (v != 0) place(v);
    }
    return place(n + 1) ? 1 : 0;
  }

  bool place(uint32_t v) {
    const size_t mask = slots.size() - 1;
    for (size_t k = (v * size_t{0x9E3779B1u}) & mask;; k = (k + 1) & mask) {
      if (slots[k] == v) return false;
      if (slots[k] == 0) {
        slots[k] = v;
        ++used;
        return true;
      }
    }
  }
};

// True when the folder path `path` (names joined by ':', from the root) lies in one of the
// private folders of the root.
bool in_private_folder(const std::string& path) {
  static const std::string kFiles = std::string(4, '\0') + "HFS+ Private Data:";
  static const std::string kFolders = ".HFS+ Private Directory Data\r:";
  return path.compare(0, kFiles.size(), kFiles) == 0 ||
         path.compare(0, kFolders.size(), kFolders) == 0;
}

// At most this many private folders are known: a volume has two.
constexpr size_t kMaxPrivateFolders = 16;

// The thread record of folder `id` (keyed by the folder and an empty name): its parent and
// name; false if there is none or it doesn't fit its record.
bool find_folder_thread(const BTree& search_tree, uint32_t id, uint32_t* parent,
                        std::string* name) {
  std::vector<uint8_t> rec;
  const bool found = btree_find(
      search_tree,
      [id](const uint8_t* key, size_t len) {
        if (len < 8) return 1;
        const uint32_t p = be32(key + 2);
        if (p != id) return p < id ? -1 : 1;
        return be16(key + 6) == 0 ? 0 : 1;
      },
      &rec);
  const uint8_t* data = nullptr;
  if (!found || !record_data(rec.data(), rec.size(), 10, &data, true) || be16(data) != 3)
    return false;
  const size_t units = be16(data + 8);
  if (!record_data(rec.data(), rec.size(), 10 + 2 * units, &data, true)) return false;
  *parent = be32(data + 4);
  *name = utf16_to_utf8(data + 10, units);
  return true;
}

// One volume's catalog walk: what it reads through and what it has learned so far.
struct CatalogWalk {
  const Volume* volume;
  const BTree* overflow;     // the extents overflow tree, for the searches
  const BTree* search_tree;  // the catalog, for the searches
  bool binary;               // names compare as they are (HFSX)
  const std::function<void(const HfsFork&)>* each;
  Folders folders;
  BlockMap blocks;
  std::unordered_set<uint32_t> private_folders;
  uint32_t private_files = 0;  // the folder hard-linked files live in
  LinkNumbers linked;
  bool ok = true;  // nothing was found damaged but the catalog's records themselves
  HfsFork fork;

  explicit CatalogWalk(uint64_t total_blocks) : blocks(total_blocks) {}
};

// A file's record (`data`, of at least 248 bytes; its key's parent and name given): its
// resource fork handed on, a hard link's as the file it names, once. What can't be read of it
// marks the walk damaged.
void read_file_record(CatalogWalk& w, uint32_t parent, const uint8_t* raw_name, size_t units,
                      const uint8_t* data) {
  // The private folders' own files are read only through their links.
  if (w.private_folders.count(parent)) return;
  std::vector<uint8_t> target;
  const uint8_t* file = data;
  if (memcmp(data + 48, "hlnkhfs+", 8) == 0 && w.private_files != 0) {
    const uint32_t number = be32(data + 44);
    const uint8_t* found = nullptr;
    if (find_record(*w.search_tree, w.private_files, "iNode" + std::to_string(number), w.binary, 2,
                    248, &target, &found)) {
      const int added = w.linked.insert(number);
      if (added == 0) return;  // read once, at the first link
      if (added < 0) {
        w.ok = false;
        return;
      }
      file = found;
    }
  }
  // Files macOS compressed show no resource fork of their own.
  if ((file[41] & 0x20) || be64(file + 168) == 0) return;
  std::string folder;
  const bool found_path = w.folders.path(parent, &folder);
  // What lies deeper in a private folder (the folders hard links to folders stand for)
  // is reached through those links, not listed at the private folder's path.
  if (found_path && in_private_folder(folder)) return;
  if (!found_path || !fork_extents(*w.volume, file + 168, kResourceFork, be32(file + 8), w.overflow,
                                   &w.blocks, &w.fork.extents, &w.fork.length)) {
    w.ok = false;
    return;
  }
  w.fork.name = utf16_to_utf8(raw_name, units);
  w.fork.path = folder + w.fork.name;
  (*w.each)(w.fork);
}

// One record of the catalog's leaves: folders and threads noted, files read; false when the
// record is damaged.
bool read_catalog_record(CatalogWalk& w, const uint8_t* rec, size_t len) {
  uint32_t parent = 0;
  const uint8_t* raw_name = nullptr;
  size_t units = 0;
  if (!catalog_key(rec, len, &parent, &raw_name, &units)) return false;
  const uint8_t* data = nullptr;
  if (!record_data(rec, len, 2, &data, true)) return false;
  switch (be16(data)) {
    case 1: {  // a folder
      if (!record_data(rec, len, 88, &data, true)) return false;
      const uint32_t id = be32(data + 8);
      if (parent == kRootFolder && w.private_folders.size() < kMaxPrivateFolders &&
          is_private_folder(raw_name, units))
        w.private_folders.insert(id);
      w.folders.note(id, parent, utf16_to_utf8(raw_name, units));
      return true;
    }
    case 2:  // a file
      if (!record_data(rec, len, 248, &data, true)) return false;
      read_file_record(w, parent, raw_name, units, data);
      return true;
    case 3: {  // a folder's thread: keyed by the folder's own ID, its parent and name inside
      if (!record_data(rec, len, 10, &data, true)) return false;
      const size_t thread_units = be16(data + 8);
      if (record_data(rec, len, 10 + 2 * thread_units, &data, true))
        w.folders.note(parent, be32(data + 4), utf16_to_utf8(data + 10, thread_units));
      return true;
    }
    case 4:  // a file's thread
      return true;
    default:
      return false;
  }
}

}  // namespace

bool read_hfsplus_volume(int fd, uint64_t start, uint64_t end,
                         const std::function<void(const HfsFork&)>& each) {
  uint8_t header[512];
  if (!read_image(fd, end, start + 1024, header, sizeof header)) return false;
  const uint16_t signature = be16(header), version = be16(header + 2);
  if (!(signature == 0x482B && version == 4) && !(signature == 0x4858 && version == 5))
    return false;
  Volume v;
  v.fd = fd;
  v.start = start;
  v.block_size = be32(header + 40);
  const uint64_t total_blocks = be32(header + 44);
  // A power of two of at least 512, and a volume that fits the image.
  if (v.block_size < 512 || (v.block_size & (v.block_size - 1)) != 0) return false;
  if (total_blocks * v.block_size > end - start) return false;
  v.blocks_at = start;
  v.end = start + total_blocks * v.block_size;

  VolumeFile extents_file, catalog_file;
  BTree overflow, catalog;
  if (!open_volume_file(v, header + 192, 3, nullptr, &extents_file, &overflow)) return false;
  const bool overflow_ok = walk_leaves(overflow, false, [](const uint8_t* rec, size_t len) {
    const uint8_t* data = nullptr;
    return len >= 12 && be16(rec) >= 10 && record_data(rec, len, 64, &data, true);
  });
  if (!overflow_ok) return false;
  // Searches read through caches of their own, so that they and the walks don't take turns.
  VolumeFile overflow_search = extents_file;
  BTree overflow_tree = overflow;
  overflow_tree.file = &overflow_search;
  if (!open_volume_file(v, header + 272, kCatalogFile, &overflow_tree, &catalog_file, &catalog))
    return false;
  VolumeFile catalog_search = catalog_file;
  BTree search_tree = catalog;
  search_tree.file = &catalog_search;
  // HFSX says in its catalog's header whether names compare as they are (0xBC).
  uint8_t tree_header[512];
  const bool binary = signature == 0x4858 &&
                      catalog_file.read(0, sizeof tree_header, tree_header) &&
                      tree_header[14 + 37] == 0xBC;

  CatalogWalk w(total_blocks);
  w.volume = &v;
  w.overflow = &overflow_tree;
  w.search_tree = &search_tree;
  w.binary = binary;
  w.each = &each;
  w.fork.names_utf8 = true;
  w.fork.kind = "hfsplus";
  w.folders.find_thread = [&search_tree](uint32_t id, uint32_t* parent, std::string* name) {
    return find_folder_thread(search_tree, id, parent, name);
  };
  // The folder hard-linked files live in, which sorts last in the root: found first.
  {
    std::vector<uint8_t> rec;
    const uint8_t* data = nullptr;
    if (find_record(search_tree, kRootFolder, std::string(4, '\0') + "HFS+ Private Data", binary, 1,
                    88, &rec, &data)) {
      w.private_files = be32(data + 8);
      w.private_folders.insert(w.private_files);
    }
  }
  const bool catalog_ok = walk_leaves(catalog, true, [&w](const uint8_t* rec, size_t len) {
    return read_catalog_record(w, rec, len);
  });
  return w.ok && catalog_ok;
}
