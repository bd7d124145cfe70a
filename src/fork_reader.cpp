#include "fork_reader.h"

#include <algorithm>
#include <cstring>

#include "platform.h"

namespace {

// Type list (up to 0xFFFF) + reference list (up to 0xFFFF) + 12*i (up to 0xFFFF) + a field.
constexpr size_t kMapReach = 0x30006;
constexpr size_t kBlockSize = 64 * 1024;

// Fills `c` with up to `capacity` bytes at `start`; the cache ends early at the end of the
// fork or at a read error, and its missing bytes then read as past the end.
void load(const ForkReader& r, uint64_t start, size_t capacity, Cache* c) {
  c->start = start;
  c->len = 0;
  if (start >= r.size) return;
  const size_t len = static_cast<size_t>(std::min<uint64_t>(capacity, r.size - start));
  g_files->read_at(r.fd, c->data, len, r.base + start, &c->len);
}

}  // namespace

ForkReader::ForkReader() : storage(new uint8_t[kMapReach + kBlockSize]) {
  map.data = storage.get();
  block.data = storage.get() + kMapReach;
}

int open_fork(ForkReader& r, const std::string& open_path) {
  uint64_t size = 0;
  if (int err = g_files->open_input(open_path, &r.fd, &size)) {
    r.fd = -1;
    return err;
  }
  rebase(r, 0, size);
  return 0;
}

void close_fork(ForkReader& r) {
  if (r.fd >= 0) g_files->close_file(r.fd);
  r.fd = -1;
}

void switch_input(ForkReader& r, int fd, uint64_t size) {
  close_fork(r);
  r.fd = fd;
  rebase(r, 0, size);
}

void rebase(ForkReader& r, uint64_t base, uint64_t size) {
  r.base = base;
  r.size = size;
  r.pos = 0;
  r.map.len = 0;
  r.block.len = 0;
}

void load_map(ForkReader& r, uint64_t map_offset) { load(r, map_offset, kMapReach, &r.map); }

ByteView fetch_outside_map(ForkReader& r, uint64_t pos, size_t n) {
  if (!cache_holds(r.block, pos, n)) load(r, pos, kBlockSize, &r.block);
  const uint64_t skip = pos - r.block.start;
  if (skip >= r.block.len) return {nullptr, 0};
  const size_t have = r.block.len - static_cast<size_t>(skip);
  return {r.block.data + skip, have < n ? have : n};
}

void read_name(ForkReader& r, char* name) {
  name[0] = '\0';
  ByteView len = fetch(r, r.pos, 1);
  if (len.size == 0) return;
  ByteView text = fetch(r, r.pos + 1, len.data[0]);
  if (text.size) memcpy(name, text.data, text.size);
  name[text.size] = '\0';
}
