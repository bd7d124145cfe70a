/*
 * Lays out B-tree nodes in a buffer the caller has already sized, since nothing here grows it.
 * Packed records become the nodes of a level, which are numbered from 1 across all levels, leaving
 * node 0 to the caller. The root and last leaf found on the way are values the header record
 * takes.
 */
#include "btree_nodes.h"

#include <cstring>

void write_btree_node(Bytes& tree, size_t node_size, size_t n, const std::vector<Bytes>& records,
                      uint8_t kind, uint8_t height) {
  uint8_t* node = &tree[n * node_size];
  node[8] = kind;
  node[9] = height;
  node[10] = static_cast<uint8_t>(records.size() >> 8);
  node[11] = static_cast<uint8_t>(records.size());
  size_t at = 14;
  // One pass more than there are records: the last slot holds the offset where free space begins.
  // Records of 10 and 20 bytes in a 512-byte node put 14, 24 and 44 at 510, 508 and 506.
  for (size_t k = 0; k <= records.size(); ++k) {
    const size_t slot = node_size - 2 * (k + 1);
    node[slot] = static_cast<uint8_t>(at >> 8);
    node[slot + 1] = static_cast<uint8_t>(at);
    if (k < records.size()) {
      memcpy(node + at, records[k].data(), records[k].size());
      at += records[k].size();
    }
  }
}

std::vector<std::vector<Bytes>> pack_btree_records(const std::vector<Bytes>& records,
                                                   size_t node_size) {
  std::vector<std::vector<Bytes>> nodes;
  size_t used = node_size;  // forces a first node
  for (const Bytes& r : records) {
    // The 2 extra slots are for the new record and the free-space offset. A record too big for an
    // empty node still gets one.
    if (nodes.empty() || used + r.size() + 2 * (nodes.back().size() + 2) > node_size) {
      nodes.emplace_back();
      used = 14;
    }
    nodes.back().push_back(r);
    used += r.size();
  }
  return nodes;
}

uint32_t write_btree_levels(Bytes& tree, size_t node_size,
                            const std::vector<std::vector<std::vector<Bytes>>>& levels,
                            uint32_t* last_leaf) {
  size_t n = 1;
  uint32_t root = 0;
  *last_leaf = 0;
  for (size_t level = 0; level < levels.size(); ++level) {
    for (size_t k = 0; k < levels[level].size(); ++k, ++n) {
      write_btree_node(tree, node_size, n, levels[level][k], level == 0 ? 0xFF : 0x00,
                       static_cast<uint8_t>(level + 1));
      if (k + 1 < levels[level].size()) put_be32(tree, n * node_size, static_cast<uint32_t>(n + 1));
      if (k > 0) put_be32(tree, n * node_size + 4, static_cast<uint32_t>(n - 1));
      if (level == 0) *last_leaf = static_cast<uint32_t>(n);
    }
    // The last level's final node wins, so that level must hold just one node.
    root = static_cast<uint32_t>(n - 1);
  }
  return root;
}

Bytes btree_header_record(uint16_t depth, uint32_t root, uint32_t records, uint32_t first_leaf,
                          uint32_t last_leaf, size_t node_size, uint16_t max_key, size_t total) {
  Bytes head(106, 0);
  put_be16(head, 0, depth);
  put_be32(head, 2, root);
  put_be32(head, 6, records);
  put_be32(head, 10, first_leaf);
  put_be32(head, 14, last_leaf);
  put_be16(head, 18, static_cast<uint16_t>(node_size));
  put_be16(head, 20, max_key);
  put_be32(head, 22, static_cast<uint32_t>(total));
  put_be32(head, 26, 0);
  return head;
}
