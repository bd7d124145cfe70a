#include "hfsplus_image.h"

#include <algorithm>
#include <cstring>
#include <map>

#include "btree_nodes.h"

namespace {

constexpr uint32_t kFirstId = 16;
constexpr uint32_t kDate = 0xD0000000u;  // one date for every record: links are checked by it
const std::string kPrivate = std::string(4, '\0') + "HFS+ Private Data";

void put_be64(Bytes& b, size_t pos, uint64_t v) {
  put_be32(b, pos, static_cast<uint32_t>(v >> 32));
  put_be32(b, pos + 4, static_cast<uint32_t>(v));
}

// UTF-8 text as UTF-16 code units: past U+FFFF as a surrogate pair; the three-byte form of a
// surrogate (ED A0 80 for U+D800) as that unit alone, for names with unpaired surrogates.
std::vector<uint16_t> utf16(const std::string& s) {
  std::vector<uint16_t> out;
  for (size_t k = 0; k < s.size();) {
    const uint8_t c = static_cast<uint8_t>(s[k]);
    if (c < 0x80) {
      out.push_back(c);
      k += 1;
    } else if ((c & 0xE0) == 0xC0 && k + 1 < s.size()) {
      out.push_back(static_cast<uint16_t>((c & 0x1F) << 6 | (s[k + 1] & 0x3F)));
      k += 2;
    } else if ((c & 0xF8) == 0xF0 && k + 3 < s.size()) {
      const uint32_t v = (c & 0x07u) << 18 | (s[k + 1] & 0x3Fu) << 12 | (s[k + 2] & 0x3Fu) << 6 |
                         (s[k + 3] & 0x3Fu);
      out.push_back(static_cast<uint16_t>(0xD800 + ((v - 0x10000) >> 10)));
      out.push_back(static_cast<uint16_t>(0xDC00 + ((v - 0x10000) & 0x3FF)));
      k += 4;
    } else if ((c & 0xF0) == 0xE0 && k + 2 < s.size()) {
      out.push_back(
          static_cast<uint16_t>((c & 0x0F) << 12 | (s[k + 1] & 0x3F) << 6 | (s[k + 2] & 0x3F)));
      k += 3;
    } else {
      kit_refuse("a name that is not UTF-8");
    }
  }
  if (out.size() > 255) kit_refuse("an HFS Plus name has at most 255 UTF-16 units");
  return out;
}

struct Record {
  uint32_t parent;
  std::vector<uint16_t> name;
  Bytes data;
};

// Catalog order: parent, then the name, case folded (ASCII letters; U+0000 last) on HFS Plus,
// as it is on HFSX.
bool catalog_less(const Record& a, const Record& b, bool binary) {
  if (a.parent != b.parent) return a.parent < b.parent;
  auto fold = [binary](uint16_t c) -> uint32_t {
    if (binary) return c;
    if (c == 0) return 0xFFFF;
    return c >= 'A' && c <= 'Z' ? c + 32u : c;
  };
  for (size_t k = 0; k < a.name.size() && k < b.name.size(); ++k)
    if (fold(a.name[k]) != fold(b.name[k])) return fold(a.name[k]) < fold(b.name[k]);
  return a.name.size() < b.name.size();
}

Bytes catalog_key(uint32_t parent, const std::vector<uint16_t>& name) {
  Bytes k;
  put_be16(k, 0, static_cast<uint16_t>(6 + 2 * name.size()));
  put_be32(k, 2, parent);
  put_be16(k, 6, static_cast<uint16_t>(name.size()));
  for (size_t i = 0; i < name.size(); ++i) put_be16(k, 8 + 2 * i, name[i]);
  return k;
}

// A whole B-tree of sorted records (each its key then its data, `keys` their keys alone):
// leaves, index levels (index keys as the leaves' keys, or padded to `max_key` when not
// `variable_keys`), the header node. `compare_type` goes into the header.
Bytes build_btree(const std::vector<Bytes>& records, const std::vector<Bytes>& keys,
                  size_t node_size, uint16_t max_key, bool variable_keys, uint8_t compare_type) {
  const auto leaves = pack_btree_records(records, node_size);
  std::vector<std::vector<std::vector<Bytes>>> levels = {leaves};
  std::vector<std::vector<Bytes>> first_keys(1);
  for (size_t k = 0, r = 0; k < leaves.size(); r += leaves[k].size(), ++k)
    first_keys[0].push_back(keys[r]);
  while (levels.back().size() > 1) {
    size_t base = 1;
    for (const auto& l : levels) base += l.size();
    base -= levels.back().size();
    std::vector<Bytes> index;
    for (size_t k = 0; k < first_keys.back().size(); ++k) {
      Bytes key = first_keys.back()[k];
      if (!variable_keys) {
        key.resize(2 + size_t{max_key}, 0);
        put_be16(key, 0, max_key);
      }
      put_be32(key, key.size(), static_cast<uint32_t>(base + k));
      index.push_back(key);
    }
    const auto nodes = pack_btree_records(index, node_size);
    std::vector<Bytes> next_keys;
    for (size_t k = 0, r = 0; k < nodes.size(); r += nodes[k].size(), ++k)
      next_keys.push_back(first_keys.back()[r]);
    levels.push_back(nodes);
    first_keys.push_back(next_keys);
  }
  size_t total = 1;
  if (!leaves.empty())
    for (const auto& l : levels) total += l.size();
  const size_t map_bits = (node_size - 14 - 106 - 128 - 8) * 8;
  if (total > map_bits) kit_refuse("an HFS Plus B-tree of more nodes than one header map holds");
  Bytes tree(total * node_size, 0);
  uint32_t last_leaf = 0;
  const uint32_t root =
      leaves.empty() ? 0 : write_btree_levels(tree, node_size, levels, &last_leaf);
  Bytes head = btree_header_record(static_cast<uint16_t>(leaves.empty() ? 0 : levels.size()), root,
                                   static_cast<uint32_t>(records.size()), leaves.empty() ? 0 : 1,
                                   last_leaf, node_size, max_key, total);
  put_be32(head, 32, static_cast<uint32_t>(node_size));
  head[37] = compare_type;
  put_be32(head, 38, variable_keys ? 6 : 2);  // big keys, and variable index keys
  Bytes map(node_size - 14 - 106 - 128 - 8, 0);
  for (size_t k = 0; k < total; ++k) map[k / 8] |= static_cast<uint8_t>(0x80 >> (k % 8));
  write_btree_node(tree, node_size, 0, {head, Bytes(128, 0), map}, 1, 0);
  return tree;
}

struct Run {
  uint32_t start, count;
};

void put_fork(Bytes& b, size_t at, uint64_t length, uint32_t block_size,
              const std::vector<Run>& runs) {
  put_be64(b, at, length);
  uint32_t blocks = 0;
  for (const Run& r : runs) blocks += r.count;
  put_be32(b, at + 12, blocks);
  (void)block_size;
  for (size_t k = 0; k < 8 && k < runs.size(); ++k) {
    put_be32(b, at + 16 + 8 * k, runs[k].start);
    put_be32(b, at + 16 + 8 * k + 4, runs[k].count);
  }
}

// Appends `more` to `b` (resized and copied: GCC 12 warns, wrongly, of an insert at -O3).
void append(Bytes& b, const Bytes& more) {
  const size_t at = b.size();
  b.resize(at + more.size());
  if (!more.empty()) memcpy(&b[at], more.data(), more.size());
}

}  // namespace

Bytes build_hfsplus_volume(const std::vector<PlusFile>& files, const PlusOptions& o) {
  const uint32_t bs = o.block_size;
  const bool binary = o.hfsx;
  auto blocks_for = [bs](size_t bytes) { return static_cast<uint32_t>((bytes + bs - 1) / bs); };
  // Folders by parent and name, with their IDs in the order the paths first name them (the
  // private folder first when there are links): keyed so, a tree thousands deep costs each
  // folder's name, not its whole path.
  std::map<std::pair<uint32_t, std::string>, uint32_t> folders;
  std::vector<std::pair<uint32_t, std::pair<uint32_t, std::string>>> folder_list;  // id, key
  uint32_t next_id = kFirstId;
  bool links = false;
  for (const PlusFile& f : files) links = links || !f.link_to.empty();
  uint32_t private_id = 0;
  if (links) private_id = next_id++;
  // The folder a path's file is in, made as needed, and the file's own name.
  auto folder_of = [&](const std::string& path, std::string* name) {
    uint32_t parent = 2;
    size_t start = 0;
    for (size_t cut = path.find(':'); cut != std::string::npos; cut = path.find(':', start)) {
      std::pair<uint32_t, std::string> key(parent, path.substr(start, cut - start));
      auto it = folders.find(key);
      if (it == folders.end()) {
        it = folders.emplace(key, next_id++).first;
        folder_list.push_back({it->second, key});
      }
      parent = it->second;
      start = cut + 1;
    }
    *name = path.substr(start);
    return parent;
  };
  for (const PlusFile& f : files) {
    std::string name;
    folder_of(f.path, &name);
  }
  std::vector<uint32_t> ids;
  for (size_t k = 0; k < files.size(); ++k) ids.push_back(next_id++);
  // The targets of links: each gets an iNode number (its own file ID) and lives privately.
  std::map<std::string, uint32_t> inode_of;
  for (const PlusFile& f : files)
    if (!f.link_to.empty())
      for (size_t k = 0; k < files.size(); ++k)
        if (files[k].path == f.link_to) inode_of[f.link_to] = ids[k];

  auto folder_data = [](uint32_t id) {
    Bytes d(88, 0);
    put_be16(d, 0, 1);
    put_be32(d, 8, id);
    put_be32(d, 12, kDate);
    return d;
  };
  auto thread = [](uint16_t type, uint32_t parent, const std::vector<uint16_t>& name) {
    Bytes d;
    put_be16(d, 0, type);
    put_be16(d, 2, 0);
    put_be32(d, 4, parent);
    put_be16(d, 8, static_cast<uint16_t>(name.size()));
    for (size_t k = 0; k < name.size(); ++k) put_be16(d, 10 + 2 * k, name[k]);
    return d;
  };

  // Blocks: the first 1,536 bytes hold the boot blocks and the volume header; then the
  // allocation file, the extents file, the catalog, the forks. The trees' sizes depend only
  // on the records' count and sizes.
  const uint32_t allocation_at = (1536 + bs - 1) / bs;
  for (int pass = 0, extents_blocks = 1, catalog_blocks = 1; pass < 2; ++pass) {
    uint32_t next_block = allocation_at + 1;
    const uint32_t extents_at = next_block;
    next_block += static_cast<uint32_t>(extents_blocks);
    const uint32_t catalog_at = next_block;
    next_block += static_cast<uint32_t>(catalog_blocks);
    std::vector<Record> records;
    std::vector<std::pair<Bytes, Bytes>> overflow;  // key, data
    Bytes blocks_data;                              // the forks' blocks, from next_block on
    const uint32_t forks_at = next_block;
    auto take = [&](const Bytes& bytes, int pieces) {
      std::vector<Run> runs;
      const uint32_t count = blocks_for(bytes.size());
      if (count == 0) return runs;
      pieces = std::max(1, std::min<int>(pieces, static_cast<int>(count)));
      size_t at = 0;
      for (int p = 0; p < pieces; ++p) {
        const uint32_t n = count / pieces + (p < static_cast<int>(count % pieces) ? 1 : 0);
        runs.push_back({next_block, n});
        blocks_data.resize(size_t{next_block + n - forks_at} * bs, 0);
        const size_t len = std::min(bytes.size() - at, size_t{n} * bs);
        memcpy(&blocks_data[size_t{next_block - forks_at} * bs], bytes.data() + at, len);
        at += len;
        next_block += n + (p + 1 < pieces ? 1 : 0);
      }
      return runs;
    };
    std::map<std::string, Bytes> rsrc_forks;  // each file's resource fork data, by path
    const std::vector<uint16_t> volume_name = utf16("Test");
    records.push_back({1, volume_name, folder_data(2)});
    records.push_back({2, {}, thread(3, 1, volume_name)});
    if (links) {
      records.push_back({2, utf16(kPrivate), folder_data(private_id)});
      records.push_back({private_id, {}, thread(3, 2, utf16(kPrivate))});
    }
    for (const auto& [id, key] : folder_list) {
      records.push_back({key.first, utf16(key.second), folder_data(id)});
      records.push_back({id, {}, thread(3, key.first, utf16(key.second))});
    }
    for (size_t k = 0; k < files.size(); ++k) {
      const PlusFile& f = files[k];
      std::string name;
      uint32_t parent = folder_of(f.path, &name);
      Bytes d(248, 0);
      put_be16(d, 0, 2);
      put_be16(d, 2, 2);
      put_be32(d, 8, ids[k]);
      put_be32(d, 12, kDate);
      put_be16(d, 42, 0100644);
      memcpy(&d[48], "rsrcRSED", 8);
      std::vector<uint16_t> stored = utf16(name);
      if (!f.link_to.empty()) {
        memcpy(&d[48], "hlnkhfs+", 8);
        put_be32(d, 44, inode_of.at(f.link_to));
      } else {
        if (inode_of.count(f.path)) {
          // The target: an iNode file in the private folder, and a link where it was.
          Bytes link = d;
          memcpy(&link[48], "hlnkhfs+", 8);
          put_be32(link, 44, ids[k]);
          put_be32(link, 8, next_id + static_cast<uint32_t>(k));
          records.push_back({parent, stored, link});
          records.push_back({next_id + static_cast<uint32_t>(k), {}, thread(4, parent, stored)});
          parent = private_id;
          stored = utf16("iNode" + std::to_string(ids[k]));
          put_be32(d, 44, 2);
        }
        const std::vector<Run> data_runs = take(f.data_fork, f.data_pieces);
        const std::vector<Run> rsrc_runs =
            f.same_blocks_as.empty() ? take(f.resource_fork, f.pieces) : std::vector<Run>();
        if (f.compressed) d[41] |= 0x20;  // UF_COMPRESSED, in the owner's flags
        put_fork(d, 88, f.data_fork.size(), bs, data_runs);
        put_fork(d, 168, f.resource_fork.size(), bs, rsrc_runs);
        if (!f.same_blocks_as.empty()) {
          if (!rsrc_forks.count(f.same_blocks_as)) kit_refuse("a fork sharing an unknown one's");
          memcpy(&d[168], rsrc_forks[f.same_blocks_as].data(), 80);
        }
        rsrc_forks[f.path] = Bytes(d.begin() + 168, d.begin() + 248);
        // Each fork's extents past its first eight, in the overflow file's order: the file,
        // the data fork (0x00) before the resource fork (0xFF), the first block.
        for (const auto& [fork_type, runs] : {std::make_pair(uint8_t{0x00}, &data_runs),
                                              std::make_pair(uint8_t{0xFF}, &rsrc_runs)}) {
          uint32_t covered = 0;
          for (size_t r = 0; r < runs->size(); ++r) {
            if (r >= 8 && r % 8 == 0) {
              Bytes key(12, 0);
              put_be16(key, 0, 10);
              key[2] = fork_type;
              put_be32(key, 4, ids[k]);
              put_be32(key, 8, covered);
              Bytes ext(64, 0);
              for (size_t e = 0; e < 8 && r + e < runs->size(); ++e) {
                put_be32(ext, 8 * e, (*runs)[r + e].start);
                put_be32(ext, 8 * e + 4, (*runs)[r + e].count);
              }
              overflow.push_back({key, ext});
            }
            covered += (*runs)[r].count;
          }
        }
      }
      records.push_back({parent, stored, d});
      records.push_back({ids[k], {}, thread(4, parent, stored)});
    }
    std::sort(records.begin(), records.end(),
              [binary](const Record& a, const Record& b) { return catalog_less(a, b, binary); });
    std::vector<Bytes> catalog_records, catalog_keys;
    for (const Record& r : records) {
      const Bytes key = catalog_key(r.parent, r.name);
      Bytes rec = key;
      rec.insert(rec.end(), r.data.begin(), r.data.end());
      catalog_keys.push_back(key);
      catalog_records.push_back(rec);
    }
    std::vector<Bytes> overflow_records, overflow_keys;
    for (const auto& [key, data] : overflow) {
      Bytes rec = key;
      rec.insert(rec.end(), data.begin(), data.end());
      overflow_keys.push_back(key);
      overflow_records.push_back(rec);
    }
    const Bytes catalog =
        build_btree(catalog_records, catalog_keys, o.node_size, 516, true, binary ? 0xBC : 0xCF);
    const Bytes extents = build_btree(overflow_records, overflow_keys, o.node_size, 10, false, 0);
    if (pass == 0) {
      extents_blocks = static_cast<int>(blocks_for(extents.size()));
      catalog_blocks = static_cast<int>(blocks_for(catalog.size()));
      continue;
    }
    // And the last 1,024 bytes for the alternate volume header, in blocks of their own.
    const uint32_t total = next_block + (1024 + bs - 1) / bs;
    if (total > bs * 8) kit_refuse("an HFS Plus volume larger than one bitmap block");
    Bytes image(size_t{total} * bs, 0);
    memcpy(&image[size_t{extents_at} * bs], extents.data(), extents.size());
    memcpy(&image[size_t{catalog_at} * bs], catalog.data(), catalog.size());
    if (!blocks_data.empty())
      memcpy(&image[size_t{forks_at} * bs], blocks_data.data(), blocks_data.size());
    for (uint32_t b = 0; b < total; ++b)
      image[size_t{allocation_at} * bs + b / 8] |= static_cast<uint8_t>(0x80 >> (b % 8));
    Bytes h(512, 0);
    put_be16(h, 0, binary ? 0x4858 : 0x482B);
    put_be16(h, 2, binary ? 5 : 4);
    put_be32(h, 4, 0x00000100);
    memcpy(&h[8], "10.0", 4);
    put_be32(h, 16, kDate);
    put_be32(h, 32, static_cast<uint32_t>(files.size()));
    put_be32(h, 36, static_cast<uint32_t>(folders.size() + (links ? 1 : 0)));
    put_be32(h, 40, bs);
    put_be32(h, 44, o.claimed_blocks ? o.claimed_blocks : total);
    put_be32(h, 64, next_id + static_cast<uint32_t>(files.size()));
    put_fork(h, 112, bs, bs, {{allocation_at, 1}});
    put_fork(h, 192, extents.size(), bs, {{extents_at, static_cast<uint32_t>(extents_blocks)}});
    put_fork(h, 272, catalog.size(), bs, {{catalog_at, static_cast<uint32_t>(catalog_blocks)}});
    memcpy(&image[1024], h.data(), h.size());
    memcpy(&image[image.size() - 1024], h.data(), h.size());
    return image;
  }
  return {};
}

Bytes wrap_in_hfs(const Bytes& plus) {
  // An HFS volume of 512-byte blocks whose allocation area starts at sector 3 and holds the
  // HFS Plus volume from its first block on.
  const uint32_t blocks = static_cast<uint32_t>((plus.size() + 511) / 512);
  if (blocks > 0xFFFF) kit_refuse("an HFS wrapper holds at most 65,535 blocks");
  Bytes image(3 * 512, 0);
  append(image, plus);
  image.resize(3 * 512 + size_t{blocks} * 512 + 1024, 0);
  Bytes mdb(162, 0);
  put_be16(mdb, 0, 0x4244);
  put_be16(mdb, 18, static_cast<uint16_t>(blocks));
  put_be32(mdb, 20, 512);
  put_be16(mdb, 28, 3);
  put_be16(mdb, 124, 0x482B);
  put_be16(mdb, 126, 0);
  put_be16(mdb, 128, static_cast<uint16_t>(blocks));
  memcpy(&image[1024], mdb.data(), mdb.size());
  return image;
}

Bytes build_gpt_disk(const Bytes& volume) {
  auto le = [](Bytes& b, size_t at, uint64_t v, int n) {
    for (int k = 0; k < n; ++k) b[at + k] = static_cast<uint8_t>(v >> (8 * k));
  };
  const uint64_t first = 40, sectors = (volume.size() + 511) / 512;
  Bytes disk(first * 512, 0);
  disk[446 + 4] = 0xEE;  // the protective MBR's one entry
  le(disk, 446 + 8, 1, 4);
  le(disk, 446 + 12, first + sectors, 4);
  disk[510] = 0x55;
  disk[511] = 0xAA;
  memcpy(&disk[512], "EFI PART", 8);
  le(disk, 512 + 72, 2, 8);    // entries at sector 2
  le(disk, 512 + 80, 128, 4);  // 128 entries
  le(disk, 512 + 84, 128, 4);  // of 128 bytes
  static const uint8_t kType[16] = {0x00, 0x53, 0x46, 0x48, 0x00, 0x00, 0xAA, 0x11,
                                    0xAA, 0x11, 0x00, 0x30, 0x65, 0x43, 0xEC, 0xAC};
  memcpy(&disk[1024], kType, 16);
  le(disk, 1024 + 32, first, 8);
  le(disk, 1024 + 40, first + sectors - 1, 8);
  append(disk, volume);
  disk.resize(static_cast<size_t>(first + sectors) * 512, 0);
  return disk;
}

Bytes build_mbr_disk(const Bytes& volume) {
  const uint32_t first = 8, sectors = static_cast<uint32_t>((volume.size() + 511) / 512);
  Bytes disk(size_t{first} * 512, 0);
  uint8_t* e = &disk[446];
  e[4] = 0xAF;
  for (int k = 0; k < 4; ++k) {
    e[8 + k] = static_cast<uint8_t>(first >> (8 * k));
    e[12 + k] = static_cast<uint8_t>(sectors >> (8 * k));
  }
  disk[510] = 0x55;
  disk[511] = 0xAA;
  append(disk, volume);
  return disk;
}
