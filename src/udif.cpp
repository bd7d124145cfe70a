#include "udif.h"

#include <bzlib.h>
#include <expat.h>
#include <lzma.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>

#include "common.h"
#include "fork_reader.h"

namespace {

constexpr uint32_t kZeros = 0, kRaw = 1, kFree = 2, kAdc = 0x80000004, kZlib = 0x80000005,
                   kBzip2 = 0x80000006, kLzfse = 0x80000007, kLzma = 0x80000008,
                   kComment = 0x7FFFFFFE, kEnd = 0xFFFFFFFF;
// A chunk decodes to at most 4 MiB (real ones to 1 MiB).
constexpr uint64_t kMaxChunkSectors = 8192;
// The property list is read in pieces of this size; nesting deeper than kMaxNesting, or a
// key longer than kMaxKey, is no image's.
constexpr size_t kPiece = 64 * 1024;
constexpr size_t kMaxNesting = 64;
constexpr size_t kMaxKey = 64;
// What an LZMA chunk's decoder may allocate (its dictionary, mostly).
constexpr uint64_t kLzmaMemory = 16 << 20;

// One block table, decoded as its bytes arrive: the 204-byte header, then one 40-byte chunk
// record at a time.
struct TableReader {
  uint64_t data_fork = 0, file_size = 0, disk_sectors = 0;
  std::deque<UdifChunk>* chunks = nullptr;
  uint8_t part[204];  // the header, then each record, as it fills
  size_t have = 0;
  bool header_read = false;
  uint64_t first = 0, sectors = 0, data_offset = 0, count = 0, records = 0;
  bool ended = false;  // the end record was met: the records after it are ignored
  bool ok = true;

  void start() {
    have = 0;
    header_read = false;
    records = count = 0;
    ended = false;
  }

  void add(const uint8_t* p, size_t n) {
    while (n > 0 && ok) {
      const size_t want = header_read ? 40 : 204;
      const size_t take = std::min(n, want - have);
      memcpy(part + have, p, take);
      have += take;
      p += take;
      n -= take;
      if (have < want) return;
      have = 0;
      if (!header_read) {
        header_read = true;
        ok = header();
      } else if (records++ < count && !ended) {
        ok = record();
      }
    }
  }

  bool header() {
    if (memcmp(part, "mish", 4) != 0) return false;
    first = be64(part + 8);
    sectors = be64(part + 16);
    data_offset = be64(part + 24);
    count = be32(part + 200);
    return first <= disk_sectors && sectors <= disk_sectors - first;
  }

  bool record() {
    const uint8_t* c = part;
    const uint32_t type = be32(c);
    if (type == kEnd) {
      ended = true;
      return true;
    }
    if (type == kComment) return true;
    const uint64_t in_table = be64(c + 8), chunk_sectors = be64(c + 16);
    if (in_table > sectors || chunk_sectors > sectors - in_table) return false;
    if (type == kZeros || type == kFree) return true;  // the disk reads as zeros there anyway
    uint8_t kind;
    switch (type) {
      case kRaw:
        kind = kUdifRaw;
        break;
      case kAdc:
        kind = kUdifAdc;
        break;
      case kZlib:
        kind = kUdifZlib;
        break;
      case kBzip2:
        kind = kUdifBzip2;
        break;
      case kLzfse:
        kind = kUdifLzfse;
        break;
      case kLzma:
        kind = kUdifLzma;
        break;
      default:
        return false;
    }
    if (chunk_sectors > kMaxChunkSectors) return false;
    const uint64_t at = data_fork + data_offset;
    if (at < data_fork || be64(c + 24) > UINT64_MAX - at) return false;
    const uint64_t offset = at + be64(c + 24), length = be64(c + 32);
    if (offset > file_size || length > file_size - offset) return false;
    if (chunks->size() >= kMaxChunks) return false;
    chunks->push_back({first + in_table, offset,
                       static_cast<uint32_t>(std::min<uint64_t>(length, UINT32_MAX)),
                       static_cast<uint16_t>(chunk_sectors), kind});
    return true;
  }

  // At the end of the table's text: it held its header and every record it counts.
  bool finish() const { return ok && header_read && records >= count; }
};

// Where the parser is in the property list: each open element, what it is, and for a dict
// the key its next value is under.
enum class Role : uint8_t { kNone, kResourceFork, kBlkx, kData, kOther };
enum class Element : uint8_t { kPlist, kDict, kArray, kKey, kData, kOther };

struct Frame {
  Element element;
  Role role;                // the key this element is the value of, in its parent dict
  Role next = Role::kNone;  // for a dict: the key read last, for the value after it
};

// The state of one property list's parse.
struct Plist {
  XML_Parser parser = nullptr;
  std::vector<Frame> stack;
  std::string key;          // the text of the <key> being read
  bool in_table = false;    // in a block table's <data>
  bool found_blkx = false;  // the blkx array was met
  bool ok = true;
  uint32_t bits = 0;  // base64 bits not yet made bytes, and how many
  int bit_count = 0;
  TableReader table;

  void fail() {
    ok = false;
    XML_StopParser(parser, XML_FALSE);
  }

  // The <data> being opened is a block table: in a dict of the array under resource-fork →
  // blkx of the top dict.
  bool is_table() const {
    const size_t n = stack.size();
    if (n < 4) return false;
    const Frame& dict = stack[n - 1];
    const Frame& array = stack[n - 2];
    const Frame& fork = stack[n - 3];
    const Frame& top = stack[n - 4];
    const size_t top_at = n - 4;
    return dict.element == Element::kDict && array.element == Element::kArray &&
           array.role == Role::kBlkx && fork.element == Element::kDict &&
           fork.role == Role::kResourceFork && top.element == Element::kDict &&
           (top_at == 0 || (top_at == 1 && stack[0].element == Element::kPlist));
  }

  void base64(const char* s, int len) {
    uint8_t out[96];
    size_t made = 0;
    for (int k = 0; k < len; ++k) {
      const char c = s[k];
      int v;
      if (c >= 'A' && c <= 'Z')
        v = c - 'A';
      else if (c >= 'a' && c <= 'z')
        v = c - 'a' + 26;
      else if (c >= '0' && c <= '9')
        v = c - '0' + 52;
      else if (c == '+')
        v = 62;
      else if (c == '/')
        v = 63;
      else if (c == '=' || c == ' ' || c == '\t' || c == '\n' || c == '\r')
        continue;
      else
        return fail();
      bits = bits << 6 | static_cast<uint32_t>(v);
      bit_count += 6;
      if (bit_count >= 8) {
        bit_count -= 8;
        out[made++] = static_cast<uint8_t>(bits >> bit_count);
        if (made == sizeof out) {
          table.add(out, made);
          made = 0;
        }
      }
    }
    table.add(out, made);
    if (!table.ok) fail();
  }
};

Element element_of(const char* name) {
  if (strcmp(name, "plist") == 0) return Element::kPlist;
  if (strcmp(name, "dict") == 0) return Element::kDict;
  if (strcmp(name, "array") == 0) return Element::kArray;
  if (strcmp(name, "key") == 0) return Element::kKey;
  if (strcmp(name, "data") == 0) return Element::kData;
  return Element::kOther;
}

void XMLCALL on_start(void* data, const XML_Char* name, const XML_Char**) {
  Plist& p = *static_cast<Plist*>(data);
  if (!p.ok) return;
  if (p.stack.size() >= kMaxNesting) return p.fail();
  const Element e = element_of(name);
  Role role = Role::kNone;
  if (!p.stack.empty() && p.stack.back().element == Element::kDict && e != Element::kKey) {
    // A value: under the key read last, which it uses up.
    role = p.stack.back().next;
    p.stack.back().next = Role::kOther;
  }
  if (e == Element::kData && role == Role::kData && p.is_table()) {
    p.in_table = true;
    p.bits = 0;
    p.bit_count = 0;
    p.table.start();
  }
  if (e == Element::kArray && role == Role::kBlkx && p.stack.size() >= 2 &&
      p.stack.back().role == Role::kResourceFork)
    p.found_blkx = true;
  if (e == Element::kKey) p.key.clear();
  p.stack.push_back({e, role, Role::kNone});
}

void XMLCALL on_end(void* data, const XML_Char*) {
  Plist& p = *static_cast<Plist*>(data);
  if (!p.ok || p.stack.empty()) return;
  const Frame f = p.stack.back();
  p.stack.pop_back();
  if (f.element == Element::kKey && !p.stack.empty() && p.stack.back().element == Element::kDict) {
    p.stack.back().next = p.key == "resource-fork" ? Role::kResourceFork
                          : p.key == "blkx"        ? Role::kBlkx
                          : p.key == "Data"        ? Role::kData
                                                   : Role::kOther;
  }
  if (f.element == Element::kData && p.in_table) {
    p.in_table = false;
    if (!p.table.finish()) p.fail();
  }
}

void XMLCALL on_text(void* data, const XML_Char* s, int len) {
  Plist& p = *static_cast<Plist*>(data);
  if (!p.ok || p.stack.empty()) return;
  if (p.in_table) return p.base64(s, len);
  if (p.stack.back().element == Element::kKey) {
    if (p.key.size() + static_cast<size_t>(len) > kMaxKey) return p.fail();
    p.key.append(s, static_cast<size_t>(len));
  }
}

// The compressed data of a zlib or bzip2 chunk is read and decoded this much at a time.
constexpr size_t kInputPiece = 64 * 1024;

// Reads the data of chunk `c` a piece at a time, handing each piece to `feed` until it says
// the stream has ended (true); the pieces after that are read too, unused, so that a read
// that fails is said as it would be for the whole chunk. 0, or the failed read's error.
int read_pieces(const UdifImage& image, const UdifChunk& c,
                const std::function<bool(const uint8_t* piece, size_t size)>& feed) {
  std::unique_ptr<uint8_t[]> piece(new uint8_t[kInputPiece]);
  bool ended = false;
  for (uint32_t done = 0; done < c.length;) {
    const size_t n = std::min<size_t>(kInputPiece, c.length - done);
    if (int err = read_exactly(image.fd, UINT64_MAX, c.offset + done, piece.get(), n)) return err;
    done += static_cast<uint32_t>(n);
    if (!ended) ended = feed(piece.get(), n);
  }
  return 0;
}

// Inflates the zlib stream of `c` into `out` (`size` bytes): 0 when it ends exactly at
// `size` (bytes after its end are let be), else EBADMSG, or the error of a failed read.
int inflate_chunk(const UdifImage& image, const UdifChunk& c, uint8_t* out, size_t size) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return ENOMEM;
  z.next_out = out;
  z.avail_out = static_cast<uInt>(size);
  bool whole = false;
  const int err = read_pieces(image, c, [&](const uint8_t* in, size_t n) {
    z.next_in = const_cast<uint8_t*>(in);
    z.avail_in = static_cast<uInt>(n);
    while (z.avail_in > 0) {
      const int r = inflate(&z, Z_NO_FLUSH);
      if (r == Z_STREAM_END) {
        whole = z.total_out == size;
        return true;
      }
      // Damaged, or more than `size` bytes (no room left: Z_BUF_ERROR).
      if (r != Z_OK) return true;
    }
    return false;
  });
  inflateEnd(&z);
  return err ? err : whole ? 0 : EBADMSG;
}

// Decodes the bzip2 stream of `c` into `out` as inflate_chunk does.
int bunzip_chunk(const UdifImage& image, const UdifChunk& c, uint8_t* out, size_t size) {
  bz_stream b{};
  if (BZ2_bzDecompressInit(&b, 0, 0) != BZ_OK) return ENOMEM;
  b.next_out = reinterpret_cast<char*>(out);
  b.avail_out = static_cast<unsigned>(size);
  bool whole = false;
  const int err = read_pieces(image, c, [&](const uint8_t* in, size_t n) {
    b.next_in = reinterpret_cast<char*>(const_cast<uint8_t*>(in));
    b.avail_in = static_cast<unsigned>(n);
    while (b.avail_in > 0) {
      const unsigned in_before = b.avail_in, out_before = b.avail_out;
      const int r = BZ2_bzDecompress(&b);
      if (r == BZ_STREAM_END) {
        whole = b.avail_out == 0;
        return true;
      }
      // Damaged, or more than `size` bytes: no room left, and nothing more taken.
      if (r != BZ_OK || (b.avail_in == in_before && b.avail_out == out_before)) return true;
    }
    return false;
  });
  BZ2_bzDecompressEnd(&b);
  return err ? err : whole ? 0 : EBADMSG;
}

// Decodes chunk `c` into `out` (its sectors × 512 bytes); 0, EBADMSG if it is damaged, or the
// error of a failed read of its data.
int decode_chunk(UdifImage& image, const UdifChunk& c, std::vector<uint8_t>* out) {
  const size_t size = size_t{c.sectors} * 512;
  out->assign(size, 0);
  if (c.kind == kUdifLzfse) {
    image.undecodable = true;
    return 0;
  }
  // The compressed data: bounded by what any real chunk needs.
  if (c.length > size + size / 2 + 4096) return EBADMSG;
  switch (c.kind) {
    case kUdifRaw:
      if (c.length == size) return read_exactly(image.fd, UINT64_MAX, c.offset, out->data(), size);
      break;
    case kUdifZlib:
      return inflate_chunk(image, c, out->data(), size);
    case kUdifBzip2:
      return bunzip_chunk(image, c, out->data(), size);
    default:
      break;
  }
  std::vector<uint8_t> in(c.length);
  if (int err = read_exactly(image.fd, UINT64_MAX, c.offset, in.data(), in.size())) return err;
  switch (c.kind) {
    case kUdifRaw:
      return EBADMSG;  // not of its size
    case kUdifAdc:
      return adc_decode(in.data(), in.size(), out->data(), size) ? 0 : EBADMSG;
    case kUdifLzma: {
      // An .xz stream, whose decoder's memory is bounded; it must end exactly at the
      // chunk's size.
      uint64_t limit = kLzmaMemory;
      size_t in_pos = 0, out_pos = 0;
      const lzma_ret r = lzma_stream_buffer_decode(&limit, 0, nullptr, in.data(), &in_pos,
                                                   in.size(), out->data(), &out_pos, size);
      return r == LZMA_OK && out_pos == size ? 0 : EBADMSG;
    }
    default:
      return EBADMSG;
  }
}

}  // namespace

bool adc_decode(const uint8_t* in, size_t in_len, uint8_t* out, size_t out_len) {
  size_t i = 0, o = 0;
  while (i < in_len && o < out_len) {
    const uint8_t c = in[i++];
    if (c & 0x80) {  // literal: the next (c & 0x7F) + 1 bytes
      const size_t n = (c & 0x7F) + 1u;
      if (n > in_len - i || n > out_len - o) return false;
      memcpy(out + o, in + i, n);
      i += n;
      o += n;
      continue;
    }
    size_t length, distance;
    if (c & 0x40) {  // three bytes: 4-67 bytes from up to 65,536 back
      if (in_len - i < 2) return false;
      length = (c & 0x3F) + 4u;
      distance = (size_t{in[i]} << 8 | in[i + 1]) + 1;
      i += 2;
    } else {  // two bytes: 3-18 bytes from up to 1,024 back
      if (in_len - i < 1) return false;
      length = ((c >> 2) & 0x0F) + 3u;
      distance = (size_t{c & 0x03u} << 8 | in[i]) + 1;
      i += 1;
    }
    if (distance > o || length > out_len - o) return false;
    for (size_t k = 0; k < length; ++k, ++o) out[o] = out[o - distance];  // may overlap
  }
  return o == out_len;
}

UdifResult open_udif(int fd, uint64_t size, UdifImage* image) {
  uint8_t koly[512];
  if (size < 512 || read_exactly(fd, size, size - 512, koly, sizeof koly) != 0 ||
      memcmp(koly, "koly", 4) != 0)
    return UdifResult::kNotUdif;
  if (be32(koly + 4) != 4 || be32(koly + 8) != 512) return UdifResult::kDamaged;
  const uint64_t data_fork = be64(koly + 24), xml_at = be64(koly + 216), xml_len = be64(koly + 224);
  const uint64_t sectors = be64(koly + 492);
  if (xml_len == 0 || xml_at > size || xml_len > size - xml_at || sectors > (UINT64_MAX >> 10))
    return UdifResult::kDamaged;
  image->fd = fd;
  image->size = sectors * 512;
  image->chunks.clear();

  Plist plist;
  plist.table.data_fork = data_fork;
  plist.table.file_size = size;
  plist.table.disk_sectors = sectors;
  plist.table.chunks = &image->chunks;
  std::unique_ptr<XML_ParserStruct, void (*)(XML_Parser)> parser(XML_ParserCreate(nullptr),
                                                                 XML_ParserFree);
  if (!parser) return UdifResult::kDamaged;
  plist.parser = parser.get();
  XML_SetUserData(parser.get(), &plist);
  XML_SetElementHandler(parser.get(), on_start, on_end);
  XML_SetCharacterDataHandler(parser.get(), on_text);
  std::vector<char> piece(kPiece);
  for (uint64_t done = 0; done < xml_len && plist.ok;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kPiece, xml_len - done));
    if (read_exactly(fd, size, xml_at + done, piece.data(), n) != 0) return UdifResult::kDamaged;
    done += n;
    if (XML_Parse(parser.get(), piece.data(), static_cast<int>(n), done == xml_len) !=
        XML_STATUS_OK)
      return UdifResult::kDamaged;
  }
  if (!plist.ok || !plist.found_blkx) return UdifResult::kDamaged;
  std::sort(image->chunks.begin(), image->chunks.end(),
            [](const UdifChunk& a, const UdifChunk& b) { return a.sector < b.sector; });
  for (size_t k = 1; k < image->chunks.size(); ++k)
    if (image->chunks[k].sector < image->chunks[k - 1].sector + image->chunks[k - 1].sectors)
      return UdifResult::kDamaged;  // chunks that overlap
  return UdifResult::kOpened;
}

int read_udif(void* context, void* buf, size_t len, uint64_t offset, size_t* got) {
  UdifImage& image = *static_cast<UdifImage*>(context);
  *got = 0;
  uint8_t* out = static_cast<uint8_t*>(buf);
  if (offset >= image.size) return 0;
  len = static_cast<size_t>(std::min<uint64_t>(len, image.size - offset));
  while (*got < len) {
    const uint64_t pos = offset + *got;
    const uint64_t sector = pos / 512;
    // The chunk holding this sector, or the next one after it.
    auto it = std::upper_bound(image.chunks.begin(), image.chunks.end(), sector,
                               [](uint64_t s, const UdifChunk& c) { return s < c.sector; });
    const UdifChunk* chunk = nullptr;
    if (it != image.chunks.begin() && sector < (it - 1)->sector + (it - 1)->sectors)
      chunk = &*(it - 1);
    size_t n;
    if (!chunk) {  // no chunk here: zeros up to the next one
      const uint64_t next = it == image.chunks.end() ? image.size : it->sector * 512;
      n = static_cast<size_t>(std::min<uint64_t>(len - *got, next - pos));
      memset(out + *got, 0, n);
    } else {
      const size_t index = static_cast<size_t>(it - 1 - image.chunks.begin());
      UdifImage::Decoded* d = nullptr;
      for (UdifImage::Decoded& slot : image.cache)
        if (slot.chunk == index) d = &slot;
      if (!d) {
        // Room for the chunk: the chunks read longest ago go, until what stays and the new
        // one fit the cache's bytes (one chunk stays only if it fits beside the new one). The
        // one come back to most often goes last.
        const size_t bytes = size_t{chunk->sectors} * 512;
        const size_t room = chunk->kind == kUdifBzip2 ? kBzip2CacheBytes : kCacheBytes;
        size_t kept = 0;
        for (const UdifImage::Decoded& slot : image.cache) kept += slot.bytes.size();
        while (!image.cache.empty() && kept + bytes > room) {
          const auto most =
              std::max_element(image.cache.begin(), image.cache.end(),
                               [](const UdifImage::Decoded& a, const UdifImage::Decoded& b) {
                                 return a.returns < b.returns;
                               });
          auto oldest = image.cache.end();
          for (auto slot = image.cache.begin(); slot != image.cache.end(); ++slot)
            if ((slot != most || image.cache.size() == 1) &&
                (oldest == image.cache.end() || slot->used < oldest->used))
              oldest = slot;
          kept -= oldest->bytes.size();
          image.cache.erase(oldest);
        }
        image.cache.emplace_back();
        d = &image.cache.back();
        if (int err = decode_chunk(image, *chunk, &d->bytes)) {
          image.cache.pop_back();
          if (err == EBADMSG) image.damaged = true;
          return err;
        }
        d->chunk = index;
      }
      d->used = ++image.clock;
      if (image.last_read != index) ++d->returns;
      image.last_read = index;
      const uint64_t into = pos - chunk->sector * 512;
      n = static_cast<size_t>(std::min<uint64_t>(len - *got, d->bytes.size() - into));
      memcpy(out + *got, d->bytes.data() + into, n);
    }
    *got += n;
  }
  return 0;
}
