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

// Packs `records`, in order, into as few nodes of `node_size` bytes as they fit.
std::vector<std::vector<Bytes>> pack_btree_records(const std::vector<Bytes>& records,
                                                   size_t node_size);

#endif  // BRISONEL_BTREE_NODES_H
