#include "hfs_image.h"

#include <algorithm>
#include <cstring>
#include <map>

#include "btree_nodes.h"

namespace {

constexpr size_t kNode = 512;
// The allocation block size of the volume being built.
uint32_t g_block = 512;
constexpr uint32_t kFirstId = 16;  // the first catalog node ID of a user's file or folder

// A B-tree record: its key (length byte first) and its data.
struct Record {
  Bytes key;
  Bytes data;
};

// Key order of the catalog: parent ID, then the name ignoring ASCII case.
bool catalog_less(const Record& a, const Record& b) {
  const uint32_t pa = uint32_t{a.key[2]} << 24 | a.key[3] << 16 | a.key[4] << 8 | a.key[5];
  const uint32_t pb = uint32_t{b.key[2]} << 24 | b.key[3] << 16 | b.key[4] << 8 | b.key[5];
  if (pa != pb) return pa < pb;
  auto fold = [](uint8_t c) { return c >= 'a' && c <= 'z' ? c - 32 : c; };
  const size_t la = a.key[6], lb = b.key[6];
  for (size_t k = 0; k < la && k < lb; ++k)
    if (fold(a.key[7 + k]) != fold(b.key[7 + k])) return fold(a.key[7 + k]) < fold(b.key[7 + k]);
  return la < lb;
}

Bytes catalog_key(uint32_t parent, const std::string& name) {
  Bytes k = {static_cast<uint8_t>(6 + name.size()), 0};
  put_be32(k, 2, parent);
  k.push_back(static_cast<uint8_t>(name.size()));
  for (char c : name) k.push_back(static_cast<uint8_t>(c));
  return k;
}

// A record as it is stored in a node: the key padded to an even length, then the data.
Bytes stored(const Record& r) {
  Bytes b = r.key;
  if (b.size() % 2) b.push_back(0);
  b.insert(b.end(), r.data.begin(), r.data.end());
  return b;
}

// A whole B-tree file of sorted `records`, index keys padded to `max_key` bytes.
Bytes build_btree(const std::vector<Record>& records, uint16_t max_key) {
  std::vector<Bytes> leaf_records;
  for (const Record& r : records) leaf_records.push_back(stored(r));
  const std::vector<std::vector<Bytes>> leaves = pack_btree_records(leaf_records, kNode);
  // Levels of nodes, leaves first; each node's first key, for the level above.
  std::vector<std::vector<std::vector<Bytes>>> levels = {leaves};
  std::vector<std::vector<Bytes>> first_keys = {{}};
  {
    size_t k = 0;
    for (const auto& node : leaves) {
      first_keys[0].push_back(records[k].key);
      k += node.size();
    }
  }
  while (levels.back().size() > 1) {
    std::vector<Bytes> index;
    const size_t base = [&] {
      size_t n = 1;
      for (const auto& l : levels) n += l.size();
      return n - levels.back().size();
    }();
    for (size_t k = 0; k < first_keys.back().size(); ++k) {
      Bytes key = first_keys.back()[k];
      key.resize(size_t{max_key} + 1, 0);
      key[0] = static_cast<uint8_t>(max_key);
      Record r{key, {}};
      put_be32(r.data, 0, static_cast<uint32_t>(base + k));
      index.push_back(stored(r));
    }
    const auto nodes = pack_btree_records(index, kNode);
    std::vector<Bytes> keys;
    size_t k = 0;
    for (const auto& node : nodes) {
      keys.push_back(first_keys.back()[k]);
      k += node.size();
    }
    levels.push_back(nodes);
    first_keys.push_back(keys);
  }
  size_t tree_nodes = 1;
  for (const auto& l : levels) tree_nodes += leaves.empty() ? 0 : l.size();
  // The header node's map has a bit for each of the first 2,048 nodes; a larger tree
  // continues it in map nodes after the others, each one record of 492 bytes (the node less
  // its descriptor, two offsets and two bytes of free space).
  constexpr size_t kHeaderMapBits = (kNode - 8 - 248) * 8;
  constexpr size_t kMapNodeBytes = kNode - 20;
  size_t map_nodes = 0;
  while (kHeaderMapBits + map_nodes * kMapNodeBytes * 8 < tree_nodes + map_nodes) ++map_nodes;
  const size_t total = tree_nodes + map_nodes;
  Bytes tree(total * kNode, 0);
  uint32_t last_leaf = 0;
  const uint32_t root = leaves.empty() ? 0 : write_btree_levels(tree, kNode, levels, &last_leaf);
  // The header node: its header record, a user record and the node map; every node is used.
  const Bytes head =
      btree_header_record(static_cast<uint16_t>(leaves.empty() ? 0 : levels.size()), root,
                          static_cast<uint32_t>(records.size()), leaves.empty() ? 0 : 1,
                          static_cast<uint32_t>(leaves.size()), kNode, max_key, total);
  std::vector<Bytes> maps(1 + map_nodes);
  maps[0].assign(kHeaderMapBits / 8, 0);
  for (size_t m = 1; m <= map_nodes; ++m) maps[m].assign(kMapNodeBytes, 0);
  for (size_t k = 0; k < total; ++k) {
    const size_t m = k < kHeaderMapBits ? 0 : 1 + (k - kHeaderMapBits) / (kMapNodeBytes * 8);
    const size_t bit = m == 0 ? k : (k - kHeaderMapBits) % (kMapNodeBytes * 8);
    maps[m][bit / 8] |= static_cast<uint8_t>(0x80 >> (bit % 8));
  }
  write_btree_node(tree, kNode, 0, {head, Bytes(128, 0), maps[0]}, 1, 0);
  for (size_t m = 1; m <= map_nodes; ++m) {
    const size_t at = tree_nodes + m - 1;
    write_btree_node(tree, kNode, at, {maps[m]}, 2, 0);
    // Linked from the header node, one to the next.
    put_be32(tree, (m == 1 ? 0 : at - 1) * kNode, static_cast<uint32_t>(at));
  }
  return tree;
}

struct Layout {
  Bytes blocks;  // the allocation blocks
  uint32_t next = 0;
  // Takes `count` blocks, or that many in `pieces` runs with a free block between two.
  std::vector<std::pair<uint16_t, uint16_t>> take(uint32_t count, int pieces = 1) {
    std::vector<std::pair<uint16_t, uint16_t>> runs;
    if (count == 0) return runs;
    // Allocation block numbers and counts are 16-bit in an HFS volume.
    if (next + uint64_t{count} + static_cast<uint64_t>(pieces) > 0xFFFF)
      kit_refuse("an HFS volume holds at most 65,535 allocation blocks");
    pieces = std::max(1, std::min<int>(pieces, static_cast<int>(count)));
    for (int p = 0; p < pieces; ++p) {
      const uint32_t n = count / pieces + (p < static_cast<int>(count % pieces) ? 1 : 0);
      runs.push_back({static_cast<uint16_t>(next), static_cast<uint16_t>(n)});
      next += n + (p + 1 < pieces ? 1 : 0);
    }
    blocks.resize(size_t{next} * g_block, 0);
    return runs;
  }
  void put(const std::vector<std::pair<uint16_t, uint16_t>>& runs, const Bytes& bytes) {
    size_t at = 0;
    for (const auto& [start, count] : runs) {
      const size_t n = std::min(bytes.size() - at, size_t{count} * g_block);
      memcpy(&blocks[size_t{start} * g_block], bytes.data() + at, n);
      at += n;
    }
  }
};

void put_extents(Bytes& b, size_t at, const std::vector<std::pair<uint16_t, uint16_t>>& runs,
                 size_t from) {
  for (size_t k = 0; k < 3 && from + k < runs.size(); ++k) {
    put_be16(b, at + 4 * k, runs[from + k].first);
    put_be16(b, at + 4 * k + 2, runs[from + k].second);
  }
}

uint32_t blocks_for(size_t bytes) { return static_cast<uint32_t>((bytes + g_block - 1) / g_block); }

}  // namespace

Bytes build_hfs_volume(const std::vector<ImageFile>& files, const std::string& volume,
                       size_t min_size, uint32_t block_size) {
  g_block = block_size;
  // Folders first: every folder any file's path names, each with its ID.
  std::map<std::string, uint32_t> folder_ids = {{"", 2}};
  uint32_t next_id = kFirstId;
  std::vector<Record> catalog;
  auto parent_of = [&](const std::string& path, std::string* name) {
    const size_t cut = path.rfind(':');
    *name = cut == std::string::npos ? path : path.substr(cut + 1);
    return cut == std::string::npos ? std::string() : path.substr(0, cut);
  };
  for (const ImageFile& f : files) {
    // Each folder of the path, outermost first.
    for (size_t cut = f.path.find(':'); cut != std::string::npos; cut = f.path.find(':', cut + 1))
      if (!folder_ids.count(f.path.substr(0, cut))) folder_ids[f.path.substr(0, cut)] = next_id++;
  }
  auto folder_record = [](uint32_t id) {
    Bytes d(70, 0);
    d[0] = 1;
    put_be32(d, 6, id);
    return d;
  };
  auto thread = [](uint8_t type, uint32_t parent, const std::string& name) {
    Bytes d(46, 0);
    d[0] = type;
    put_be32(d, 10, parent);
    d[14] = static_cast<uint8_t>(name.size());
    for (size_t k = 0; k < name.size(); ++k) d[15 + k] = static_cast<uint8_t>(name[k]);
    return d;
  };
  catalog.push_back({catalog_key(1, volume), folder_record(2)});
  catalog.push_back({catalog_key(2, ""), thread(3, 1, volume)});
  for (const auto& [path, id] : folder_ids) {
    if (path.empty()) continue;
    std::string name;
    const std::string parent = parent_of(path, &name);
    catalog.push_back({catalog_key(folder_ids[parent], name), folder_record(id)});
    catalog.push_back({catalog_key(id, ""), thread(3, folder_ids[parent], name)});
  }

  // The B-tree files come first on the volume; their sizes depend on the files' records,
  // which are the same size whatever their extents, so the layout is found in two passes.
  std::vector<Record> overflow;
  struct Placed {
    uint32_t id;
    std::vector<std::pair<uint16_t, uint16_t>> data, resource;
  };
  std::vector<Placed> placed;
  for (size_t k = 0; k < files.size(); ++k) placed.push_back({next_id++, {}, {}});
  Layout layout;
  uint32_t extents_blocks = 0, catalog_blocks = 0;
  for (int pass = 0; pass < 2; ++pass) {
    layout = Layout();
    std::vector<Record> records = catalog;
    overflow.clear();
    const auto extents_runs = layout.take(std::max<uint32_t>(extents_blocks, 1));
    const auto catalog_runs = layout.take(std::max<uint32_t>(catalog_blocks, 1));
    for (size_t k = 0; k < files.size(); ++k) {
      const ImageFile& f = files[k];
      Placed& p = placed[k];
      p.data = layout.take(blocks_for(f.data_fork.size()));
      p.resource = layout.take(blocks_for(f.resource_fork.size()), f.pieces);
      layout.put(p.data, f.data_fork);
      layout.put(p.resource, f.resource_fork);
      std::string name;
      const std::string parent = parent_of(f.path, &name);
      Bytes d(102, 0);
      d[0] = 2;
      memcpy(&d[4], "rsrcRSED", 8);
      put_be32(d, 20, p.id);
      put_be32(d, 26, static_cast<uint32_t>(f.data_fork.size()));
      put_be32(d, 30, blocks_for(f.data_fork.size()) * g_block);
      put_be32(d, 36, static_cast<uint32_t>(f.resource_fork.size()));
      put_be32(d, 40, blocks_for(f.resource_fork.size()) * g_block);
      put_extents(d, 74, p.data, 0);
      put_extents(d, 86, p.resource, 0);
      records.push_back({catalog_key(folder_ids[parent], name), d});
      uint32_t covered = 0;
      for (size_t r = 0; r < p.resource.size(); ++r) {
        if (r >= 3 && r % 3 == 0) {
          Bytes key = {7, 0xFF};
          put_be32(key, 2, p.id);
          put_be16(key, 6, static_cast<uint16_t>(covered));
          Bytes ext(12, 0);
          put_extents(ext, 0, p.resource, r);
          overflow.push_back({key, ext});
        }
        covered += p.resource[r].second;
      }
    }
    std::sort(records.begin(), records.end(), catalog_less);
    const Bytes extents_tree = build_btree(overflow, 7);
    const Bytes catalog_tree = build_btree(records, 37);
    extents_blocks = blocks_for(extents_tree.size());
    catalog_blocks = blocks_for(catalog_tree.size());
    if (pass == 0) continue;
    layout.put(extents_runs, extents_tree);
    layout.put(catalog_runs, catalog_tree);
  }

  const uint32_t used_blocks = layout.next;
  const uint32_t total_blocks =
      std::max<uint32_t>(used_blocks, static_cast<uint32_t>(min_size / g_block));
  layout.blocks.resize(size_t{total_blocks} * g_block, 0);
  const uint32_t bitmap_sectors = (total_blocks + 4095) / 4096;
  const uint32_t first_sector = 3 + bitmap_sectors;
  Bytes image(size_t{first_sector} * 512, 0);
  image.insert(image.end(), layout.blocks.begin(), layout.blocks.end());
  image.resize(image.size() + 1024, 0);  // the alternate directory block and a spare sector
  Bytes mdb(162, 0);
  put_be16(mdb, 0, 0x4244);
  put_be16(mdb, 12, static_cast<uint16_t>(files.size()));
  put_be16(mdb, 14, 3);
  put_be16(mdb, 18, static_cast<uint16_t>(total_blocks));
  put_be32(mdb, 20, g_block);
  put_be32(mdb, 24, 4 * g_block);
  put_be16(mdb, 28, static_cast<uint16_t>(first_sector));
  put_be32(mdb, 30, next_id);
  put_be16(mdb, 34, static_cast<uint16_t>(total_blocks - used_blocks));
  mdb[36] = static_cast<uint8_t>(volume.size());
  for (size_t k = 0; k < volume.size() && k < 27; ++k)
    mdb[37 + k] = static_cast<uint8_t>(volume[k]);
  put_be32(mdb, 74, extents_blocks * g_block);
  put_be32(mdb, 78, catalog_blocks * g_block);
  put_be32(mdb, 84, static_cast<uint32_t>(files.size()));
  put_be32(mdb, 88, static_cast<uint32_t>(folder_ids.size() - 1));
  put_be32(mdb, 130, extents_blocks * g_block);
  put_be16(mdb, 134, 0);
  put_be16(mdb, 136, static_cast<uint16_t>(extents_blocks));
  put_be32(mdb, 146, catalog_blocks * g_block);
  put_be16(mdb, 150, static_cast<uint16_t>(extents_blocks));
  put_be16(mdb, 152, static_cast<uint16_t>(catalog_blocks));
  memcpy(&image[1024], mdb.data(), mdb.size());
  memcpy(&image[image.size() - 1024], mdb.data(), mdb.size());
  // Every block up to the last file's is in use, but the gaps between pieces of split forks.
  for (uint32_t b = 0; b < used_blocks; ++b) image[3 * 512 + b / 8] |= 0x80 >> (b % 8);
  for (const Placed& p : placed)
    for (size_t r = 0; r + 1 < p.resource.size(); ++r) {
      const uint32_t gap = p.resource[r].first + p.resource[r].second;
      image[3 * 512 + gap / 8] &= static_cast<uint8_t>(~(0x80 >> (gap % 8)));
    }
  return image;
}

Bytes wrap_diskcopy42(const Bytes& disk, const std::string& name) {
  Bytes b(84, 0);
  b[0] = static_cast<uint8_t>(name.size());
  for (size_t k = 0; k < name.size() && k < 63; ++k) b[1 + k] = static_cast<uint8_t>(name[k]);
  put_be32(b, 64, static_cast<uint32_t>(disk.size()));
  uint32_t sum = 0;  // add each big-endian word, then rotate right by one
  for (size_t k = 0; k + 1 < disk.size(); k += 2) {
    sum += static_cast<uint32_t>(disk[k] << 8 | disk[k + 1]);
    sum = sum >> 1 | sum << 31;
  }
  put_be32(b, 72, sum);
  b[80] = 3;  // a 1440 KiB disk
  b[81] = 0x22;
  put_be16(b, 82, 0x0100);
  b.insert(b.end(), disk.begin(), disk.end());
  return b;
}

Bytes build_partitioned_disk(const std::vector<Bytes>& volumes) {
  const uint32_t entries = static_cast<uint32_t>(volumes.size() + 1);
  Bytes b(512 * (1 + size_t{entries}), 0);
  put_be16(b, 0, 0x4552);
  put_be16(b, 2, 512);
  auto entry = [&](uint32_t k, uint32_t start, uint32_t count, const char* name, const char* type) {
    const size_t at = 512 * size_t{k};
    put_be16(b, at, 0x504D);
    put_be32(b, at + 4, entries);
    put_be32(b, at + 8, start);
    put_be32(b, at + 12, count);
    memcpy(&b[at + 16], name, strlen(name));
    memcpy(&b[at + 48], type, strlen(type));
  };
  entry(1, 1, entries, "Apple", "Apple_partition_map");
  for (size_t k = 0; k < volumes.size(); ++k) {
    const uint32_t start = static_cast<uint32_t>(b.size() / 512);
    entry(static_cast<uint32_t>(k + 2), start, static_cast<uint32_t>(volumes[k].size() / 512),
          "Volume", "Apple_HFS");
    b.insert(b.end(), volumes[k].begin(), volumes[k].end());
  }
  put_be32(b, 4, static_cast<uint32_t>(b.size() / 512));
  return b;
}
