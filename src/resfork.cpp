#include "resfork.h"

#include <algorithm>
#include <cstring>

#include "common.h"
#include "platform.h"
#include "wav.h"

namespace {

// Type list (up to 0xFFFF) + reference list (up to 0xFFFF) + 12*i (up to 0xFFFF) + a field.
constexpr size_t kMapReach = 0x30006;
constexpr size_t kBlockSize = 64 * 1024;

// Bytes of the input from `start` on, `len` of them, in storage the cache doesn't own.
struct Cache {
  uint8_t* data;
  uint64_t start;
  size_t len;
};

// Only one input is open at a time, so its caches live here for the whole run.
uint8_t g_map_storage[kMapReach];
uint8_t g_block_storage[kBlockSize];

}  // namespace

// The open input: its descriptor, where the fork lies in it, a read position, and two caches so
// that walking a map costs a few large reads instead of one per field. The map cache holds every
// byte a map's 16-bit offsets can reach from the map start; the block cache serves everything else.
struct ForkReader {
  int fd = -1;
  uint64_t base = 0;  // where the fork starts in the file: 0, or inside a container
  uint64_t size = 0;  // the fork's length; positions below are relative to its start
  uint64_t pos = 0;
  Cache map = {g_map_storage, 0, 0};
  Cache block = {g_block_storage, 0, 0};
};

namespace {

// Fills `c` with up to `capacity` bytes at `start`; the cache ends early at the end of the
// fork or at a read error, and its missing bytes then read as past the end.
void load(const ForkReader& r, uint64_t start, size_t capacity, Cache* c) {
  c->start = start;
  c->len = 0;
  if (start >= r.size) return;
  const size_t len = static_cast<size_t>(std::min<uint64_t>(capacity, r.size - start));
  g_files->read_at(r.fd, c->data, len, r.base + start, &c->len);
}

inline bool holds(const Cache& c, uint64_t pos, size_t n) {
  return pos >= c.start && pos - c.start <= c.len && c.len - (pos - c.start) >= n;
}

ByteView fetch_outside_map(ForkReader& r, uint64_t pos, size_t n) {
  if (!holds(r.block, pos, n)) load(r, pos, kBlockSize, &r.block);
  const uint64_t skip = pos - r.block.start;
  if (skip >= r.block.len) return {nullptr, 0};
  const size_t have = r.block.len - static_cast<size_t>(skip);
  return {r.block.data + skip, have < n ? have : n};
}

// The bytes at `pos`, up to `n` of them: fewer only where the fork (or a failed read) ends.
inline ByteView fetch(ForkReader& r, uint64_t pos, size_t n) {
  if (holds(r.map, pos, n)) return {r.map.data + (pos - r.map.start), n};
  return fetch_outside_map(r, pos, n);
}

void seek(ForkReader& r, uint64_t pos) { r.pos = pos; }

uint16_t read_be16(ForkReader& r) {
  uint16_t v = read_be16(fetch(r, r.pos, 2), 0);
  r.pos += 2;
  return v;
}

uint32_t read_be32(ForkReader& r) {
  uint32_t v = read_be32(fetch(r, r.pos, 4), 0);
  r.pos += 4;
  return v;
}

uint8_t read_u8(ForkReader& r) {
  uint8_t v = read_u8(fetch(r, r.pos, 1), 0);
  r.pos += 1;
  return v;
}

// Reads a length byte and that many characters into `name` (256 bytes). A length byte past
// the end of the file counts as 0, and the name keeps only the characters actually there.
void read_name(ForkReader& r, char* name) {
  name[0] = '\0';
  ByteView len = fetch(r, r.pos, 1);
  if (len.size == 0) return;
  ByteView text = fetch(r, r.pos + 1, len.data[0]);
  if (text.size) memcpy(name, text.data, text.size);
  name[text.size] = '\0';
}

// The header areas must lie inside the file and not overlap (equal offsets pass). The sums
// are taken in 64 bits, so an area whose end wraps past 2^32 runs past the end and fails.
bool header_is_valid(uint64_t size, uint32_t data_offset, uint32_t map_offset, uint32_t data_length,
                     uint32_t map_length) {
  uint64_t data_end = uint64_t{data_offset} + data_length;
  uint64_t map_end = uint64_t{map_offset} + map_length;
  if (data_offset > size || map_offset > size || data_end > size || map_end > size) return false;
  if (map_offset > data_offset && data_end > map_offset) return false;
  if (map_offset < data_offset && map_end > data_offset) return false;
  return data_length != 0 && map_length != 0;
}

void walk_map(ForkReader& r, const std::string& path, uint32_t data_offset, uint32_t map) {
  seek(r, uint32_t(map + 24));
  uint16_t type_list = read_be16(r);
  uint16_t name_list = read_be16(r);
  uint16_t type_count = static_cast<uint16_t>(read_be16(r) + 1);  // 0xFFFF wraps to none
  const uint32_t types = map + type_list;                         // 32-bit sum, wraps

  for (uint16_t j = 0; j < type_count; ++j) {
    seek(r, uint32_t(types + 2 + uint16_t(8 * j)));  // the running offset wraps at 16 bits
    char type[5];
    ByteView tv = fetch(r, r.pos, 4);
    for (size_t k = 0; k < 4; ++k) type[k] = static_cast<char>(read_u8(tv, k));
    type[4] = '\0';
    r.pos += 4;
    uint16_t count = static_cast<uint16_t>(read_be16(r) + 1);
    uint16_t ref_list = read_be16(r);
    const bool is_snd = memcmp(type, "snd ", 4) == 0;
    if (verbose) say("\n  Resource type: %s;  Items: %d", type, static_cast<int16_t>(count));
    // A quiet walk does nothing with the references of other types, so it doesn't read
    // them: a hostile map may claim billions.
    if (!verbose && !is_snd) continue;

    for (uint16_t i = 0; i < count; ++i) {
      seek(r, uint32_t(types + ref_list + uint16_t(12 * i) + 2));
      uint16_t name_offset = read_be16(r);
      uint32_t entry = read_be32(r) & 0x00FFFFFF;
      char name[256];
      name[0] = '\0';
      if (name_offset != 0xFFFF) {
        seek(r, uint32_t(map + name_list + name_offset));
        read_name(r, name);
      }
      const uint32_t data_at = data_offset + entry;
      if (verbose)
        say("\n    %d. Name: %-30s  Data at offset %08x", static_cast<int16_t>(i + 1), name,
            static_cast<uint32_t>(r.base + data_at));
      if (is_snd) convert_snd_resource(r, name, path, data_at + 4);
    }
  }
}

// CRC-16 with the polynomial 0x1021 and a start value of 0, as MacBinary II stores it.
uint16_t macbinary_crc(const uint8_t* bytes, size_t len) {
  uint16_t crc = 0;
  for (size_t k = 0; k < len; ++k) {
    crc = static_cast<uint16_t>(crc ^ bytes[k] << 8);
    for (int bit = 0; bit < 8; ++bit)
      crc = static_cast<uint16_t>(crc & 0x8000 ? crc << 1 ^ 0x1021 : crc << 1);
  }
  return crc;
}

uint64_t padded_to_128(uint64_t n) { return (n + 127) / 128 * 128; }

// Looks for a resource fork inside an AppleSingle or AppleDouble file. Every entry must lie
// inside the file, so that a damaged or unrelated file is not taken for one.
bool find_apple_single_fork(ForkReader& r, uint64_t* start, uint64_t* length, bool* is_double) {
  ByteView head = fetch(r, 0, 26);
  const uint32_t magic = read_be32(head, 0);
  const uint32_t version = read_be32(head, 4);
  if ((magic != 0x00051600 && magic != 0x00051607) || head.size < 26) return false;
  if (version != 0x00010000 && version != 0x00020000) return false;
  if (version == 0x00020000)  // the filler of version 2 is all zero
    for (size_t k = 8; k < 24; ++k)
      if (head.data[k] != 0) return false;
  const uint16_t entries = read_be16(head, 24);
  if (26 + 12 * uint64_t{entries} > r.size) return false;
  bool found = false;
  for (uint32_t k = 0; k < entries; ++k) {
    ByteView e = fetch(r, 26 + 12 * uint64_t{k}, 12);
    const uint32_t id = read_be32(e, 0), offset = read_be32(e, 4), len = read_be32(e, 8);
    if (id == 0 || uint64_t{offset} + len > r.size) return false;
    if (id == 2 && !found) {
      found = true;
      *start = offset;
      *length = len;
    }
  }
  *is_double = magic == 0x00051607;
  return found;
}

// Looks for the resource fork of a MacBinary I, II or III file: a 128-byte header, then the
// data fork and the resource fork, each padded to 128 bytes (after II's secondary header).
// II and III are known by the CRC of their header; I by the zero bytes it requires.
bool find_macbinary_fork(ForkReader& r, uint64_t* start, uint64_t* length) {
  ByteView h = fetch(r, 0, 128);
  if (h.size < 128 || h.data[0] != 0 || h.data[74] != 0 || h.data[82] != 0) return false;
  if (h.data[1] < 1 || h.data[1] > 63) return false;
  uint64_t secondary = 0;
  if (read_be16(h, 124) == macbinary_crc(h.data, 124)) {
    secondary = read_be16(h, 120);
  } else {
    for (size_t k = 99; k < 128; ++k)  // MacBinary I leaves these zero
      if (h.data[k] != 0) return false;
  }
  const uint32_t data_length = read_be32(h, 83);
  const uint32_t resource_length = read_be32(h, 87);
  const uint64_t fork_at = 128 + padded_to_128(secondary) + padded_to_128(data_length);
  if (resource_length == 0 || fork_at > r.size || resource_length > r.size - fork_at) return false;
  *start = fork_at;
  *length = resource_length;
  return true;
}

// Reads the fork header at the fork's start, and walks the fork if the header describes it.
bool walk_if_fork(ForkReader& r, const std::string& path, const std::string& naming_path) {
  seek(r, 0);
  uint32_t data_offset = read_be32(r);
  uint32_t map_offset = read_be32(r);
  uint32_t data_length = read_be32(r);
  uint32_t map_length = read_be32(r);
  if (!header_is_valid(r.size, data_offset, map_offset, data_length, map_length)) return false;
  load(r, map_offset, kMapReach, &r.map);
  say("\nFile: %-12s   ", path.c_str());
  walk_map(r, naming_path, data_offset, map_offset);
  return true;
}

}  // namespace

void process_resource_fork(const std::string& path, const std::string& open_path) {
  ForkReader r;
  if (g_files->open_input(open_path, &r.fd, &r.size) != 0) {
    say_failure("\n** Unable to open input file %s.  ", path.c_str());
    return;
  }
  // A bare fork first, so that every file that is one is read as one; then a fork that
  // travels inside a container, walked exactly as a bare one within its bounds.
  if (!walk_if_fork(r, path, path)) {
    uint64_t start = 0, length = 0;
    bool is_double = false;
    if (find_apple_single_fork(r, &start, &length, &is_double) ||
        find_macbinary_fork(r, &start, &length)) {
      r.base = start;
      r.size = length;
      r.map.len = 0;
      r.block.len = 0;
      // An AppleDouble file "._NAME" belongs to NAME, which names the output.
      std::string naming_path = path;
      const size_t name_at = file_name_part(path);
      if (is_double && path.compare(name_at, 2, "._") == 0 && path.size() > name_at + 2)
        naming_path.erase(name_at, 2);
      walk_if_fork(r, path, naming_path);
    }
  }
  g_files->close_file(r.fd);
}

void convert_snd_resource(ForkReader& file, const char* name, const std::string& path,
                          uint32_t resource_start) {
  if (!verbose) say("%-20s   ", name);
  const uint64_t fork_size = file.size;
  seek(file, resource_start);
  uint16_t format = read_be16(file);
  if (format != 1 && format != 2) {
    say("Unrecognized format.");
    return;
  }
  uint16_t n = read_be16(file);  // data-format entries, or format 2's reference count
  if (format == 1) seek(file, file.pos + uint16_t(6 * n));  // the product wraps at 16 bits
  uint16_t commands = read_be16(file);

  for (uint16_t k = 0; k < commands; ++k) {
    uint16_t code = read_be16(file);
    read_be16(file);  // first parameter, unused
    uint32_t param2 = read_be32(file);
    if (verbose) say("\n      Command: %04X", code);
    if (code != 0x8051 && code != 0x8050) {
      say("Unrecognized sound command.  %04X", code);
      continue;
    }
    const uint64_t after_command = file.pos;
    const uint32_t header = resource_start + param2;  // 32-bit sums, wrap
    seek(file, header);
    uint32_t sample_pointer = read_be32(file);
    uint32_t length = read_be32(file);
    uint16_t rate = read_be16(file);  // integer part of the 16.16 rate
    seek(file, uint32_t(header + 20));
    uint8_t encoding = read_u8(file);
    const uint32_t sample_start = header + 22 + sample_pointer;
    const uint32_t sample_end = sample_start + length;
    // Printed positions are the input file's, also for a fork inside a container.
    if (verbose)
      say("        %08lx - %08lx at %uhz",
          static_cast<unsigned long>(uint32_t(file.base + sample_start)),
          static_cast<unsigned long>(uint32_t(file.base + sample_end)), rate);
    // The end is tested unwrapped: samples whose true end passes 2^32 run past the fork.
    if (uint64_t{sample_start} + length > fork_size)
      say("  Impossible data size.");
    else if (encoding == 0)
      write_wav(file.fd, file.base + sample_start, length, rate, name, path);
    seek(file, after_command);
  }
}
