/*
 * Finds records in big-endian B-trees on a disk volume, maps a fork's blocks to byte ranges, and
 * turns folder IDs into paths. Tree reads go through VolumeFile's cache; open_btree must fill a
 * BTree before read_node, which checks a node's offsets so that node_record can use them
 * unchecked. walk_leaves and btree_find build on that pair. fork_extents gathers extents, with
 * BlockMap refusing a block claimed twice. Folders climbs parent links and reuses the start of the
 * last path it built.
 */
#include "btree.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "platform.h"

namespace {

constexpr size_t kChunk = 64 * 1024;

}  // namespace

bool VolumeFile::read(uint64_t pos, size_t len, uint8_t* out) {
  if (pos > length || len > length - pos) return false;
  // Testing `pos < cache_start` first keeps the subtraction after it from wrapping.
  if (pos < cache_start || pos - cache_start + len > cache.size()) {
    // Reads ahead up to kChunk but not past the file's end: at 100000 in a file of 120000 bytes, a
    // short read fetches 20000. A `len` above kChunk is fetched whole.
    if (!fill(pos, std::max(len, std::min<size_t>(kChunk, static_cast<size_t>(length - pos)))))
      return false;
  }
  memcpy(out, cache.data() + (pos - cache_start), len);
  return true;
}

bool VolumeFile::fill(uint64_t pos, size_t len) {
  cache.resize(len);
  cache_start = pos;
  if (read_extents(volume->fd, extents, pos, cache.data(), len) == len) return true;
  // Bytes of a failed read must not answer a later one, so the cache is left empty.
  cache.clear();
  return false;
}

bool open_btree(VolumeFile& file, BTree* t) {
  uint8_t header[512];
  if (!file.read(0, sizeof header, header)) return false;
  t->file = &file;
  t->depth = be16(header + 14);
  t->root = be32(header + 16);
  t->records = be32(header + 20);
  t->first_leaf = be32(header + 24);
  t->node_size = be16(header + 32);
  t->total = be32(header + 36);
  if (t->node_size < 512 || t->node_size > 32768 || t->node_size % 2 != 0) return false;
  // Multiplied in 64 bits, as 2^20 nodes of 4096 bytes would already wrap to 0 in 32. Every node
  // number below `total` then lies inside the file.
  return uint64_t{t->total} * t->node_size <= file.length;
}

bool read_node(const BTree& t, uint32_t n, std::vector<uint8_t>* node, uint16_t* records) {
  if (n >= t.total) return false;
  node->resize(t.node_size);
  if (!t.file->read(uint64_t{n} * t.node_size, t.node_size, node->data())) return false;
  *records = be16(&(*node)[10]);
  // The offsets stand at the node's end in reverse, one per record and one more for where the last
  // record ends. With 3 records in a 512-byte node the table takes 8 bytes, and record 0 starts at
  // the offset stored at 510 and ends at the one stored at 508.
  const size_t table = 2 * (size_t{*records} + 1);
  if (14 + table > t.node_size) return false;
  for (uint16_t k = 0; k < *records; ++k) {
    const size_t start = be16(&(*node)[t.node_size - 2 * (size_t{k} + 1)]);
    const size_t end = be16(&(*node)[t.node_size - 2 * (size_t{k} + 2)]);
    // Each end is the next record's start, so records that pass are in order, nonempty and apart
    // from both the 14-byte node header and the table.
    if (start < 14 || end <= start || end > t.node_size - table) return false;
  }
  return true;
}

// `k` must be below the count read_node gave for this node. The pointer goes into `node` and is
// good until that is read into again.
const uint8_t* node_record(const BTree& t, const std::vector<uint8_t>& node, uint16_t k,
                           size_t* len) {
  const size_t start = be16(&node[t.node_size - 2 * (size_t{k} + 1)]);
  *len = be16(&node[t.node_size - 2 * (size_t{k} + 2)]) - start;
  return &node[start];
}

bool walk_leaves(const BTree& t, bool need_leaves,
                 const std::function<bool(const uint8_t*, size_t)>& each) {
  // A tree of depth 0 is a valid empty one, unless the caller needs leaves.
  if (t.depth == 0 || t.first_leaf == 0) return !need_leaves && t.depth == 0;
  std::vector<uint8_t> node;
  uint32_t visited = 0;
  // Each leaf's backward link names the leaf the walk came from (none for the first): leaves
  // whose forward links loop break that at the first node met twice, so the walk ends within
  // one round of the loop however many nodes the header claims.
  uint32_t previous = 0;
  for (uint32_t n = t.first_leaf; n != 0;) {
    uint16_t records = 0;
    // Node 0 holds the tree's header, so at most total - 1 nodes can be leaves: with a total of 5,
    // a fifth leaf is refused.
    if (++visited >= t.total || !read_node(t, n, &node, &records)) return false;
    if (node[8] != 0xFF || be32(&node[4]) != previous) return false;
    previous = n;
    for (uint16_t k = 0; k < records; ++k) {
      size_t len = 0;
      const uint8_t* rec = node_record(t, node, k, &len);
      // A callback that stops early gives the same false as a damaged tree; a caller that must
      // tell them apart has to note it itself.
      if (!each(rec, len)) return false;
    }
    n = be32(&node[0]);
  }
  return true;
}

bool record_data(const uint8_t* rec, size_t len, size_t need, const uint8_t** data, bool big_keys) {
  // The key (its length in its first byte, or two), then the data from an even offset.
  const size_t key = big_keys ? (len < 2 ? len : 2 + size_t{be16(rec)}) : size_t{rec[0]} + 1;
  // With one-byte lengths, keys of 6 and 7 bytes both put the data at 8: 7 is rounded up, 8 is
  // even already.
  const size_t at = (key + 1) & ~size_t{1};
  if (at > len || need > len - at) return false;
  *data = rec + at;
  return true;
}

bool btree_find(const BTree& t, const std::function<int(const uint8_t*, size_t)>& compare,
                std::vector<uint8_t>* found) {
  // A tree of at most 2^32 nodes whose index nodes have two children or more has at most 32
  // levels, and none has more levels than nodes: a header that claims more is damage, and a
  // search reads at most that many nodes, none of them twice.
  if (t.depth == 0 || t.root == 0 || t.depth > kMaxTreeDepth || t.depth > t.total) return false;
  std::vector<uint8_t> node;
  uint32_t path[kMaxTreeDepth];
  uint32_t n = t.root;
  for (uint16_t level = t.depth; level >= 1; --level) {
    uint16_t records = 0;
    const size_t depth = t.depth - level;
    for (size_t k = 0; k < depth; ++k)
      if (path[k] == n) return false;
    path[depth] = n;
    if (!read_node(t, n, &node, &records)) return false;
    const bool leaf = level == 1;
    if (node[8] != (leaf ? 0xFF : 0x00)) return false;
    // The last record whose key sorts at or before the one looked for.
    int at = -1;
    // Relies on keys in ascending order: among 10, 20 and 30, a search for 25 goes down through
    // 20. If even the first key sorts after the one sought, the tree doesn't hold it.
    for (uint16_t k = 0; k < records; ++k) {
      size_t len = 0;
      const uint8_t* rec = node_record(t, node, k, &len);
      if (len < 2 || compare(rec, len) > 0) break;
      at = k;
    }
    if (at < 0) return false;
    size_t len = 0;
    const uint8_t* rec = node_record(t, node, static_cast<uint16_t>(at), &len);
    if (leaf) {
      // An index key need only sort at or before the one sought, but a leaf's must equal it.
      if (compare(rec, len) != 0) return false;
      found->assign(rec, rec + len);
      return true;
    }
    const uint8_t* child = nullptr;
    if (!record_data(rec, len, 4, &child, t.big_keys)) return false;
    n = be32(child);
  }
  return false;
}

BlockMap::BlockMap(uint64_t volume_blocks) : blocks(volume_blocks) {
  // Small volumes get a bit per block, rounded up to whole bytes (10 blocks take 2); larger ones
  // use `runs`, which grows with the pieces taken, not the volume's size.
  if (blocks <= kMaxBitmapBlocks) bits.assign(static_cast<size_t>((blocks + 7) / 8), 0);
}

bool BlockMap::take(uint64_t first, uint64_t count) {
  if (first > blocks || count > blocks - first) return false;
  if (blocks <= kMaxBitmapBlocks) {
    for (uint64_t b = first; b < first + count; ++b) {
      uint8_t& byte = bits[static_cast<size_t>(b / 8)];
      // The high bit is the lowest block: block 10 is 0x20 in byte 1. A refusal midway leaves the
      // blocks before it marked.
      const uint8_t bit = static_cast<uint8_t>(0x80 >> (b % 8));
      if (byte & bit) return false;
      byte |= bit;
    }
    return true;
  }
  if (count == 0) return true;
  const uint64_t end = first + count;
  // `runs` maps each run's start to the block after its end. Runs never overlap, so only the two
  // neighbours can collide with a new one. Those that touch are merged: with 0-4 and 6-9 held,
  // taking 2 blocks at 4 leaves just 0-9.
  auto next = runs.lower_bound(first);  // the first run starting at or after `first`
  if (next != runs.end() && next->first < end) return false;
  auto before = next == runs.begin() ? runs.end() : std::prev(next);
  if (before != runs.end() && before->second > first) return false;
  const bool joins_before = before != runs.end() && before->second == first;
  const bool joins_next = next != runs.end() && next->first == end;
  if (joins_before && joins_next) {
    before->second = next->second;
    runs.erase(next);
  } else if (joins_before) {
    before->second = end;
  } else if (joins_next) {
    const uint64_t next_end = next->second;
    // A map's key can't be changed, so a run that grows downwards is put in anew under its lower
    // start.
    runs.erase(next);
    runs.emplace(first, next_end);
  } else {
    if (runs.size() >= kMaxRuns) return false;
    runs.emplace_hint(next, first, end);
  }
  return true;
}

bool cut_extents(std::vector<Extent>* extents, uint64_t length) {
  uint64_t kept = 0;
  for (Extent& e : *extents) {
    // `kept` never passes `length`, so the subtraction can't wrap. Extents of 6 and 8 bytes cut to
    // 10 become 6 and 4; any after them become empty and are dropped.
    e.length = std::min(e.length, length - kept);
    kept += e.length;
  }
  while (!extents->empty() && extents->back().length == 0) extents->pop_back();
  return kept == length;
}

bool fork_extents(const Volume& v, const ExtentShape& shape, const uint8_t* first, uint64_t length,
                  const std::function<bool(uint64_t covered, uint8_t* record)>& next_record,
                  BlockMap* blocks, std::vector<Extent>* out) {
  out->clear();
  // Rounds up: 1000 bytes in 512-byte blocks need 2. An empty fork needs none and ends with no
  // extents, but `first` is still copied, so it must be readable.
  const uint64_t needed = (length + v.block_size - 1) / v.block_size;
  const size_t w = shape.field_bytes;
  auto field = [w](const uint8_t* p) -> uint64_t { return w == 2 ? be16(p) : be32(p); };
  uint64_t covered = 0;  // allocation blocks
  // Holds eight extents of two 4-byte fields; a shape with larger records would overrun it.
  uint8_t record[64];
  memcpy(record, first, shape.per_record * 2 * w);
  // Each record must cover more, and the blocks covered are bounded, so this ends.
  while (covered < needed) {
    const uint64_t before = covered;
    for (size_t k = 0; k < shape.per_record && covered < needed; ++k) {
      const uint64_t start = field(record + 2 * w * k);
      const uint64_t count = field(record + 2 * w * k + w);
      if (count == 0) break;
      const uint64_t at = v.blocks_at + start * v.block_size;
      const uint64_t bytes = count * v.block_size;
      if (at > v.end || bytes > v.end - at) return false;
      if (blocks && !blocks->take(start, count)) return false;
      // Offset in the fork, position in the volume's input, and length, all in bytes.
      out->push_back({covered * v.block_size, at, bytes});
      covered += count;
    }
    if (covered >= needed) break;
    if (covered == before || covered > shape.max_covered) return false;
    if (!next_record(covered, record)) return false;
  }
  return cut_extents(out, length);
}

void Folders::note(uint32_t id, uint32_t parent, const std::string& name) {
  // A map entry costs about 64 bytes besides the name.
  const size_t cost = name.size() + 64;
  // Over the limit everything is forgotten at once; lookup gets dropped folders back through
  // find_thread where that is set.
  if (known_bytes + cost > kMaxBytes) {
    known.clear();
    known_bytes = 0;
  }
  auto [it, added] = known.try_emplace(id);
  // A folder noted again gives back its old name's cost before the new one is added.
  if (!added) known_bytes -= it->second.name.size() + 64;
  it->second = {parent, name};
  known_bytes += cost;
}

bool Folders::lookup(uint32_t id, Entry* e) {
  auto it = known.find(id);
  if (it != known.end()) {
    *e = it->second;
    return true;
  }
  uint32_t parent = 0;
  std::string name;
  if (!find_thread || !find_thread(id, &parent, &name)) return false;
  note(id, parent, name);
  *e = known[id];
  return true;
}

bool Folders::path(uint32_t id, std::string* out) {
  constexpr uint32_t kRoot = 2;
  if (id == kRoot) {
    out->clear();
    return true;
  }
  // Repeated requests for the folder that failed last skip the climb.
  if (id == last_failed && id != 0) return false;
  // Climbs from the folder to the root, or to a folder of the last path built.
  std::vector<uint32_t> ids;
  std::vector<uint32_t> lengths;
  std::string names;  // the names climbed past, the folder's own first
  size_t kept = 0;    // of the last path's folders
  size_t kept_bytes = 0;
  for (uint32_t at = id; at != kRoot;) {
    auto it = known.find(at);
    // `chain` may be left from an earlier path, so it counts only if that place in the last path
    // still holds this folder.
    if (it != known.end() && it->second.chain < last_chain.size() &&
        last_chain[it->second.chain].first == at) {
      kept = it->second.chain + 1;
      kept_bytes = last_chain[it->second.chain].second;
      break;
    }
    Entry e;
    // The depth limit also ends a climb through parents that form a loop. The sizes count a ':'
    // after each name.
    if (ids.size() >= kMaxDepth || !lookup(at, &e) ||
        names.size() + ids.size() + e.name.size() + 1 > kMaxPath) {
      last_failed = id;
      return false;
    }
    ids.push_back(at);
    lengths.push_back(static_cast<uint32_t>(e.name.size()));
    names += e.name;
    at = e.parent;
  }
  if (kept_bytes + names.size() + ids.size() > kMaxPath) {
    last_failed = id;
    return false;
  }
  // Nothing of the last path changes before this point, so a failed climb leaves it usable. After
  // "A:B:C:", a folder D in B stops climbing at B, keeps the 4 bytes "A:B:" and appends "D:".
  last_path.resize(kept_bytes);
  last_chain.resize(kept);
  // The names were gathered from the folder upwards, so they are taken from the end to put the
  // outermost first.
  size_t end = names.size();
  for (size_t k = ids.size(); k-- > 0;) {
    end -= lengths[k];
    last_path.append(names, end, lengths[k]);
    last_path += ':';
    last_chain.push_back({ids[k], last_path.size()});
    auto it = known.find(ids[k]);
    // A note during the climb may have emptied `known`; a folder no longer there just can't serve
    // as a shortcut next time.
    if (it != known.end()) it->second.chain = static_cast<uint32_t>(last_chain.size() - 1);
  }
  *out = last_path;
  return true;
}
