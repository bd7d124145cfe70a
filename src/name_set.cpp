#include "name_set.h"

#include <cstring>
#include <new>

#include "common.h"

namespace {

constexpr size_t kBlockSize = 64 * 1024;
constexpr size_t kMaxBlocks = 0xFFFF;  // so that 1 + (block << 16 | place) fits 32 bits
constexpr size_t kFirstSlots = 64;

}  // namespace

// Eight bytes at a time.
uint32_t name_hash(std::string_view name) {
  uint64_t h = 0x9E3779B97F4A7C15ull ^ name.size();
  const char* p = name.data();
  size_t left = name.size();
  for (; left >= 8; p += 8, left -= 8) {
    uint64_t chunk;
    memcpy(&chunk, p, 8);
    h = (h ^ chunk) * 0xFF51AFD7ED558CCDull;
    h ^= h >> 32;
  }
  uint64_t tail = 0;
  memcpy(&tail, p, left);
  h = (h ^ tail) * 0xFF51AFD7ED558CCDull;
  h ^= h >> 33;
  h *= 0xC4CEB9FE1A85EC53ull;
  h ^= h >> 33;
  return static_cast<uint32_t>(h);
}

namespace {

// The bytes a name is stored as: its length in a byte, or for 255 bytes and more a byte of
// 255 and the length in 4 (as this machine stores a uint32_t); then the name.
std::string_view stored(const NameSet& set, uint32_t ref) {
  const uint32_t at = ref - 1;
  const char* entry = set.blocks[at >> 16].get() + (at & 0xFFFF);
  const uint8_t short_size = static_cast<uint8_t>(entry[0]);
  if (short_size < 255) return std::string_view(entry + 1, short_size);
  uint32_t size;
  memcpy(&size, entry + 1, 4);
  return std::string_view(entry + 5, size);
}

// Whether `a` and `b` hold the same bytes: a name of up to 16 bytes is told by two
// overlapping fixed-size comparisons, not a call.
bool same_bytes(std::string_view a, std::string_view b) {
  const size_t n = a.size();
  if (n != b.size()) return false;
  if (n < 8 || n > 16) return a == b;
  uint64_t a1, a2, b1, b2;
  memcpy(&a1, a.data(), 8);
  memcpy(&a2, a.data() + n - 8, 8);
  memcpy(&b1, b.data(), 8);
  memcpy(&b2, b.data() + n - 8, 8);
  return ((a1 ^ b1) | (a2 ^ b2)) == 0;
}

// The slot `name` (of `hash`) is in, or the empty slot where it would go.
size_t slot_of(const NameSet& set, std::string_view name, uint32_t hash) {
  const size_t mask = set.slots.size() - 1;
  for (size_t k = hash & mask;; k = (k + 1) & mask) {
    const NameSet::Slot& s = set.slots[k];
    if (s.ref == 0 || (s.hash == hash && same_bytes(stored(set, s.ref), name))) return k;
  }
}

// Stores the bytes of `name` (after a value of 0, 4-aligned, in a set with values) and
// returns their reference.
uint32_t store(NameSet& set, std::string_view name) {
  if (name.size() > 0xFFFFFFFFu - 16) throw std::bad_alloc();
  const size_t value = set.with_values ? 4 : 0;
  const size_t prefix = name.size() < 255 ? 1 : 5;
  const size_t need = value + prefix + name.size();
  size_t at = value ? (set.block_used + 3) & ~size_t{3} : set.block_used;
  // (A block of one long name is fuller than kBlockSize: the next name starts another.)
  if (set.blocks.empty() || at + need > kBlockSize) {
    if (set.blocks.size() >= kMaxBlocks) throw std::bad_alloc();
    // A name longer than a block has a block of its own.
    set.blocks.emplace_back(new char[need > kBlockSize ? need : kBlockSize]);
    at = 0;
  }
  char* entry = set.blocks.back().get() + at;
  if (value) {
    memset(entry, 0, 4);
    entry += 4;
  }
  if (prefix == 1) {
    entry[0] = static_cast<char>(name.size());
  } else {
    const uint32_t size = static_cast<uint32_t>(name.size());
    entry[0] = static_cast<char>(255);
    memcpy(entry + 1, &size, 4);
  }
  copy_small(entry + prefix, name.data(), name.size());
  const uint32_t ref = static_cast<uint32_t>((set.blocks.size() - 1) << 16 | (at + value)) + 1;
  set.block_used = at + need;
  return ref;
}

// The value before the name of `ref`.
int* value_at(NameSet& set, uint32_t ref) {
  const uint32_t at = ref - 1;
  return reinterpret_cast<int*>(set.blocks[at >> 16].get() + (at & 0xFFFF) - 4);
}

// Doubles the table, every name placed again by its hash.
void grow(NameSet& set) {
  std::vector<NameSet::Slot> old(set.slots.empty() ? kFirstSlots : set.slots.size() * 2);
  old.swap(set.slots);
  const size_t mask = set.slots.size() - 1;
  for (const NameSet::Slot& s : old) {
    if (s.ref == 0) continue;
    size_t k = s.hash & mask;
    while (set.slots[k].ref != 0) k = (k + 1) & mask;
    set.slots[k] = s;
  }
}

}  // namespace

namespace {

// The reference of `name` (of `hash`), stored first if it wasn't there (`*added`).
uint32_t add(NameSet& set, std::string_view name, uint32_t hash, bool* added) {
  if (4 * (set.count + 1) > 3 * set.slots.size()) grow(set);
  NameSet::Slot& s = set.slots[slot_of(set, name, hash)];
  *added = s.ref == 0;
  if (*added) {
    s.ref = store(set, name);
    s.hash = hash;
    ++set.count;
  }
  return s.ref;
}

}  // namespace

bool NameSet::insert(std::string_view name, uint32_t hash) {
  bool added;
  add(*this, name, hash, &added);
  return added;
}

bool NameSet::insert(std::string_view name) { return insert(name, name_hash(name)); }

bool NameSet::contains(std::string_view name, uint32_t hash) const {
  return count != 0 && slots[slot_of(*this, name, hash)].ref != 0;
}

bool NameSet::contains(std::string_view name) const {
  return count != 0 && contains(name, name_hash(name));  // (an empty set hashes nothing)
}

void NameSet::prefetch(uint32_t hash) const {
  if (count != 0) __builtin_prefetch(&slots[hash & (slots.size() - 1)]);
}

int* NameSet::find_value(std::string_view name) {
  if (count == 0) return nullptr;
  const uint32_t ref = slots[slot_of(*this, name, name_hash(name))].ref;
  return ref ? value_at(*this, ref) : nullptr;
}

int* NameSet::value_of(std::string_view name) {
  bool added;
  return value_at(*this, add(*this, name, name_hash(name), &added));
}

void NameSet::clear() { *this = NameSet(with_values); }
