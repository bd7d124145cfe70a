// A set of names (any bytes: file names, paths), kept compactly for the hundreds of thousands
// a run can place, list or find in one output folder: each name's bytes once, in blocks of
// 64 KiB, and an open-addressed table of 8 bytes a slot (a hash and a reference to the bytes).
// A byte a name beyond its bytes and 10 to 20 for the table, where a node-based set
// takes 60 and more; a lookup touches one or two cache lines of the table and the bytes of
// the names it compares. Exact: a hash only picks which names are compared.
#ifndef BRISONEL_NAME_SET_H
#define BRISONEL_NAME_SET_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

struct NameSet {
  // A set whose names each carry a value (`with_values`) keeps it in 4 bytes before the
  // name's, where it stays while the set lives and isn't cleared.
  explicit NameSet(bool values = false) : with_values(values) {}

  struct Slot {
    uint32_t hash = 0;
    uint32_t ref = 0;  // 0: empty; else 1 + the block number << 16 | the name's place in it
  };
  std::vector<Slot> slots;  // a power of two of them, at most 3/4 of them taken
  std::vector<std::unique_ptr<char[]>> blocks;
  size_t block_used = 0;  // bytes taken in the last block
  size_t count = 0;
  bool with_values = false;

  // Adds `name`: true when it wasn't there.
  bool insert(std::string_view name);
  // Whether `name` is in the set.
  bool contains(std::string_view name) const;
  // The same, for a name whose name_hash() the caller has.
  bool insert(std::string_view name, uint32_t hash);
  bool contains(std::string_view name, uint32_t hash) const;
  // Asks the processor to fetch the slot where a name of `hash` is looked for, for a lookup
  // to come.
  void prefetch(uint32_t hash) const;
  size_t size() const { return count; }
  bool empty() const { return count == 0; }
  // With values: where `name`'s value is, or nullptr when it isn't in the set.
  int* find_value(std::string_view name);
  // With values: where `name`'s value is, `name` added with the value 0 if it wasn't there.
  int* value_of(std::string_view name);
  // Empties the set and gives its memory back.
  void clear();
};

// The hash the set keeps names by: 32 bits of the bytes, mixed so that its low bits are as
// good as its high.
uint32_t name_hash(std::string_view name);

#endif  // BRISONEL_NAME_SET_H
