#include "udif.h"

#include <bzlib.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common.h"
#include "platform.h"

namespace {

constexpr uint32_t kZeros = 0, kRaw = 1, kFree = 2, kAdc = 0x80000004, kZlib = 0x80000005,
                   kBzip2 = 0x80000006, kLzfse = 0x80000007, kLzma = 0x80000008,
                   kComment = 0x7FFFFFFE, kEnd = 0xFFFFFFFF;
// Bounds that keep memory small on any image: a chunk decodes to at most 4 MiB (real ones
// to 1 MiB), the XML is read whole up to 8 MiB, and a disk has at most 262,144 chunks.
constexpr uint64_t kMaxChunkSectors = 8192;
constexpr uint64_t kMaxXml = 8 << 20;
constexpr size_t kMaxChunks = 1 << 18;

uint32_t be32(const uint8_t* p) { return read_be32(ByteView{p, 4}, 0); }
uint64_t be64(const uint8_t* p) { return uint64_t{be32(p)} << 32 | be32(p + 4); }

bool read_exactly(int fd, uint64_t file_size, uint64_t pos, void* buf, size_t len) {
  if (pos > file_size || len > file_size - pos) return false;
  size_t got = 0;
  g_files->read_at(fd, buf, len, pos, &got);
  return got == len;
}

// Base64 text, whitespace skipped; false on any other character.
bool base64(const std::string& text, std::vector<uint8_t>* out) {
  uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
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
      return false;
    bits = bits << 6 | static_cast<uint32_t>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out->push_back(static_cast<uint8_t>(bits >> count));
    }
  }
  return true;
}

// Adds the chunks of one block table; false if any fails a check.
bool add_table(const std::vector<uint8_t>& t, uint64_t data_fork, uint64_t file_size,
               uint64_t disk_sectors, std::vector<UdifChunk>* chunks) {
  if (t.size() < 204 || memcmp(t.data(), "mish", 4) != 0) return false;
  const uint64_t first = be64(&t[8]), sectors = be64(&t[16]), data_offset = be64(&t[24]);
  const uint64_t count = be32(&t[200]);
  if (first > disk_sectors || sectors > disk_sectors - first) return false;
  if (count > (t.size() - 204) / 40) return false;
  for (uint64_t k = 0; k < count; ++k) {
    const uint8_t* c = &t[204 + 40 * k];
    const uint32_t type = be32(c);
    if (type == kEnd) break;
    if (type == kComment) continue;
    UdifChunk chunk{0, be64(c + 16), type, 0, be64(c + 32)};
    const uint64_t in_table = be64(c + 8);
    if (in_table > sectors || chunk.sectors > sectors - in_table) return false;
    chunk.sector = first + in_table;
    if (type == kZeros || type == kFree) continue;  // the disk reads as zeros there anyway
    if (type != kRaw && type != kAdc && type != kZlib && type != kBzip2 && type != kLzfse &&
        type != kLzma)
      return false;
    if (chunk.sectors > kMaxChunkSectors) return false;
    const uint64_t at = data_fork + data_offset;
    if (at < data_fork || be64(c + 24) > UINT64_MAX - at) return false;
    chunk.offset = at + be64(c + 24);
    if (chunk.offset > file_size || chunk.length > file_size - chunk.offset) return false;
    if (chunks->size() >= kMaxChunks) return false;
    chunks->push_back(chunk);
  }
  return true;
}

// Decodes chunk `c` into `out` (its sectors × 512 bytes); false if it is damaged.
bool decode_chunk(UdifImage& image, const UdifChunk& c, std::vector<uint8_t>* out) {
  const size_t size = static_cast<size_t>(c.sectors * 512);
  out->assign(size, 0);
  if (c.type == kLzfse || c.type == kLzma) {
    image.undecodable = true;
    return true;
  }
  // The compressed data: bounded by what any real chunk needs.
  if (c.length > size + size / 2 + 4096) return false;
  std::vector<uint8_t> in(static_cast<size_t>(c.length));
  if (!read_exactly(image.fd, UINT64_MAX, c.offset, in.data(), in.size())) return false;
  switch (c.type) {
    case kRaw:
      if (in.size() != size) return false;
      memcpy(out->data(), in.data(), size);
      return true;
    case kAdc:
      return adc_decode(in.data(), in.size(), out->data(), size);
    case kZlib: {
      uLongf made = static_cast<uLongf>(size);
      return uncompress(out->data(), &made, in.data(), static_cast<uLong>(in.size())) == Z_OK &&
             made == size;
    }
    case kBzip2: {
      unsigned made = static_cast<unsigned>(size);
      return BZ2_bzBuffToBuffDecompress(reinterpret_cast<char*>(out->data()), &made,
                                        reinterpret_cast<char*>(in.data()),
                                        static_cast<unsigned>(in.size()), 0, 0) == BZ_OK &&
             made == size;
    }
    default:
      return false;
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
  if (size < 512 || !read_exactly(fd, size, size - 512, koly, sizeof koly) ||
      memcmp(koly, "koly", 4) != 0)
    return UdifResult::kNotUdif;
  if (be32(koly + 4) != 4 || be32(koly + 8) != 512) return UdifResult::kDamaged;
  const uint64_t data_fork = be64(koly + 24), xml_at = be64(koly + 216), xml_len = be64(koly + 224);
  const uint64_t sectors = be64(koly + 492);
  if (xml_len == 0 || xml_len > kMaxXml || sectors > (UINT64_MAX >> 10))
    return UdifResult::kDamaged;
  std::string xml(static_cast<size_t>(xml_len), '\0');
  if (!read_exactly(fd, size, xml_at, &xml[0], xml.size())) return UdifResult::kDamaged;
  image->fd = fd;
  image->size = sectors * 512;
  image->chunks.clear();
  // The block tables: every <data> of the array under <key>blkx</key>.
  const size_t key = xml.find("<key>blkx</key>");
  const size_t array = key == std::string::npos ? key : xml.find("<array>", key);
  const size_t array_end = array == std::string::npos ? array : xml.find("</array>", array);
  if (array_end == std::string::npos) return UdifResult::kDamaged;
  for (size_t at = xml.find("<data>", array); at != std::string::npos && at < array_end;
       at = xml.find("<data>", at)) {
    const size_t end = xml.find("</data>", at);
    if (end == std::string::npos || end > array_end) return UdifResult::kDamaged;
    std::vector<uint8_t> table;
    if (!base64(xml.substr(at + 6, end - at - 6), &table) ||
        !add_table(table, data_fork, size, sectors, &image->chunks))
      return UdifResult::kDamaged;
    at = end;
  }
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
      const size_t index = static_cast<size_t>(chunk - image.chunks.data());
      UdifImage::Decoded* d = nullptr;
      for (UdifImage::Decoded& slot : image.cache)
        if (slot.chunk == index) d = &slot;
      if (!d) {
        d = &image.cache[image.next_slot];
        image.next_slot = (image.next_slot + 1) % 2;
        d->chunk = SIZE_MAX;
        if (!decode_chunk(image, *chunk, &d->bytes)) {
          image.damaged = true;
          return EIO;
        }
        d->chunk = index;
      }
      const uint64_t into = pos - chunk->sector * 512;
      n = static_cast<size_t>(std::min<uint64_t>(len - *got, d->bytes.size() - into));
      memcpy(out + *got, d->bytes.data() + into, n);
    }
    *got += n;
  }
  return 0;
}
