// Writes Avara 'HSND' resources for the tests and fuzz seeds: 7-bit samples as differences
// coded with the Huffman code the counts of the differences give (the tree built as Avara's
// coder builds it), behind the header. Byte images of the resource's data.
#ifndef BRISONEL_HSND_BUILDER_H
#define BRISONEL_HSND_BUILDER_H

#include <cstdint>

#include "fork_builder.h"

struct HsndDesc {
  Bytes samples;  // 7-bit, 0-127
  uint32_t version = 2;
  uint32_t loop_start = 0, loop_end = 0;
  int32_t loop_count = 0;
  uint32_t base_rate = 0x10000;  // 16.16 units of 22254.54545 Hz (version 2 only)
};

Bytes build_hsnd(const HsndDesc& d);

// Where the Huffman block's fields lie in a resource from build_hsnd: the block's start, the
// first count, and the first code byte.
struct HsndLayout {
  size_t block, counts, code;
};
HsndLayout hsnd_layout(const Bytes& resource);

#endif  // BRISONEL_HSND_BUILDER_H
