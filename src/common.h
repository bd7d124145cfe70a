// What every part of Brisonel shares: the option flags, the exit statuses, big-endian reads
// over a bounded byte view, and the path helper.
#ifndef BRISONEL_COMMON_H
#define BRISONEL_COMMON_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

// The run's options: flags are 16-bit truth values. Only the driver writes them, while it
// walks the arguments, so a switch governs the filespecs that follow it.
struct Options {
  int16_t verbose = 0;            // list every type, resource, command and sample range
  int16_t short_names = 0;        // name output files after the input file
  int16_t no_output = 0;          // list and check only, write nothing
  int16_t avoid_collisions = 1;   // number output names instead of replacing files
  int16_t decode_compressed = 0;  // decode sounds with extended and compressed headers too
  int16_t exact_rates = 0;        // write each sound at its own rate, not the snapped one
  int16_t with_ids = 0;           // put resource IDs in output names and the listing
  int16_t utf8_names = 0;         // read resource names as Mac OS Roman, write them as UTF-8
  int16_t loops = 0;              // write each sound's loop and base note into its WAV
  std::string output_folder;      // where output files go, as given; empty: the current folder
};
extern Options g_options;

// Exit statuses of the run.
constexpr int kExitOk = 0;       // finished; reports about damaged input don't change this
constexpr int kExitUsage = 1;    // no arguments: the usage block was printed
constexpr int kExitFailure = 2;  // a command-line, input-open or output failure was reported

// A run of bytes in memory that a reader may not look beyond.
struct ByteView {
  const uint8_t* data;
  size_t size;
};

// Big-endian value of the bytes of `v` starting at `pos`. Each byte at or past the view's end
// reads as 0xFF, as a byte-at-a-time read that hits end-of-file gives. Never fails.
inline uint8_t read_u8(ByteView v, size_t pos) { return pos < v.size ? v.data[pos] : 0xFF; }

inline uint16_t read_be16(ByteView v, size_t pos) {
  if (pos < v.size && v.size - pos >= 2)
    return static_cast<uint16_t>(v.data[pos] << 8 | v.data[pos + 1]);
  return static_cast<uint16_t>(read_u8(v, pos) << 8 | read_u8(v, pos + 1));
}

inline uint32_t read_be32(ByteView v, size_t pos) {
  if (pos < v.size && v.size - pos >= 4)
    return static_cast<uint32_t>(v.data[pos]) << 24 | static_cast<uint32_t>(v.data[pos + 1]) << 16 |
           static_cast<uint32_t>(v.data[pos + 2]) << 8 | v.data[pos + 3];
  return static_cast<uint32_t>(read_be16(v, pos)) << 16 | read_be16(v, pos + 2);
}

// Big-endian fields at `p`, whose bytes the caller has checked are there (the disk readers'
// structures, read whole into buffers of their own).
inline uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}
inline uint64_t be64(const uint8_t* p) { return uint64_t{be32(p)} << 32 | be32(p + 4); }

// Stores `v` little-endian at `p`, as WAV files hold their numbers and 16-bit samples.
inline void put_le16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

inline void put_le32(uint8_t* p, uint32_t v) {
  put_le16(p, static_cast<uint16_t>(v));
  put_le16(p + 2, static_cast<uint16_t>(v >> 16));
}

// Copies `len` bytes and returns the end of the copy. Most of what is copied for a listing (a
// name, a piece of a message) is a few bytes: two overlapping fixed-size copies then cost
// less than a call or a string instruction, and read and write only the bytes asked for.
inline char* copy_small(char* to, const char* from, size_t len) {
  if (len >= 16 && len <= 32) {
    memcpy(to, from, 16);
    memcpy(to + len - 16, from + len - 16, 16);
  } else if (len >= 8 && len < 16) {
    memcpy(to, from, 8);
    memcpy(to + len - 8, from + len - 8, 8);
  } else if (len >= 4 && len < 8) {
    memcpy(to, from, 4);
    memcpy(to + len - 4, from + len - 4, 4);
  } else if (len < 4) {
    for (size_t k = 0; k < len; ++k) to[k] = from[k];
  } else {
    memcpy(to, from, len);
  }
  return to + len;
}

// "00" to "99", two digits a number.
struct DigitPairs {
  char digits[200];
};
constexpr DigitPairs digit_pairs() {
  DigitPairs t{};
  for (int k = 0; k < 100; ++k) {
    t.digits[2 * k] = static_cast<char>('0' + k / 10);
    t.digits[2 * k + 1] = static_cast<char>('0' + k % 10);
  }
  return t;
}
inline constexpr DigitPairs kPairs = digit_pairs();

// The digits of `v` in decimal (1 to 20).
inline unsigned decimal_digits(uint64_t v) {
  static constexpr uint64_t kPowers[] = {1ull,
                                         10ull,
                                         100ull,
                                         1000ull,
                                         10000ull,
                                         100000ull,
                                         1000000ull,
                                         10000000ull,
                                         100000000ull,
                                         1000000000ull,
                                         10000000000ull,
                                         100000000000ull,
                                         1000000000000ull,
                                         10000000000000ull,
                                         100000000000000ull,
                                         1000000000000000ull,
                                         10000000000000000ull,
                                         100000000000000000ull,
                                         1000000000000000000ull,
                                         10000000000000000000ull};
  // log10(2) is about 1233/4096: a first guess from the bits, one too many at most.
  const unsigned guess = static_cast<unsigned>((64 - __builtin_clzll(v | 1)) * 1233 >> 12);
  return guess + (v >= kPowers[guess] ? 1 : 0);
}

// Writes `v` in decimal, its digits ending at `end`, two at a time from the last.
template <typename Unsigned>
inline void put_digits(char* end, Unsigned v) {
  for (; v >= 100; v /= 100) {
    end -= 2;
    memcpy(end, kPairs.digits + 2 * (v % 100), 2);
  }
  if (v >= 10)
    memcpy(end - 2, kPairs.digits + 2 * v, 2);
  else
    end[-1] = static_cast<char>('0' + v);
}

// Writes `v` in decimal at `out`; returns the end. Most numbers fit 32 bits, whose
// arithmetic is the cheaper.
inline char* put_decimal(char* out, uint64_t v) {
  if (v < 10) {
    *out = static_cast<char>('0' + v);
    return out + 1;
  }
  const unsigned n = decimal_digits(v);
  if (v <= 0xFFFFFFFFu)
    put_digits(out + n, static_cast<uint32_t>(v));
  else
    put_digits(out + n, v);
  return out + n;
}

// A run of bytes of a file: where it starts and how long it is.
struct FileRun {
  uint64_t pos;
  uint64_t length;
};

// Position in `path` just after its last '/' or '\', whichever comes later; 0 if it has
// neither. Everything before it is the directory part.
size_t file_name_part(const std::string& path);

// The UTF-8 form of the `len` bytes of Mac OS Roman `text`: bytes below 0x80 are ASCII and
// stay as they are, the others become their characters (0xDB the euro sign, 0xF0 the Apple
// logo U+F8FF). Never fails.
std::string mac_roman_to_utf8(const char* text, size_t len);
inline std::string mac_roman_to_utf8(const std::string& text) {
  return mac_roman_to_utf8(text.data(), text.size());
}
// The number of characters in the `len` bytes of UTF-8 `text`.
size_t utf8_length(const char* text, size_t len);
// Where the character that starts at `at` (inside `text`) ends: after a whole UTF-8 sequence,
// or after one byte of anything that isn't one (a byte of another encoding is a character).
size_t utf8_char_end(const std::string& text, size_t at);
// The first `count` characters of `text` (all of it if it has fewer), as utf8_char_end tells
// them.
std::string utf8_prefix(const std::string& text, size_t count);

#endif  // BRISONEL_COMMON_H
