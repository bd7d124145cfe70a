// The parts of the HFS and HFS Plus readers that are the same: reading an image through a
// volume file's extents with a cache, and the B-trees both keep their catalogs and extents
// overflow records in (fixed-size nodes: 0 4 forward link, 8 1 kind (0xFF leaf, 0 index,
// 1 header), 10 2 records; record k at the offset in the 2 bytes at node size - 2(k + 1);
// header record at 14: 14 2 depth, 16 4 root, 20 4 leaf records, 24 4 first leaf, 32 2 node
// size, 36 4 total nodes). Every offset from the image is checked before it is used.
#ifndef BRISONEL_BTREE_H
#define BRISONEL_BTREE_H

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common.h"
#include "fork_reader.h"

// Big-endian fields at `p`, whose bytes the caller has checked are there.
inline uint16_t be16(const uint8_t* p) { return read_be16(ByteView{p, 2}, 0); }
inline uint32_t be32(const uint8_t* p) { return read_be32(ByteView{p, 4}, 0); }
inline uint64_t be64(const uint8_t* p) { return uint64_t{be32(p)} << 32 | be32(p + 4); }

// Reads exactly `len` bytes at `pos` of the image, which must lie before `end`.
bool read_image(int fd, uint64_t end, uint64_t pos, uint8_t* buf, size_t len);

// One volume of the image: where it lies and how its allocation blocks are laid out.
struct Volume {
  int fd = -1;
  uint64_t start = 0;
  uint64_t end = 0;  // the end of the volume, or of the image if that comes first
  uint32_t block_size = 0;
  uint64_t blocks_at = 0;  // where allocation block 0 starts
};

// A file of the volume (a catalog, an extents overflow file), read through its extents
// with a cache, so that walking a B-tree costs a few large reads.
struct VolumeFile {
  const Volume* volume = nullptr;
  std::vector<Extent> extents;
  uint64_t length = 0;
  std::vector<uint8_t> cache;
  uint64_t cache_start = 0;

  // Reads `len` bytes at `pos` into `out`; false if they aren't all in the file and image.
  bool read(uint64_t pos, size_t len, uint8_t* out);
  // Fills the cache with `len` bytes at `pos`; the extents lie inside the volume.
  bool fill(uint64_t pos, size_t len);
};

// A B-tree file's shape, from its header node: checked once, so that a walk or a search can
// trust it.
struct BTree {
  VolumeFile* file = nullptr;
  uint16_t depth = 0;
  uint32_t root = 0;
  uint32_t first_leaf = 0;
  uint16_t node_size = 0;
  uint32_t total = 0;
  uint32_t records = 0;   // leaf records, as the header counts them
  bool big_keys = false;  // keys start with a 2-byte length (HFS Plus), not a 1-byte one
};

bool open_btree(VolumeFile& file, BTree* t);

// Reads node `n` into `node` and finds its records: false for a node outside the tree or
// whose record offsets leave the node or run into its offset table.
bool read_node(const BTree& t, uint32_t n, std::vector<uint8_t>* node, uint16_t* records);

// Record `k` of a node read by read_node, and its length.
const uint8_t* node_record(const BTree& t, const std::vector<uint8_t>& node, uint16_t k,
                           size_t* len);

// Calls `each` with every record of the tree, leaf by leaf along the forward links. False
// when the tree is damaged: a node outside the file, not a leaf, visited twice, or a record
// outside its node. `need_leaves`: an empty tree counts as damaged. The nodes visited are
// counted rather than remembered: a walk that visits more nodes than the tree has loops.
bool walk_leaves(const BTree& t, bool need_leaves,
                 const std::function<bool(const uint8_t*, size_t)>& each);

// The data of a B-tree record of `len` bytes, after its key; false if the key leaves no
// room for `need` bytes.
bool record_data(const uint8_t* rec, size_t len, size_t need, const uint8_t** data,
                 bool big_keys = false);

// Finds the leaf record whose key `compare` finds equal (it returns how a record's key sorts
// against the one looked for: negative before, 0 equal, positive after), descending from the
// root through the index nodes; copies the record into `found`. A search reads one node a
// level: the trees are never held in memory.
bool btree_find(const BTree& t, const std::function<int(const uint8_t*, size_t)>& compare,
                std::vector<uint8_t>* found);

// The allocation blocks the forks read so far lie in, one bit a block, for a volume of up to
// 2^26 blocks (larger ones go unchecked): files whose forks share blocks are damage, and
// reading each of them again would make the work grow with the square of the catalog.
struct BlockMap {
  std::vector<uint8_t> bits;
  explicit BlockMap(uint64_t blocks);
  // Marks blocks [first, first + count); false if any was marked already or lies past the
  // volume's blocks.
  bool take(uint64_t first, uint64_t count);
};

// Cuts `extents`, in fork order, to end where a fork of `length` bytes does; false when they
// cover less than that.
bool cut_extents(std::vector<Extent>* extents, uint64_t length);

// Folders by ID: their parent and name, from the folder and thread records a catalog walk
// meets, else from the folder's thread record, searched for. Bounded: when full it starts
// afresh. The root folder is 2 on HFS and HFS Plus alike.
struct Folders {
  struct Entry {
    uint32_t parent;
    std::string name;
  };
  static constexpr size_t kMax = 1 << 16;
  // The deepest a folder may lie; deeper, or parents that loop, is damage.
  static constexpr size_t kMaxDepth = 100000;
  std::unordered_map<uint32_t, Entry> known;
  // Finds the thread record of folder `id` in the catalog: its parent and name.
  std::function<bool(uint32_t id, uint32_t* parent, std::string* name)> find_thread;
  uint32_t last_id = 0;  // the folder whose path was built last, and that path
  std::string last_path;
  uint32_t last_failed = 0;

  void note(uint32_t id, uint32_t parent, const std::string& name) {
    if (known.size() >= kMax) known.clear();
    known[id] = {parent, name};
  }

  bool lookup(uint32_t id, Entry* e) {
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

  // The path of folder `id` inside the volume, ending in ':' (empty for the root); false
  // when a folder is missing, the parents loop or lie too deep.
  bool path(uint32_t id, std::string* out) {
    if (id == last_id) {
      *out = last_path;
      return true;
    }
    if (id == last_failed && id != 0) return false;
    std::vector<std::string> names;
    for (uint32_t at = id; at != 2;) {  // 2: the root folder
      Entry e;
      if (names.size() >= kMaxDepth || !lookup(at, &e)) {
        last_failed = id;
        return false;
      }
      names.push_back(e.name);
      at = e.parent;
    }
    std::string built;
    for (auto it = names.rbegin(); it != names.rend(); ++it) built += *it + ":";
    last_id = id;
    last_path = built;
    *out = built;
    return true;
  }
};

#endif  // BRISONEL_BTREE_H
