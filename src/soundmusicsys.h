// The sound resources of the SoundMusicSys and Beatnik engines, which wrap a 'snd ' resource:
//   'esnd'  the whole 'snd ' enciphered byte by byte: a 16-bit key K starts at 0xDCE5; each
//           stored byte c gives the plain byte c XOR (K >> 8), and K becomes
//           (c + K) * 52845 + 22719, mod 65536.
//   'csnd'  0 4 the delta type (top byte) and the decoded size S (low 24 bits), then an LZSS
//           stream to the end: a flag byte whose bits, lowest first, each say whether a
//           literal byte (1) or a big-endian reference word W (0) follows; W copies
//           (W >> 12) + 3 bytes from output position (length so far) - 4096 + (W & 0xFFF),
//           byte by byte (a copy may repeat the bytes it writes), cut at S. The delta, undone after
//           it over the whole buffer: 0xFF none, 0 a running byte sum, 1 two interleaved byte sums,
//           2 a running sum of big-endian 16-bit words, 3 two interleaved word sums (each mod 2^8
//           or 2^16; bytes after the last whole frame as they are).
// Both decoders work in memory and print nothing.
#ifndef BRISONEL_SOUNDMUSICSYS_H
#define BRISONEL_SOUNDMUSICSYS_H

#include <cstddef>
#include <cstdint>
#include <vector>

// Deciphers the `len` bytes of an 'esnd' resource in place.
void decipher_esnd(uint8_t* data, size_t len);

// What decoding a 'csnd' resource gave.
enum class Csnd {
  kDecoded,  // `out` holds the 'snd '
  kShort,    // the stream ended before the declared size: `out` holds what it made
  kDamaged,  // shorter than its size word, a reference before the start, or a delta type
             // that isn't defined
};

// Decodes the `len` bytes of a 'csnd' resource into `out` (at most its declared size, which
// is below 16 MiB).
Csnd decode_csnd(const uint8_t* data, size_t len, std::vector<uint8_t>* out);

#endif  // BRISONEL_SOUNDMUSICSYS_H
