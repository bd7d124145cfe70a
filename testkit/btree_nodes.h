// The B-tree nodes the HFS and HFS Plus image writers share: records packed into nodes of a
// size, and a node written with its descriptor and offset table.
#ifndef BRISONEL_BTREE_NODES_H
#define BRISONEL_BTREE_NODES_H

#include <vector>

#include "fork_builder.h"

// Fills node `n` of `tree` (nodes of `node_size` bytes) with `records`, of `kind` and
// `height`, their offsets at the node's end.
void write_btree_node(Bytes& tree, size_t node_size, size_t n, const std::vector<Bytes>& records,
                      uint8_t kind, uint8_t height);

// Writes the levels of a tree (leaves first, each level's nodes in order, linked both ways)
// into `tree` from node 1 on; returns the root's number (0 for no levels) and sets
// `last_leaf`.
uint32_t write_btree_levels(Bytes& tree, size_t node_size,
                            const std::vector<std::vector<std::vector<Bytes>>>& levels,
                            uint32_t* last_leaf);

// The header record of a tree (106 bytes): its depth, root, leaf records, first and last
// leaf, node size, longest key and node count; the rest zero.
Bytes btree_header_record(uint16_t depth, uint32_t root, uint32_t records, uint32_t first_leaf,
                          uint32_t last_leaf, size_t node_size, uint16_t max_key, size_t total);

// Packs `records`, in order, into as few nodes of `node_size` bytes as they fit.
std::vector<std::vector<Bytes>> pack_btree_records(const std::vector<Bytes>& records,
                                                   size_t node_size);

#endif  // BRISONEL_BTREE_NODES_H
