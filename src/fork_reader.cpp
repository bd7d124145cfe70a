/*
 * Turns positions in a fork into reads of the file or decoded source behind it, and keeps the
 * results in caches. fetch() and fetch_header() fall back here on a miss; load() refills a cache
 * through read_fork(), which reads at `base` or walks the extents and ends in read_input(). An
 * input must be opened or switched to first, then rebased if the fork isn't the whole of it,
 * before load_map() or any fetch. The source table and the first read error are shared by all
 * readers.
 */
#include "fork_reader.h"

#include <algorithm>
#include <cerrno>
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
  // Returning here also keeps the subtraction below from wrapping when `start` lies past the
  // fork's end.
  if (start >= r.size) return;
  const size_t len = static_cast<size_t>(std::min<uint64_t>(capacity, r.size - start));
  c->len = read_fork(r, start, c->data, len);
}

int g_input_error = 0;

// The sources open_source made, by handle: from kFirstSource on.
constexpr int kFirstSource = 1 << 30;
struct Source {
  int (*read)(void*, void*, size_t, uint64_t, size_t*) = nullptr;
  void* context = nullptr;
};
Source g_sources[8];

// Slot k has handle kFirstSource + k, so the slot of the third source is reached by 2^30 + 2. A
// slot counts as free while its `read` is null, so a forgotten handle gives nullptr.
Source* source_of(int fd) {
  const int k = fd - kFirstSource;
  if (fd < kFirstSource || k >= 8 || !g_sources[k].read) return nullptr;
  return &g_sources[k];
}

}  // namespace

// Takes the lowest free slot, so a handle can be given out again once close_input() has forgotten
// it.
int open_source(int (*read)(void*, void*, size_t, uint64_t, size_t*), void* context) {
  for (int k = 0; k < 8; ++k) {
    if (g_sources[k].read) continue;
    g_sources[k] = {read, context};
    return kFirstSource + k;
  }
  return -1;
}

bool is_source(int fd) { return source_of(fd) != nullptr; }

int read_at(int fd, void* buf, size_t len, uint64_t offset, size_t* got) {
  if (Source* s = source_of(fd)) return s->read(s->context, buf, len, offset, got);
  return g_files->read_at(fd, buf, len, offset, got);
}

int close_input(int fd) {
  // Clearing the slot doesn't touch `context`; releasing that stays with whoever opened the
  // source.
  if (Source* s = source_of(fd)) {
    *s = Source();
    return 0;
  }
  return g_files->close_file(fd);
}

size_t read_input(int fd, void* buf, size_t len, uint64_t offset) {
  size_t got = 0;
  const int err = read_at(fd, buf, len, offset, &got);
  // The first error is kept and later ones are dropped. The count is returned either way, so bytes
  // that arrived before a failure still get used.
  if (err != 0 && err != EBADMSG && g_input_error == 0) g_input_error = err;
  return got;
}

int read_exactly(int fd, uint64_t end, uint64_t pos, void* buf, size_t len) {
  // Comparing with `end - pos` rather than adding avoids overflow: with end 100 and pos 90, a len
  // of 20 exceeds the 10 left and gives EIO.
  if (pos > end || len > end - pos) return EIO;
  if (read_input(fd, buf, len, pos) == len) return 0;
  return input_error() ? input_error() : EIO;
}

int input_error() { return g_input_error; }

void clear_input_error() { g_input_error = 0; }

// One allocation is cut into three adjoining buffers: kMapReach bytes for the map, then a block
// each for `block` and `header`. A change to one size must be carried into the offsets here.
ForkReader::ForkReader() : storage(new uint8_t[kMapReach + 2 * kBlockSize]) {
  map.data = storage.get();
  block.data = storage.get() + kMapReach;
  header.data = storage.get() + kMapReach + kBlockSize;
}

// An input still open isn't closed here, and its descriptor is overwritten, so call close_fork()
// first. After a failure `fd` is -1, which close_fork() skips.
int open_fork(ForkReader& r, const std::string& open_path) {
  r.ahead.len = 0;
  uint64_t size = 0;
  if (int err = g_files->open_input(open_path, &r.fd, &size)) {
    r.fd = -1;
    return err;
  }
  rebase(r, 0, size);
  return 0;
}

int open_fork_at(ForkReader& r, int folder, const std::string& name) {
  r.ahead.len = 0;
  uint64_t size = 0;
  if (int err = g_files->open_input_at(folder, name, &r.fd, &size)) {
    r.fd = -1;
    return err;
  }
  rebase(r, 0, size);
  return 0;
}

void close_fork(ForkReader& r) {
  if (r.fd >= 0) close_input(r.fd);
  r.fd = -1;
  r.ahead.len = 0;
}

void switch_input(ForkReader& r, int fd, uint64_t size) {
  close_fork(r);
  r.fd = fd;
  rebase(r, 0, size);
}

// The three caches are indexed by fork position, so they mean nothing for another fork. `ahead` is
// indexed by file position and stays valid, which lets the next fork on the same image use it.
void rebase(ForkReader& r, uint64_t base, uint64_t size) {
  r.base = base;
  r.size = size;
  r.pos = 0;
  r.map.len = 0;
  r.block.len = 0;
  r.header.len = 0;
  r.extents.clear();
}

void rebase_extents(ForkReader& r, const std::vector<Extent>& extents, uint64_t size) {
  // This clears the reader's extent list, so it must come before the assignment, and `extents`
  // must not be that list itself.
  rebase(r, 0, size);
  r.extents = extents;
}

namespace {

// The extent holding fork position `pos`, or extents.end().
std::vector<Extent>::const_iterator extent_at(const std::vector<Extent>& extents, uint64_t pos) {
  // Finds the first extent starting after `pos` and steps back one. With extents at 0 (length 100)
  // and 100 (length 50), position 120 lands 20 into the second; 150 is 50 into it, not below its
  // length, so it gives end().
  auto e = std::upper_bound(extents.begin(), extents.end(), pos,
                            [](uint64_t p, const Extent& x) { return p < x.fork_pos; });
  if (e == extents.begin()) return extents.end();
  --e;
  return pos - e->fork_pos < e->length ? e : extents.end();
}

}  // namespace

size_t read_extents(int fd, const std::vector<Extent>& extents, uint64_t pos, void* buf,
                    size_t len) {
  uint8_t* out = static_cast<uint8_t*>(buf);
  size_t got = 0;
  while (got < len) {
    auto e = extent_at(extents, pos + got);
    if (e == extents.end()) break;
    const uint64_t into = pos + got - e->fork_pos;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(len - got, e->length - into));
    const size_t piece = read_input(fd, out + got, n, e->file_pos + into);
    got += piece;
    // Going on after a short piece would leave a gap that the returned count couldn't show.
    if (piece < n) break;
  }
  return got;
}

namespace {

constexpr size_t kAheadSize = 128 * 1024;
constexpr size_t kAheadPiece = 16 * 1024;  // pieces up to this size are read through it

// Reads `len` bytes at `file_pos` of the reader's image into `out` through its read-ahead
// cache; returns the count read.
size_t read_ahead(const ForkReader& r, uint64_t file_pos, uint8_t* out, size_t len) {
  if (!cache_holds(r.ahead, file_pos, len)) {
    if (!r.ahead_storage) r.ahead_storage.reset(new uint8_t[kAheadSize]);
    r.ahead.data = r.ahead_storage.get();
    r.ahead.start = file_pos;
    r.ahead.len = read_input(r.fd, r.ahead.data, kAheadSize, file_pos);
    // A piece is at most kAheadPiece, far less than the buffer, so a miss right after filling
    // means the read came up short.
    if (!cache_holds(r.ahead, file_pos, len)) {
      const size_t got = r.ahead.len;  // the image ends (or a read failed) inside the piece
      r.ahead.len = 0;
      if (got) memcpy(out, r.ahead_storage.get(), got);
      return got;
    }
  }
  memcpy(out, r.ahead.data + (file_pos - r.ahead.start), len);
  return len;
}

}  // namespace

size_t read_fork(const ForkReader& r, uint64_t pos, void* buf, size_t len) {
  if (pos >= r.size) return 0;
  // Without this cut a read near the end would run on into whatever follows the fork in the file.
  if (len > r.size - pos) len = static_cast<size_t>(r.size - pos);
  if (r.extents.empty()) return read_input(r.fd, buf, len, r.base + pos);
  // Small reads of a file's fork on an image go through the read-ahead; a decoded disk
  // (a source) keeps a cache of its own.
  if (len > kAheadPiece || is_source(r.fd)) return read_extents(r.fd, r.extents, pos, buf, len);
  uint8_t* out = static_cast<uint8_t*>(buf);
  size_t got = 0;
  while (got < len) {
    auto e = extent_at(r.extents, pos + got);
    if (e == r.extents.end()) break;
    const uint64_t into = pos + got - e->fork_pos;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(len - got, e->length - into));
    const size_t piece = read_ahead(r, e->file_pos + into, out + got, n);
    got += piece;
    if (piece < n) break;
  }
  return got;
}

// With extents {0, 1000, 100} and {100, 5000, 50}, 30 bytes at 90 give the runs {1090, 10} and
// {5000, 20}.
std::vector<FileRun> fork_runs(const ForkReader& r, uint64_t pos, uint64_t len) {
  if (r.extents.empty()) return {{r.base + pos, len}};
  std::vector<FileRun> runs;
  while (len > 0) {
    auto e = extent_at(r.extents, pos);
    if (e == r.extents.end()) break;
    const uint64_t into = pos - e->fork_pos;
    const uint64_t n = std::min<uint64_t>(len, e->length - into);
    runs.push_back({e->file_pos + into, n});
    pos += n;
    len -= n;
  }
  return runs;
}

void load_map(ForkReader& r, uint64_t map_offset) {
  // A small fork is in the block cache whole already, from reading its header.
  const uint64_t want =
      map_offset < r.size ? std::min<uint64_t>(kMapReach, r.size - map_offset) : 0;
  if (want > 0 && cache_holds(r.block, map_offset, static_cast<size_t>(want))) {
    // The bytes are copied, not pointed at, because the block cache is refilled by later fetches
    // while the map must stay.
    memcpy(r.map.data, r.block.data + (map_offset - r.block.start), static_cast<size_t>(want));
    r.map.start = map_offset;
    r.map.len = static_cast<size_t>(want);
    return;
  }
  load(r, map_offset, kMapReach, &r.map);
}

namespace {

ByteView fetch_through(ForkReader& r, Cache& c, uint64_t pos, size_t n) {
  // After a refill the cache starts at `pos`, so `skip` is 0. The returned view points into the
  // cache and holds until its next refill.
  if (!cache_holds(c, pos, n)) load(r, pos, kBlockSize, &c);
  const uint64_t skip = pos - c.start;
  if (skip >= c.len) return {nullptr, 0};
  const size_t have = c.len - static_cast<size_t>(skip);
  return {c.data + skip, have < n ? have : n};
}

}  // namespace

ByteView fetch_outside_map(ForkReader& r, uint64_t pos, size_t n) {
  return fetch_through(r, r.block, pos, n);
}

ByteView fetch_header_outside(ForkReader& r, uint64_t pos, size_t n) {
  if (cache_holds(r.map, pos, n)) return {r.map.data + (pos - r.map.start), n};
  if (cache_holds(r.block, pos, n)) return {r.block.data + (pos - r.block.start), n};
  return fetch_through(r, r.header, pos, n);
}

size_t read_name(ForkReader& r, char* name) {
  name[0] = '\0';
  ByteView len = fetch(r, r.pos, 1);
  if (len.size == 0) return 0;
  // The length byte is read out before this fetch can refill the cache it sits in. At most 255
  // characters plus the terminator fit the 256 bytes; if the length says 10 but 4 bytes remain,
  // the name gets 4. `pos` itself isn't moved.
  ByteView text = fetch(r, r.pos + 1, len.data[0]);
  copy_small(name, reinterpret_cast<const char*>(text.data), text.size);
  name[text.size] = '\0';
  return text.size;
}
