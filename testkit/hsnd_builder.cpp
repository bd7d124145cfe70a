#include "hsnd_builder.h"

#include <algorithm>
#include <string>
#include <vector>

namespace {

// A node of the code tree: a symbol's leaf (below 256) or the join of two others.
struct TreeNode {
  uint64_t weight;
  int zero, one;  // children: the 0 branch and the 1 branch
};

// The codes of the symbols, as strings of '0' and '1', from their counts: the leaves in
// symbol order, put in order of count by insertion sorts over the gaps 121, 40, 13, 4 and 1
// (an entry moves down past strictly heavier ones only), the empty ones left out, then the two
// lightest joined again and again (the first on the 0 branch), the join placed after every
// entry as heavy as it.
std::vector<std::string> codes_for(const uint64_t counts[256]) {
  std::vector<TreeNode> tree;
  std::vector<int> order;
  for (int s = 0; s < 256; ++s) {
    tree.push_back({counts[s], -1, -1});
    order.push_back(s);
  }
  for (int gap : {121, 40, 13, 4, 1}) {
    for (int i = gap; i < 256; ++i) {
      const int moving = order[static_cast<size_t>(i)];
      int j = i;
      for (; j - gap >= 0 && tree[static_cast<size_t>(order[static_cast<size_t>(j - gap)])].weight >
                                 tree[static_cast<size_t>(moving)].weight;
           j -= gap)
        order[static_cast<size_t>(j)] = order[static_cast<size_t>(j - gap)];
      order[static_cast<size_t>(j)] = moving;
    }
  }
  std::vector<int> live;
  for (int n : order)
    if (tree[static_cast<size_t>(n)].weight > 0) live.push_back(n);
  std::vector<std::string> codes(256);
  if (live.size() <= 1) return codes;  // one symbol: no bits at all
  while (live.size() > 1) {
    const int a = live[0], b = live[1];
    live.erase(live.begin(), live.begin() + 2);
    tree.push_back(
        {tree[static_cast<size_t>(a)].weight + tree[static_cast<size_t>(b)].weight, a, b});
    const int joined = static_cast<int>(tree.size()) - 1;
    auto after = std::find_if(live.begin(), live.end(), [&](int n) {
      return tree[static_cast<size_t>(n)].weight > tree[static_cast<size_t>(joined)].weight;
    });
    live.insert(after, joined);
  }
  // Paths from the root, depth first without recursion.
  std::vector<std::pair<int, std::string>> stack = {{live[0], ""}};
  while (!stack.empty()) {
    auto [n, path] = stack.back();
    stack.pop_back();
    const TreeNode& t = tree[static_cast<size_t>(n)];
    if (n < 256) {
      codes[static_cast<size_t>(n)] = path;
      continue;
    }
    stack.push_back({t.zero, path + "0"});
    stack.push_back({t.one, path + "1"});
  }
  return codes;
}

}  // namespace

Bytes build_hsnd(const HsndDesc& d) {
  const uint32_t header = d.version == 1 ? 20 : 24;
  Bytes out(header, 0);
  put_be32(out, 0, d.version);
  put_be32(out, 4, d.loop_start);
  put_be32(out, 8, d.loop_end);
  put_be32(out, 12, static_cast<uint32_t>(d.loop_count));
  put_be32(out, 16, header);
  if (d.version != 1) put_be32(out, 20, d.base_rate);
  // The differences: each sample less the one before (64 before the first), modulo 256.
  std::vector<uint8_t> symbols;
  uint64_t counts[256] = {};
  uint8_t last = 64;
  for (uint8_t s : d.samples) {
    const uint8_t diff = static_cast<uint8_t>(s - last);
    symbols.push_back(diff);
    ++counts[diff];
    last = s;
  }
  const size_t block = out.size();
  put_be32(out, block, static_cast<uint32_t>(symbols.size()));
  for (int w = 0; w < 8; ++w) {
    uint32_t word = 0;
    for (int b = 0; b < 32; ++b)
      if (counts[32 * w + b]) word |= 1u << (31 - b);
    put_be32(out, out.size(), word);
  }
  for (int s = 0; s < 256; ++s) {
    if (!counts[s]) continue;
    if (symbols.size() <= 0xFFFF)
      put_be16(out, out.size(), static_cast<uint16_t>(counts[s]));
    else
      put_be32(out, out.size(), static_cast<uint32_t>(counts[s]));
  }
  const std::vector<std::string> codes = codes_for(counts);
  uint8_t byte = 0;
  int filled = 0;
  for (uint8_t sym : symbols) {
    for (char bit : codes[sym]) {
      byte = static_cast<uint8_t>(byte << 1 | (bit == '1'));
      if (++filled == 8) {
        out.push_back(byte);
        byte = 0;
        filled = 0;
      }
    }
  }
  if (filled) out.push_back(static_cast<uint8_t>(byte << (8 - filled)));
  return out;
}

HsndLayout hsnd_layout(const Bytes& r) {
  auto be32 = [&r](size_t at) {
    return uint32_t{r.at(at)} << 24 | uint32_t{r.at(at + 1)} << 16 | uint32_t{r.at(at + 2)} << 8 |
           r.at(at + 3);
  };
  const size_t block = be32(16);
  const uint32_t samples = be32(block);
  size_t present = 0;
  for (int w = 0; w < 8; ++w) {
    const uint32_t word = be32(block + 4 + 4 * w);
    for (int b = 0; b < 32; ++b) present += word >> b & 1;
  }
  return {block, block + 36, block + 36 + present * (samples <= 0xFFFF ? 2 : 4)};
}
