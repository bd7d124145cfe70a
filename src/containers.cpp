/*
 * Locates a resource fork inside an AppleSingle, AppleDouble or MacBinary file and reports its
 * byte range in a ContainerFork. Each parser reads big-endian header fields through the ForkReader
 * and checks the ranges they give against r.size. A false result with damage still null means no
 * format was recognized; with damage set, one was, but gave no usable fork.
 */
#include "containers.h"

namespace {

// The CRC of each byte value shifted through the register, so that a byte costs one lookup.
struct CrcTable {
  uint16_t of[256];
  CrcTable() {
    for (unsigned v = 0; v < 256; ++v) {
      uint16_t crc = static_cast<uint16_t>(v << 8);
      for (int bit = 0; bit < 8; ++bit)
        crc = static_cast<uint16_t>(crc & 0x8000 ? crc << 1 ^ 0x1021 : crc << 1);
      // For v = 1, seven shifts bring the bit to 0x8000 and the eighth pushes it out, leaving
      // 0x1021.
      of[v] = crc;
    }
  }
};

}  // namespace

// Passing an earlier result as `crc` continues it over the next bytes, so data can be summed in
// pieces.
uint16_t crc16_xmodem(const uint8_t* bytes, size_t len, uint16_t crc) {
  static const CrcTable table;
  for (size_t k = 0; k < len; ++k)
    crc = static_cast<uint16_t>(crc << 8 ^ table.of[(crc >> 8 ^ bytes[k]) & 0xFF]);
  return crc;
}

namespace {

// Rounds up to whole 128-byte blocks: 0 stays 0, 1 and 128 give 128, 129 gives 256.
uint64_t padded_to_128(uint64_t n) { return (n + 127) / 128 * 128; }

// Every entry must lie inside the file, so that a damaged or unrelated file is not taken
// for one.
bool find_apple_single_fork(ForkReader& r, ContainerFork* found) {
  ByteView head = fetch(r, 0, 26);
  const uint32_t magic = read_be32(head, 0);
  const uint32_t version = read_be32(head, 4);
  if ((magic != 0x00051600 && magic != 0x00051607) || head.size < 26) return false;
  // The filler (bytes 8-23) is not looked at: macOS writes "Mac OS X" there.
  const bool is_double = magic == 0x00051607;
  if (version != 0x00010000 && version != 0x00020000) {
    found->damage = is_double ? "an AppleDouble file of an unknown version"
                              : "an AppleSingle file of an unknown version";
    return false;
  }
  const uint16_t entries = read_be16(head, 24);
  if (26 + 12 * uint64_t{entries} > r.size) {
    found->damage = is_double ? "a truncated AppleDouble file (its entry table runs past its end)"
                              : "a truncated AppleSingle file (its entry table runs past its end)";
    return false;
  }
  bool have_fork = false;
  for (uint32_t k = 0; k < entries; ++k) {
    ByteView e = fetch(r, 26 + 12 * uint64_t{k}, 12);
    const uint32_t id = read_be32(e, 0), offset = read_be32(e, 4), len = read_be32(e, 8);
    if (id == 0) {
      found->damage = is_double ? "a damaged AppleDouble file (an entry of id 0)"
                                : "a damaged AppleSingle file (an entry of id 0)";
      return false;
    }
    // The sum is taken in 64 bits, since two 32-bit fields could wrap and pass the check.
    if (uint64_t{offset} + len > r.size) {
      found->damage = is_double ? "a truncated AppleDouble file (an entry runs past its end)"
                                : "a truncated AppleSingle file (an entry runs past its end)";
      return false;
    }
    // The first entry of id 2 wins, but the loop goes on so that later entries are checked too.
    if (id == 2 && !have_fork) {
      have_fork = true;
      found->start = offset;
      found->length = len;
    }
  }
  found->is_apple_double = is_double;
  found->kind = is_double ? "appledouble" : "applesingle";
  // An empty fork sets damage yet still returns true, unlike a missing one.
  if (!have_fork || found->length == 0)
    found->damage = is_double ? "an AppleDouble file without a resource fork"
                              : "an AppleSingle file without a resource fork";
  return have_fork;
}

// II and III are known by the CRC of their header; I by the zero bytes it requires.
bool find_macbinary_fork(ForkReader& r, ContainerFork* found) {
  ByteView h = fetch(r, 0, 128);
  if (h.size < 128 || h.data[0] != 0 || h.data[74] != 0 || h.data[82] != 0) return false;
  if (h.data[1] < 1 || h.data[1] > 63) return false;
  uint64_t secondary = 0;
  // The secondary header's length counts only when the CRC matches; otherwise it stays 0.
  if (read_be16(h, 124) == crc16_xmodem(h.data, 124)) {
    secondary = read_be16(h, 120);
  } else {
    // MacBinary I leaves these zero; II and III say their version in 122 and 123.
    for (size_t k = 99; k < 128; ++k) {
      if (h.data[k] == 0) continue;
      if (h.data[122] >= 129 && h.data[122] <= 130 && h.data[123] == 129)
        found->damage = "a MacBinary file whose header CRC is wrong";
      return false;
    }
  }
  const uint32_t data_length = read_be32(h, 83);
  const uint32_t resource_length = read_be32(h, 87);
  const uint64_t data_at = 128 + padded_to_128(secondary);
  // With no secondary header and 300 data bytes, data starts at 128 and the resource fork at 128 +
  // 384 = 512.
  const uint64_t fork_at = data_at + padded_to_128(data_length);
  // The data fork is recorded before the resource fork is checked, so it can be set even when the
  // result is false. Testing data_at first keeps the subtraction from wrapping.
  if (data_length != 0 && data_at <= r.size && data_length <= r.size - data_at) {
    found->data_start = data_at;
    found->data_length = data_length;
  }
  if (resource_length == 0) {
    found->damage = "a MacBinary file without a resource fork";
    return false;
  }
  if (fork_at > r.size || resource_length > r.size - fork_at) {
    found->damage = "a truncated MacBinary file (its resource fork runs past its end)";
    return false;
  }
  found->start = fork_at;
  found->length = resource_length;
  found->is_apple_double = false;
  found->kind = "macbinary";
  return true;
}

}  // namespace

bool find_container_fork(ForkReader& r, ContainerFork* found) {
  // Must be cleared first: a leftover message would stop the MacBinary attempt.
  found->damage = nullptr;
  // The order matters: the Apple magic begins with bytes 0 and 5, which also pass MacBinary's
  // tests of its first two bytes.
  return find_apple_single_fork(r, found) || (!found->damage && find_macbinary_fork(r, found));
}
