#include "hsnd.h"

#include <algorithm>

#include "common.h"

namespace {

// The tree the code is read with: leaves 0-255 are the symbols, nodes from 256 on join two.
struct Node {
  uint64_t count;
  uint16_t left, right;  // children, for the joining nodes
};

// Rebuilds the code tree from the symbols' counts, as Avara's coder does, because ties
// between equal counts decide which symbol gets which code: the 256 leaves in symbol order,
// sorted by count with a Shell sort of gaps 121, 40, 13, 4, 1 (each entry moved down while
// the one a gap below has a strictly greater count: not stable, and not to be swapped for
// another sort), the zero counts dropped, then the two lowest joined (the first the left
// child) and the new node put before the first entry of a strictly greater count, until one
// is left. Returns the root, or -1 without a symbol; `single` is set where there is one.
int build_tree(const uint64_t counts[256], std::vector<Node>* nodes, bool* single) {
  nodes->assign(256, Node{0, 0, 0});
  std::vector<uint16_t> list(256);
  for (int s = 0; s < 256; ++s) {
    (*nodes)[s].count = counts[s];
    list[s] = static_cast<uint16_t>(s);
  }
  for (const size_t gap : {121, 40, 13, 4, 1}) {
    for (size_t i = gap; i < 256; ++i) {
      const uint16_t entry = list[i];
      size_t j = i;
      while (j >= gap && (*nodes)[list[j - gap]].count > (*nodes)[entry].count) {
        list[j] = list[j - gap];
        j -= gap;
      }
      list[j] = entry;
    }
  }
  size_t first = 0;
  while (first < list.size() && (*nodes)[list[first]].count == 0) ++first;
  list.erase(list.begin(), list.begin() + static_cast<long>(first));
  *single = list.size() == 1;
  if (list.empty()) return -1;
  while (list.size() > 1) {
    const uint16_t a = list[0], b = list[1];
    const uint64_t sum = (*nodes)[a].count + (*nodes)[b].count;
    nodes->push_back(Node{sum, a, b});
    const uint16_t joined = static_cast<uint16_t>(nodes->size() - 1);
    list.erase(list.begin(), list.begin() + 2);
    size_t at = 0;
    while (at < list.size() && (*nodes)[list[at]].count <= sum) ++at;
    list.insert(list.begin() + static_cast<long>(at), joined);
  }
  return list[0];
}

}  // namespace

bool decode_hsnd(const uint8_t* data, size_t len, HsndSound* out) {
  if (len < 20) return false;
  out->version = be32(data);
  out->loop_start = be32(data + 4);
  out->loop_end = be32(data + 8);
  out->loop_count = static_cast<int32_t>(be32(data + 12));
  out->data_offset = be32(data + 16);
  const uint32_t header_end = out->version == 1 ? 20 : 24;
  if (out->data_offset < header_end || out->data_offset > len) return false;
  out->base_rate = out->version == 1 ? 0x10000 : be32(data + 20);
  // base rate × 22254.54545 Hz (0x56EE8BA3 in 16.16): its integer part.
  out->rate = static_cast<uint32_t>(
      std::min<uint64_t>(uint64_t{out->base_rate} * 0x56EE8BA3u >> 32, 0xFFFF));

  const uint8_t* block = data + out->data_offset;
  const size_t left = len - out->data_offset;
  if (left < 36) return false;
  const uint32_t samples = be32(block);
  if (samples > kMaxHsndSamples) return false;
  const size_t count_bytes = samples <= 0xFFFF ? 2 : 4;
  uint64_t counts[256] = {};
  size_t at = 36;
  uint64_t total = 0;
  for (int s = 0; s < 256; ++s) {
    if (!(be32(block + 4 + 4 * (s / 32)) >> (31 - s % 32) & 1)) continue;
    if (left - at < count_bytes) return false;
    counts[s] = count_bytes == 2 ? be16(block + at) : be32(block + at);
    at += count_bytes;
    total += counts[s];
  }
  if (total != samples) return false;
  std::vector<Node> nodes;
  bool single = false;
  const int root = build_tree(counts, &nodes, &single);
  if (root < 0) return false;

  out->samples.assign(samples, 0);
  uint8_t value = 64;
  const uint8_t* bits = block + at;
  const size_t bit_count = (left - at) * 8;
  size_t bit = 0;
  for (uint32_t k = 0; k < samples; ++k) {
    int n = root;
    // Each step goes down a level of a tree of at most 511 nodes: a walk ends within 256.
    while (!single && n >= 256) {
      if (bit == bit_count) return false;
      const bool one = bits[bit / 8] >> (7 - bit % 8) & 1;
      ++bit;
      n = one ? nodes[static_cast<size_t>(n)].right : nodes[static_cast<size_t>(n)].left;
    }
    value = static_cast<uint8_t>(value + n);
    out->samples[k] = static_cast<uint8_t>((value & 0x7F) * 2);
  }
  // The loop: samples [start, end); one that ends a sample past the sound is cut to it.
  if (out->loop_start != out->loop_end) {
    if (out->loop_end == uint64_t{samples} + 1) out->loop_end = samples;
    if (out->loop_start > out->loop_end || out->loop_end > samples) return false;
  }
  return true;
}
