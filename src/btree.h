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
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "common.h"
#include "fork_reader.h"

// One file of a volume that has a resource fork, and where its bytes lie in the image: what
// each volume reader hands on.
struct HfsFork {
  std::string path;  // inside the volume, folders and the file's name joined by ':'
  std::string name;  // the file's own name
  std::vector<Extent> extents;
  uint64_t length = 0;
  bool names_utf8 = false;   // the names are UTF-8 (HFS Plus), not Mac OS Roman (HFS, MFS)
  const char* kind = "hfs";  // the volume's kind, as --json names it: hfs, hfsplus, mfs
};

// Reads exactly `len` bytes at `pos` of the image, which must lie before `end`.
inline bool read_image(int fd, uint64_t end, uint64_t pos, uint8_t* buf, size_t len) {
  return read_exactly(fd, end, pos, buf, len) == 0;
}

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
// outside its node, or whose backward link doesn't name the leaf before it. `need_leaves`:
// an empty tree counts as damaged. The nodes visited are counted rather than remembered: a
// walk that visits more nodes than the tree has loops, and one whose backward links disagree
// with the forward ones does too.
bool walk_leaves(const BTree& t, bool need_leaves,
                 const std::function<bool(const uint8_t*, size_t)>& each);

// The data of a B-tree record of `len` bytes, after its key; false if the key leaves no
// room for `need` bytes.
bool record_data(const uint8_t* rec, size_t len, size_t need, const uint8_t** data,
                 bool big_keys = false);

// The most levels a search descends (see btree_find).
constexpr uint16_t kMaxTreeDepth = 32;

// Finds the leaf record whose key `compare` finds equal (it returns how a record's key sorts
// against the one looked for: negative before, 0 equal, positive after), descending from the
// root through the index nodes; copies the record into `found`. A search reads one node a
// level, at most kMaxTreeDepth and never one twice: the trees are never held in memory.
bool btree_find(const BTree& t, const std::function<int(const uint8_t*, size_t)>& compare,
                std::vector<uint8_t>* found);

// The allocation blocks the forks read so far lie in: files whose forks share blocks are
// damage, and reading each of them again would make the work grow with the square of the
// catalog. A volume of up to 2^23 blocks is mapped one bit a block (1 MiB at most); a larger
// one keeps the runs taken, adjacent runs joined, up to kMaxRuns of them (some 4 MiB): a
// volume whose forks lie in more separate runs than that is too scattered to check in bounded
// memory, and counts as damaged.
struct BlockMap {
  static constexpr uint64_t kMaxBitmapBlocks = uint64_t{1} << 23;
  static constexpr size_t kMaxRuns = size_t{1} << 16;
  uint64_t blocks = 0;
  std::vector<uint8_t> bits;
  std::map<uint64_t, uint64_t> runs;  // first block -> the block after the run
  explicit BlockMap(uint64_t volume_blocks);
  // Marks blocks [first, first + count); false if any was marked already, lies past the
  // volume's blocks, or can't be kept.
  bool take(uint64_t first, uint64_t count);
};

// Cuts `extents`, in fork order, to end where a fork of `length` bytes does; false when they
// cover less than that.
bool cut_extents(std::vector<Extent>* extents, uint64_t length);

// How a volume's extent records are laid out: `per_record` extents, each a first block and a
// block count of `field_bytes` (HFS: three of 2 bytes; HFS Plus: eight of 4), and the most
// blocks a fork's records may cover before the next is looked up.
struct ExtentShape {
  size_t per_record;
  size_t field_bytes;
  uint64_t max_covered;
};

// Turns the extent records of a fork of `length` bytes into byte extents of the volume, in
// fork order: the first record at `first`, each next one (of at most 64 bytes) from
// `next_record`, given the blocks covered so far. False when they don't cover the fork, a
// record adds nothing, the blocks lie outside the volume, or (with `blocks`) where another
// fork's do.
bool fork_extents(const Volume& v, const ExtentShape& shape, const uint8_t* first, uint64_t length,
                  const std::function<bool(uint64_t covered, uint8_t* record)>& next_record,
                  BlockMap* blocks, std::vector<Extent>* out);

// Folders by ID: their parent and name, from the folder and thread records a catalog walk
// meets, else from the folder's thread record, searched for. Bounded by bytes: when the names
// kept pass kMaxBytes it starts afresh. The root folder is 2 on HFS and HFS Plus alike.
struct Folders {
  struct Entry {
    uint32_t parent;
    std::string name;
    uint32_t chain = UINT32_MAX;  // where the folder was in the last path built, if it was
  };
  static constexpr size_t kMaxBytes = size_t{1} << 20;
  // The deepest a folder may lie and the longest its path may be; deeper, longer, or parents
  // that loop, is damage.
  static constexpr size_t kMaxDepth = 100000;
  static constexpr size_t kMaxPath = size_t{1} << 20;
  std::unordered_map<uint32_t, Entry> known;
  size_t known_bytes = 0;
  // Finds the thread record of folder `id` in the catalog: its parent and name.
  std::function<bool(uint32_t id, uint32_t* parent, std::string* name)> find_thread;
  // The path built last, and its folders from the root down, each with the length of the
  // path up to and with its ':': the next path is built from the part they share, so that a
  // walk down a deep tree costs each folder's name once, not the whole path again.
  std::string last_path;
  std::vector<std::pair<uint32_t, size_t>> last_chain;
  uint32_t last_failed = 0;

  void note(uint32_t id, uint32_t parent, const std::string& name);
  bool lookup(uint32_t id, Entry* e);
  // The path of folder `id` inside the volume, ending in ':' (empty for the root); false
  // when a folder is missing, the parents loop or lie too deep, or the path is too long.
  bool path(uint32_t id, std::string* out);
};

#endif  // BRISONEL_BTREE_H
