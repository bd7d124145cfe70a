// The B-tree reader on trees laid out by hand: the node checks, searches bounded by the
// deepest tree there can be, extents cut to their fork, and the map of taken blocks.
#include "btree.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "run_tool.h"

namespace {

constexpr uint16_t kNode = 512;

// A tree file of `nodes` nodes of 512 bytes, in a file of its own, read through a volume
// file as the readers read theirs.
struct HandTree {
  ScopedTempDir dir;
  Bytes bytes;
  Volume volume;
  VolumeFile file;
  BTree tree;
  int fd = -1;

  explicit HandTree(size_t nodes) : bytes(nodes * kNode, 0) {}
  ~HandTree() {
    if (fd >= 0) close(fd);
  }

  // Node `n` as a leaf (0xFF) or an index node (0) holding records of the given bytes.
  void node(uint32_t n, uint8_t kind, const std::vector<Bytes>& records, uint32_t next = 0,
            uint32_t back = 0) {
    const size_t at = size_t{n} * kNode;
    put_be32(bytes, at, next);
    put_be32(bytes, at + 4, back);
    bytes[at + 8] = kind;
    put_be16(bytes, at + 10, static_cast<uint16_t>(records.size()));
    size_t pos = 14;
    for (size_t k = 0; k < records.size(); ++k) {
      put_be16(bytes, at + kNode - 2 * (k + 1), static_cast<uint16_t>(pos));
      std::copy(records[k].begin(), records[k].end(), bytes.begin() + static_cast<long>(at + pos));
      pos += records[k].size();
    }
    put_be16(bytes, at + kNode - 2 * (records.size() + 1), static_cast<uint16_t>(pos));
  }

  // Opens the tree: `depth` levels from `root`, `total` nodes.
  void open(uint16_t depth, uint32_t root, uint32_t total) {
    EXPECT_TRUE(write_file("TREE", bytes));
    fd = ::open("TREE", O_RDONLY);
    volume.fd = fd;
    volume.end = bytes.size();
    volume.block_size = kNode;
    file.volume = &volume;
    file.extents = {{0, 0, bytes.size()}};
    file.length = bytes.size();
    tree.file = &file;
    tree.depth = depth;
    tree.root = root;
    tree.first_leaf = 0;
    tree.node_size = kNode;
    tree.total = total;
  }
};

// An HFS-style record: a 1-byte key length, a 1-byte key (the number looked for), a pad,
// then 4 bytes: for an index record the child node.
Bytes record(uint8_t key, uint32_t child = 0) {
  Bytes r = {1, key};
  put_be32(r, 2, child);
  return r;
}

int find(const BTree& t, uint8_t key) {
  std::vector<uint8_t> found;
  const bool ok = btree_find(
      t, [key](const uint8_t* k, size_t) { return k[1] == key  ? 0
                                                  : k[1] < key ? -1
                                                               : 1; }, &found);
  return ok ? found[1] : -1;
}

TEST(BTree, NodesWhoseRecordsLeaveTheirPlaceAreRefused) {
  const struct {
    const char* name;
    uint16_t first_start;  // where record 0 starts (its end is where record 1 starts)
    bool good;
  } cases[] = {
      {"after the descriptor", 14, true},
      {"inside the descriptor", 12, false},
      {"at the node's start", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HandTree h(2);
    h.node(1, 0xFF, {record(5), record(6)});
    put_be16(h.bytes, kNode + kNode - 2, c.first_start);
    h.open(1, 1, 2);
    std::vector<uint8_t> node;
    uint16_t records = 0;
    EXPECT_EQ(c.good, read_node(h.tree, 1, &node, &records));
  }
  HandTree into_table(2);
  into_table.node(1, 0xFF, {record(5)});
  put_be16(into_table.bytes, 2 * kNode - 4, kNode - 3);  // its end inside the offset table
  into_table.open(1, 1, 2);
  std::vector<uint8_t> node;
  uint16_t records = 0;
  EXPECT_FALSE(read_node(into_table.tree, 1, &node, &records));
  // A node past the count the header gives, though the file holds it.
  HandTree past(3);
  past.node(2, 0xFF, {record(5)});
  past.open(1, 2, 2);
  EXPECT_FALSE(read_node(past.tree, 2, &node, &records));
}

// A chain of index nodes deeper than any tree of 2^32 nodes can be is refused, even where it
// ends at the record looked for; 32 levels are read.
TEST(BTree, SearchesDescendAtMost32Levels) {
  for (const uint16_t depth : {uint16_t{32}, uint16_t{33}}) {
    SCOPED_TRACE(depth);
    HandTree h(depth + 2);
    for (uint32_t n = 1; n < depth; ++n) h.node(n, 0, {record(0, n + 1)});
    h.node(depth, 0xFF, {record(0), record(7)});
    h.open(depth, 1, depth + 2);
    EXPECT_EQ(depth <= 32 ? 7 : -1, find(h.tree, 7));
  }
}

TEST(BTree, ExtentsAreCutToTheirForkAndMustCoverIt) {
  std::vector<Extent> e = {{0, 1000, 512}, {512, 5000, 512}};
  EXPECT_TRUE(cut_extents(&e, 600));
  ASSERT_EQ(2u, e.size());
  EXPECT_EQ(88u, e[1].length);
  e = {{0, 1000, 512}, {512, 5000, 512}};
  EXPECT_TRUE(cut_extents(&e, 512));
  EXPECT_EQ(1u, e.size());
  e = {{0, 1000, 512}};
  EXPECT_FALSE(cut_extents(&e, 513));
}

// Blocks taken twice are refused, on small volumes (a bitmap) and huge ones (runs); runs that
// touch are not overlapping.
TEST(BlockMap, TakenTwiceIsRefused) {
  for (const uint64_t blocks : {uint64_t{1} << 16, uint64_t{1} << 30}) {
    SCOPED_TRACE(blocks);
    BlockMap m(blocks);
    EXPECT_TRUE(m.take(100, 10));
    EXPECT_TRUE(m.take(110, 5));   // just after
    EXPECT_TRUE(m.take(90, 10));   // just before
    EXPECT_FALSE(m.take(114, 2));  // its first block taken
    EXPECT_FALSE(m.take(80, 11));  // its last block taken
    EXPECT_FALSE(m.take(95, 1));
    EXPECT_TRUE(m.take(200, 1));
    EXPECT_TRUE(m.take(116, 84));         // fills the gap exactly
    EXPECT_FALSE(m.take(blocks - 1, 2));  // past the volume
    EXPECT_TRUE(m.take(blocks - 1, 1));
  }
}

}  // namespace
