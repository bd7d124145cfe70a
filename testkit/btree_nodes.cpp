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
    if (nodes.empty() || used + r.size() + 2 * (nodes.back().size() + 2) > node_size) {
      nodes.emplace_back();
      used = 14;
    }
    nodes.back().push_back(r);
    used += r.size();
  }
  return nodes;
}
