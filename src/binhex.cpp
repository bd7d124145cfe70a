#include "binhex.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "containers.h"
#include "platform.h"

namespace {

const char kAlphabet[] = "!\"#$%&'()*+,-012345689@ABCDEFGHIJKLMNPQRSTUVXYZ[`abcdefhijklmpqr";
constexpr uint8_t kSkip = 64;     // a character that doesn't count: line breaks, blanks
constexpr uint8_t kInvalid = 65;  // a character that can't stand in BinHex data
constexpr uint8_t kEnd = 66;      // the ':' that ends the data

// How far into a file the line that starts the data is looked for.
constexpr uint64_t kPreambleLimit = 1 << 20;
constexpr size_t kChunk = 64 * 1024;

struct CharTable {
  uint8_t value[256];
  CharTable() {
    memset(value, kInvalid, sizeof value);
    for (uint8_t k = 0; k < 64; ++k) value[static_cast<uint8_t>(kAlphabet[k])] = k;
    for (uint8_t c : {'\n', '\r', ' ', '\t'}) value[c] = kSkip;
    value[static_cast<uint8_t>(':')] = kEnd;
  }
};

enum class Stage { kHeader, kDataFork, kResourceFork, kResourceCrc, kDone, kFailed };

// Takes the expanded stream a byte at a time: checks the header, passes over the data fork,
// and writes the resource fork to the scratch file through a buffer, checking its CRC.
struct StreamSink {
  Stage stage = Stage::kHeader;
  uint8_t header[63 + 22];
  size_t header_len = 0;
  uint64_t left = 0;  // bytes still to come in the current stage
  uint64_t resource_length = 0;
  uint16_t crc = 0;
  uint16_t stored_crc = 0;
  int out = -1;
  bool header_ok = false;   // the header's CRC matched
  bool crc_failed = false;  // the resource fork's CRC did not
  int write_error = 0;      // the errno of a failed write to the scratch file
  std::unique_ptr<uint8_t[]> buffer;
  size_t buffered = 0;

  bool flush() {
    crc = crc16_xmodem(buffer.get(), buffered, crc);
    if (buffered > 0) write_error = g_files->write_all(out, buffer.get(), buffered);
    buffered = 0;
    if (write_error) stage = Stage::kFailed;
    return write_error == 0;
  }

  void header_done() {
    const size_t name_len = header[0];
    const ByteView h{header, header_len};
    const size_t fields = 1 + name_len + 1 + 4 + 4 + 2;
    const uint32_t data_length = read_be32(h, fields);
    resource_length = read_be32(h, fields + 4);
    if (read_be16(h, fields + 8) != crc16_xmodem(header, fields + 8)) {
      stage = Stage::kFailed;
      return;
    }
    header_ok = true;
    if (resource_length == 0) {
      stage = Stage::kFailed;
      return;
    }
    stage = Stage::kDataFork;
    left = uint64_t{data_length} + 2;  // and its CRC, which nothing here needs
  }

  void take(uint8_t b) {
    switch (stage) {
      case Stage::kHeader:
        if (header_len == 0 && (b < 1 || b > 63)) {
          stage = Stage::kFailed;
          return;
        }
        header[header_len++] = b;
        if (header_len == size_t{header[0]} + 22) header_done();
        return;
      case Stage::kDataFork:
        if (--left == 0) {
          stage = Stage::kResourceFork;
          left = resource_length;
        }
        return;
      case Stage::kResourceFork:
        buffer[buffered++] = b;
        if (buffered == kChunk && !flush()) return;
        if (--left == 0) {
          if (!flush()) return;
          stage = Stage::kResourceCrc;
          left = 2;
        }
        return;
      case Stage::kResourceCrc:
        stored_crc = static_cast<uint16_t>(stored_crc << 8 | b);
        if (--left == 0) {
          crc_failed = stored_crc != crc;
          stage = crc_failed ? Stage::kFailed : Stage::kDone;
        }
        return;
      case Stage::kDone:
      case Stage::kFailed:
        return;
    }
  }
};

// Undoes the run-length encoding between the 6-bit decoding and the sink.
struct RunExpander {
  bool have_previous = false;
  bool after_marker = false;
  uint8_t previous = 0;

  void take(uint8_t b, StreamSink& sink) {
    if (after_marker) {
      after_marker = false;
      if (b == 0) {
        previous = 0x90;
        have_previous = true;
        sink.take(0x90);
        return;
      }
      if (!have_previous) {  // a run of nothing
        sink.stage = Stage::kFailed;
        return;
      }
      for (unsigned k = 1; k < b && sink.stage < Stage::kDone; ++k) sink.take(previous);
      return;
    }
    if (b == 0x90) {
      after_marker = true;
      return;
    }
    previous = b;
    have_previous = true;
    sink.take(b);
  }
};

// Finds the ':' that starts a line within the first kPreambleLimit bytes; sets `at` to the
// position after it, and `said_binhex` when the line BinHex writes before its data came first.
bool find_data_start(const ForkReader& r, uint8_t* chunk, uint64_t* at, bool* said_binhex) {
  static const char kComment[] = "(This file must be converted with BinHex";
  uint8_t before = '\n';  // the file's start counts as the start of a line
  for (uint64_t pos = 0; pos < r.size && pos < kPreambleLimit; pos += kChunk) {
    const size_t got = read_input(r.fd, chunk, kChunk, r.base + pos);
    // Only a ':' can start the data: the search goes from one to the next.
    for (size_t k = 0; k < got;) {
      const void* colon = memchr(chunk + k, ':', got - k);
      if (!colon) break;
      k = static_cast<size_t>(static_cast<const uint8_t*>(colon) - chunk);
      const uint8_t previous = k > 0 ? chunk[k - 1] : before;
      if (previous == '\n' || previous == '\r') {
        *at = pos + k + 1;
        *said_binhex = memmem(chunk, k, kComment, sizeof kComment - 1) != nullptr;
        return true;
      }
      ++k;
    }
    if (got > 0) before = chunk[got - 1];
    if (got < kChunk) return false;
  }
  return false;
}

}  // namespace

BinHexResult decode_binhex_fork(ForkReader& r, int* fd, uint64_t* size, const char** damage,
                                int* error) {
  static const CharTable table;
  std::unique_ptr<uint8_t[]> chunk(new (std::nothrow) uint8_t[kChunk]);
  StreamSink sink;
  sink.buffer.reset(new (std::nothrow) uint8_t[kChunk]);
  if (!chunk || !sink.buffer) {
    *error = ENOMEM;
    return BinHexResult::kNoScratch;
  }
  uint64_t pos = 0;
  bool said_binhex = false;
  if (!find_data_start(r, chunk.get(), &pos, &said_binhex)) return BinHexResult::kNotBinHex;
  if (int err = g_files->create_scratch(&sink.out)) {
    *error = err;
    return BinHexResult::kNoScratch;
  }

  RunExpander runs;
  uint32_t bits = 0;
  unsigned bit_count = 0;
  bool ended = false;
  while (!ended && pos < r.size && sink.stage < Stage::kDone) {
    const size_t got = read_input(r.fd, chunk.get(), kChunk, r.base + pos);
    if (got == 0) break;
    for (size_t k = 0; k < got && sink.stage < Stage::kDone; ++k) {
      const uint8_t v = table.value[chunk[k]];
      if (v == kSkip) continue;
      if (v == kEnd) {
        ended = true;
        break;
      }
      if (v == kInvalid) {
        sink.stage = Stage::kFailed;
        break;
      }
      bits = (bits << 6 | v) & 0xFFFFFF;
      bit_count += 6;
      if (bit_count >= 8) {
        bit_count -= 8;
        runs.take(static_cast<uint8_t>(bits >> bit_count), sink);
      }
    }
    pos += got;
  }
  if (sink.stage != Stage::kDone) {
    g_files->close_file(sink.out);
    if (sink.write_error) {
      *error = sink.write_error;
      return BinHexResult::kNoScratch;
    }
    // Past a header whose CRC matched (or under the line BinHex writes first) the file is
    // BinHex: say what is wrong with it.
    if (!sink.header_ok && !said_binhex) return BinHexResult::kNotBinHex;
    // An archive in BinHex (the classic download form, .sit.hqx and .cpt.hqx) keeps
    // everything in its data fork; its type or creator says which.
    const size_t fields = sink.header_len > 0 ? 1 + size_t{sink.header[0]} + 1 : 0;
    const auto code_is = [&](const char* code) {
      return fields > 0 && sink.header_len >= fields + 8 &&
             (memcmp(sink.header + fields, code, 4) == 0 ||
              memcmp(sink.header + fields + 4, code, 4) == 0);
    };
    const bool stuffit = code_is("SIT!") || code_is("SITD") || code_is("SIT5");
    const bool compact_pro = code_is("PACT") || code_is("CPCT");
    *damage = !sink.header_ok ? "a BinHex file whose header CRC is wrong"
              : sink.resource_length == 0 && stuffit
                  ? "a StuffIt archive in BinHex: unpack it with 'unar -k hidden' (which reads "
                    ".hqx too) and give Brisonel the folder"
              : sink.resource_length == 0 && compact_pro
                  ? "a Compact Pro archive in BinHex: unpack it with 'unar -k hidden' (which "
                    "reads .hqx too) and give Brisonel the folder"
              : sink.resource_length == 0 ? "a BinHex file without a resource fork"
              : sink.stage == Stage::kFailed
                  ? (sink.crc_failed ? "a BinHex file whose resource fork CRC is wrong"
                                     : "a damaged BinHex file")
                  : "a truncated BinHex file";
    return BinHexResult::kDamaged;
  }
  *fd = sink.out;
  *size = sink.resource_length;
  return BinHexResult::kDecoded;
}
