// Reading .dmg (UDIF) disk images: the disk inside, decoded as it is read, a chunk at a time
// through a small cache, never whole in memory or on disk. All fields are big-endian.
//
//   Trailer ("koly"), the file's last 512 bytes: 0 4 "koly" · 4 4 version 4 · 8 4 size 512 ·
//     24 8 data fork offset · 216 8 XML offset · 224 8 XML length · 492 8 sectors of the disk.
//   The XML property list holds, under resource-fork → blkx, an array of dicts whose Data
//     (base64) is a block table ("mish"): 0 4 "mish" · 8 8 first sector · 16 8 sectors ·
//     24 8 data offset · 200 4 chunk count · 204 40-byte chunks: 0 4 type · 8 8 first sector
//     (from the table's) · 16 8 sectors · 24 8 offset of its data (from the data fork plus the
//     table's data offset) · 32 8 its length.
//   Chunk types: 0 zeros, 1 raw, 2 free (zeros), 0x80000004 ADC, 0x80000005 zlib,
//     0x80000006 bzip2, 0x80000007 LZFSE (not decoded: zeros, and said), 0x80000008 LZMA (an
//     .xz stream), 0x7FFFFFFE comment, 0xFFFFFFFF end. Sectors are 512 bytes.
//
// The property list is read as a stream by an XML parser and each block table decoded as its
// text arrives, so that memory holds the chunk table (24 bytes a chunk, at most kMaxChunks)
// and the decoded chunks of the cache (at most kCacheBytes, or one chunk), whatever the file.
#ifndef BRISONEL_UDIF_H
#define BRISONEL_UDIF_H

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

// One chunk of the disk: where it lies on the disk and in the file, and how it is stored.
struct UdifChunk {
  uint64_t sector;
  uint64_t offset;  // in the file
  uint32_t length;  // its data's bytes (more than any chunk may have: UINT32_MAX)
  uint16_t sectors;
  uint8_t kind;  // a UdifKind
};

enum UdifKind : uint8_t { kUdifRaw, kUdifAdc, kUdifZlib, kUdifBzip2, kUdifLzfse, kUdifLzma };

// The most chunks a disk may have (6 MiB of table), and the decoded bytes the cache keeps:
// three chunks of the usual 1 MiB (the catalog's, the one being read, one more), which a
// walk of a volume's files in disk order decodes once each. Beside bzip2's decoder (3.4 MiB
// for a block of 900k) it keeps two: the chunk come back to most often (the catalog's, met
// between every file's fork and the next) and the one being read.
constexpr size_t kMaxChunks = size_t{1} << 18;
constexpr size_t kCacheBytes = size_t{3} << 20;
constexpr size_t kBzip2CacheBytes = size_t{2} << 20;

// A .dmg file's disk, read through the chunks of its block tables (in disk order), the chunks
// decoded last kept while they fit kCacheBytes.
struct UdifImage {
  int fd = -1;        // the .dmg file
  uint64_t size = 0;  // the disk's bytes
  std::deque<UdifChunk> chunks;
  struct Decoded {
    size_t chunk = SIZE_MAX;
    uint64_t used = 0;     // when it was last read, for evicting the oldest
    uint64_t returns = 0;  // how often it was read again after another chunk
    std::vector<uint8_t> bytes;
  };
  std::vector<Decoded> cache;
  uint64_t clock = 0;
  size_t last_read = SIZE_MAX;  // the chunk read last
  bool undecodable = false;     // an LZFSE chunk was met (read as zeros)
  bool damaged = false;         // a chunk did not decode to its size
};

enum class UdifResult { kNotUdif, kOpened, kDamaged };

// Looks for the trailer at the end of the file `fd` of `size` bytes; for a UDIF image whose
// block tables all check, fills `image` and returns kOpened; kDamaged for one that has the
// trailer but fails a check; kNotUdif otherwise. Prints nothing.
UdifResult open_udif(int fd, uint64_t size, UdifImage* image);

// Reads up to `len` bytes at `offset` of the disk (the contract of FileServices::read_at, for
// open_source; `context` is the UdifImage). Where no chunk lies, the disk reads as
// zeros; a chunk that can't be decoded fails the read with EBADMSG (and marks the image
// damaged), one whose data can't be read with the error of the read.
int read_udif(void* context, void* buf, size_t len, uint64_t offset, size_t* got);

// Decodes ADC (Apple Data Compression) data into exactly `out_len` bytes; false if it is
// damaged or decodes to another size.
bool adc_decode(const uint8_t* in, size_t in_len, uint8_t* out, size_t out_len);

#endif  // BRISONEL_UDIF_H
