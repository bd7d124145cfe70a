// The open input a fork is read from: a bounded view of one fork inside a file, with a read
// position and two caches, so that walking a map costs a few large reads instead of one per
// field. The map cache holds every byte a map's 16-bit offsets can reach from the map start;
// the block cache serves everything else.
//
// Positions are the fork's own, from its start; the fork lies at `base` in the file (0 for a
// bare fork). Every byte at or past the fork's end, or that a failed read didn't bring, reads
// as 0xFF, as a byte-at-a-time read that hits end-of-file gives. Values are big-endian.
#ifndef BRISONEL_FORK_READER_H
#define BRISONEL_FORK_READER_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common.h"

// Bytes of the input from `start` on, `len` of them, in storage the reader owns.
struct Cache {
  uint8_t* data = nullptr;
  uint64_t start = 0;
  size_t len = 0;
};

// A piece of a fork that is scattered over a file (a fork on a disk image): `length` bytes of
// the fork from `fork_pos` on lie at `file_pos` of the file.
struct Extent {
  uint64_t fork_pos;
  uint64_t file_pos;
  uint64_t length;
};

// One reader serves a whole run: its caches are allocated once and reused for every file.
struct ForkReader {
  ForkReader();
  int fd = -1;
  uint64_t base = 0;  // where the fork starts in the file (0 for a scattered fork)
  uint64_t size = 0;  // the fork's length
  uint64_t pos = 0;
  std::vector<Extent> extents;  // a scattered fork's pieces, in order; empty for a whole one
  std::unique_ptr<uint8_t[]> storage;
  Cache map;
  Cache block;
  Cache header;  // the sound headers commands point at, often far from the command table
  // For forks scattered over a disk image: the image's bytes from `ahead.start` on, read 128
  // KiB at a time, so that the small forks of many files one after the other cost a read
  // each 128 KiB rather than each fork. By file position; emptied whenever the
  // input changes.
  mutable Cache ahead;
  mutable std::unique_ptr<uint8_t[]> ahead_storage;
};

// A source of bytes that is no file of the file services (a disk decoded as it is read):
// `read` has the contract of FileServices::read_at, with `context` first. open_source gives
// it a handle, which the readers take wherever they take an open file's descriptor (far above
// any descriptor a process has); -1 when too many are open. read_at() and read_input() read
// either, close_input() closes a file or forgets a source.
int open_source(int (*read)(void* context, void* buf, size_t len, uint64_t offset, size_t* got),
                void* context);
bool is_source(int fd);
int read_at(int fd, void* buf, size_t len, uint64_t offset, size_t* got);
int close_input(int fd);

// Reads up to `len` bytes at `offset` of the open file or source `fd` and returns the count
// read. A failed read is kept as the input's read error (input_error()),
// but for EBADMSG: a decoded disk's damaged data, which its reader reports as damage itself.
size_t read_input(int fd, void* buf, size_t len, uint64_t offset);
// Reads exactly `len` bytes at `pos` of the open file `fd`, a range that must end by `end`:
// 0, EIO for a range past `end` or a short read, or the error of the failed read.
int read_exactly(int fd, uint64_t end, uint64_t pos, void* buf, size_t len);
// The errno of the first read that failed since clear_input_error(), or 0.
int input_error();
void clear_input_error();

// Opens `open_path` as the reader's input, the fork taken to be the whole file. Returns 0,
// or the errno of the failed open. Prints nothing.
int open_fork(ForkReader& r, const std::string& open_path);
// As open_fork, for the file `name` in the open folder `folder`, a symbolic link not followed.
int open_fork_at(ForkReader& r, int folder, const std::string& name);
// Closes the reader's input.
void close_fork(ForkReader& r);
// Closes the reader's input and makes the open file `fd`, whose first `size` bytes are a fork,
// the input instead; the reader closes it in turn.
void switch_input(ForkReader& r, int fd, uint64_t size);
// Makes the reader read the fork of `size` bytes that lies at `base` of the file, as if it
// were a bare fork; empties the caches.
void rebase(ForkReader& r, uint64_t base, uint64_t size);
// Makes the reader read the fork of `size` bytes made of `extents` (in order, covering it).
void rebase_extents(ForkReader& r, const std::vector<Extent>& extents, uint64_t size);
// Reads up to `len` bytes of the fork at `pos` into `buf`, through its extents; returns the
// count read (less only at the fork's end or on a read error).
size_t read_fork(const ForkReader& r, uint64_t pos, void* buf, size_t len);
// Reads up to `len` bytes at `pos` of the data made of `extents` (in order) in the file `fd`;
// returns the count read (less where the extents end or a read fails).
size_t read_extents(int fd, const std::vector<Extent>& extents, uint64_t pos, void* buf,
                    size_t len);
// The runs of the file that hold the `len` bytes of the fork at `pos`, in order.
// Precondition: they lie inside the fork.
std::vector<FileRun> fork_runs(const ForkReader& r, uint64_t pos, uint64_t len);

// Fills the map cache from `map_offset` on; later reads in its reach cost no system call.
void load_map(ForkReader& r, uint64_t map_offset);

// The path of fetch() that may have to read.
ByteView fetch_outside_map(ForkReader& r, uint64_t pos, size_t n);

inline bool cache_holds(const Cache& c, uint64_t pos, size_t n) {
  return pos >= c.start && pos - c.start <= c.len && c.len - (pos - c.start) >= n;
}

// The bytes at `pos`, up to `n` of them (at most 64 KiB): fewer only where the fork (or a
// failed read) ends.
inline ByteView fetch(ForkReader& r, uint64_t pos, size_t n) {
  if (cache_holds(r.map, pos, n)) return {r.map.data + (pos - r.map.start), n};
  if (cache_holds(r.block, pos, n)) return {r.block.data + (pos - r.block.start), n};
  return fetch_outside_map(r, pos, n);
}

// As fetch(), through the header cache, so that reading a sound header doesn't evict the
// command table the walk goes on with.
ByteView fetch_header_outside(ForkReader& r, uint64_t pos, size_t n);
inline ByteView fetch_header(ForkReader& r, uint64_t pos, size_t n) {
  if (cache_holds(r.header, pos, n)) return {r.header.data + (pos - r.header.start), n};
  return fetch_header_outside(r, pos, n);
}

// The `n` bytes at `pos` if a cache holds them all already, else nullptr. Reads nothing.
inline const uint8_t* cached_bytes(const ForkReader& r, uint64_t pos, size_t n) {
  for (const Cache* c : {&r.map, &r.block, &r.header})
    if (cache_holds(*c, pos, n)) return c->data + (pos - c->start);
  return nullptr;
}

inline void seek(ForkReader& r, uint64_t pos) { r.pos = pos; }

// Reads at the position and moves it past what was read.
inline uint16_t read_be16(ForkReader& r) {
  uint16_t v = read_be16(fetch(r, r.pos, 2), 0);
  r.pos += 2;
  return v;
}

inline uint32_t read_be32(ForkReader& r) {
  uint32_t v = read_be32(fetch(r, r.pos, 4), 0);
  r.pos += 4;
  return v;
}

// Big-endian values at `pos`, read through the header cache; the position doesn't move.
inline uint8_t header_u8(ForkReader& r, uint64_t pos) {
  return read_u8(fetch_header(r, pos, 1), 0);
}
inline uint16_t header_be16(ForkReader& r, uint64_t pos) {
  return read_be16(fetch_header(r, pos, 2), 0);
}
inline uint32_t header_be32(ForkReader& r, uint64_t pos) {
  return read_be32(fetch_header(r, pos, 4), 0);
}

// Reads, at the position, a length byte and that many characters into `name` (256 bytes),
// ended by a terminator; returns how many characters it holds. A length byte past the end
// counts as 0, and the name keeps only the characters actually there.
size_t read_name(ForkReader& r, char* name);

#endif  // BRISONEL_FORK_READER_H
