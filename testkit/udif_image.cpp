/*
 * Builds a whole disk image in memory around raw sectors. wrap_udif pads the disk to whole
 * sectors, cuts it into chunks, encodes them by the kinds in rotation and lays the results out as
 * the data fork. It then describes them in block tables, held as base64 in an XML property list,
 * and ends with a 512-byte trailer. Each step uses sizes and offsets settled by the one before, so
 * the order matters, and the edit hooks run before their buffer is stored. adc_encode supplies one
 * of the chunk encodings and can also be called directly.
 */
#include "udif_image.h"

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace {

void put_be64(Bytes& b, size_t pos, uint64_t v) {
  put_be32(b, pos, static_cast<uint32_t>(v >> 32));
  put_be32(b, pos + 4, static_cast<uint32_t>(v));
}

std::string base64(const Bytes& b) {
  static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t k = 0; k < b.size(); k += 3) {
    // Bytes missing from the last group count as zero bits and their digits become '=': the single
    // byte 0x4D gives 19, 16 and two pads, "TQ==".
    const uint32_t v = uint32_t{b[k]} << 16 | (k + 1 < b.size() ? b[k + 1] << 8 : 0) |
                       (k + 2 < b.size() ? b[k + 2] : 0);
    out += kDigits[v >> 18 & 63];
    out += kDigits[v >> 12 & 63];
    out += k + 1 < b.size() ? kDigits[v >> 6 & 63] : '=';
    out += k + 2 < b.size() ? kDigits[v & 63] : '=';
    if (out.size() % 53 == 52) out += "\n\t\t\t";  // Apple breaks the lines
  }
  return out;
}

}  // namespace

Bytes adc_encode(const Bytes& in) {
  Bytes out;
  size_t k = 0, literal_start = 0;
  // Emits the pending bytes from literal_start up to `end` in runs of at most 128, each after a
  // byte of 0x80 plus the length less one. 300 pending bytes become runs of 128, 128 and 44, led
  // by 0xFF, 0xFF and 0xAB.
  auto flush_literals = [&](size_t end) {
    while (literal_start < end) {
      const size_t n = std::min<size_t>(128, end - literal_start);
      out.push_back(static_cast<uint8_t>(0x80 | (n - 1)));
      out.insert(out.end(), in.begin() + static_cast<long>(literal_start),
                 in.begin() + static_cast<long>(literal_start + n));
      literal_start += n;
    }
  };
  while (k < in.size()) {
    // The longest match within 65,536 bytes back (a short search: tests, not speed).
    size_t best = 0, best_distance = 0;
    for (size_t d = 1; d <= std::min<size_t>(k, 4096); ++d) {
      // A match may run on past k into the bytes it is itself producing, so a distance of 1
      // encodes a run of one value. 67 is the longest copy the three-byte form can hold, 63 + 4.
      size_t n = 0;
      while (k + n < in.size() && n < 67 && in[k + n] == in[k + n - d]) ++n;
      // Strictly greater, so among equal lengths the nearest match wins, which favours the
      // two-byte form with its 1,024-byte reach.
      if (n > best) {
        best = n;
        best_distance = d;
      }
    }
    if (best >= 3 && (best <= 18 && best_distance <= 1024)) {
      flush_literals(k);
      // Short copy: four bits of length less 3, then ten bits of distance less 1. Length 5 at
      // distance 300 gives 0x09 0x2B.
      out.push_back(static_cast<uint8_t>(((best - 3) << 2) | ((best_distance - 1) >> 8)));
      out.push_back(static_cast<uint8_t>(best_distance - 1));
      k += best;
      // The copied bytes must not be emitted again as literals, so the pending run restarts after
      // them.
      literal_start = k;
    } else if (best >= 4) {
      flush_literals(k);
      // Long copy: six bits of length less 4, then sixteen of distance less 1. Length 20 at
      // distance 2000 gives 0x50 0x07 0xCF. A 3-byte match beyond 1,024 fits neither form and
      // stays literal.
      out.push_back(static_cast<uint8_t>(0x40 | (best - 4)));
      out.push_back(static_cast<uint8_t>((best_distance - 1) >> 8));
      out.push_back(static_cast<uint8_t>(best_distance - 1));
      k += best;
      literal_start = k;
    } else {
      ++k;
    }
  }
  flush_literals(in.size());
  return out;
}

Bytes wrap_udif(const Bytes& disk_in, const UdifOptions& o) {
  Bytes disk = disk_in;
  disk.resize((disk.size() + 511) / 512 * 512, 0);
  const uint64_t sectors = disk.size() / 512;
  struct Chunk {
    uint32_t type;
    uint64_t sector, count;
    Bytes data;
  };
  std::vector<Chunk> chunks;
  size_t turn = 0;
  for (uint64_t s = 0; s < sectors; s += o.chunk_sectors) {
    const uint64_t n = std::min<uint64_t>(o.chunk_sectors, sectors - s);
    const Bytes raw(disk.begin() + static_cast<long>(s * 512),
                    disk.begin() + static_cast<long>((s + n) * 512));
    // Type 1 is a raw chunk; the branches below replace it where the data is stored otherwise.
    Chunk c{1, s, n, {}};
    if (std::all_of(raw.begin(), raw.end(), [](uint8_t b) { return b == 0; })) {
      c.type = 0;
    } else {
      // Only chunks with a nonzero byte take a turn: with kinds zlib and raw, the chunks data,
      // zeros, data are stored as zlib, zero-fill, raw. `kinds` must not be empty, as its size is
      // the divisor.
      const std::string& kind = o.kinds[turn++ % o.kinds.size()];
      if (kind == "raw") {
        c.data = raw;
      } else if (kind == "zlib") {
        // `len` goes in as the buffer's capacity and comes back as the compressed size, hence the
        // two resizes.
        uLongf len = compressBound(static_cast<uLong>(raw.size()));
        c.data.resize(len);
        compress2(c.data.data(), &len, raw.data(), static_cast<uLong>(raw.size()), 9);
        c.data.resize(len);
        c.type = 0x80000005;
      } else if (kind == "bzip2") {
        // The input size plus 1% and 600 bytes is the room bzlib asks for so that even
        // incompressible data fits.
        unsigned len = static_cast<unsigned>(raw.size() + raw.size() / 100 + 600);
        c.data.resize(len);
        BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(c.data.data()), &len,
                                 reinterpret_cast<char*>(const_cast<uint8_t*>(raw.data())),
                                 static_cast<unsigned>(raw.size()), 9, 0, 0);
        c.data.resize(len);
        c.type = 0x80000006;
      } else if (kind == "adc") {
        c.data = adc_encode(raw);
        c.type = 0x80000004;
      } else if (kind == "lzma") {
        c.data.resize(lzma_stream_buffer_bound(raw.size()));
        size_t len = 0;
        if (lzma_easy_buffer_encode(1, LZMA_CHECK_NONE, nullptr, raw.data(), raw.size(),
                                    c.data.data(), &len, c.data.size()) != LZMA_OK)
          kit_refuse("an LZMA chunk liblzma would not encode");
        c.data.resize(len);
        c.type = 0x80000008;
      } else if (kind == "lzfse") {
        c.data = {'b', 'v', 'x', '2', 0, 0, 0, 0, 'b', 'v', 'x', '$'};
        c.type = 0x80000007;
      } else {
        kit_refuse("an unknown .dmg chunk kind");
      }
    }
    // The chunk is not in the list yet, so the list's size is its index.
    if (o.edit_chunk) o.edit_chunk(chunks.size(), &c.data);
    chunks.push_back(c);
  }
  // The data fork: chunk data in disk order, or last chunk first.
  Bytes file(o.data_fork_at, 0);
  std::vector<uint64_t> offsets(chunks.size(), 0);
  for (size_t i = 0; i < chunks.size(); ++i) {
    const size_t k = o.shuffled ? chunks.size() - 1 - i : i;
    // Offsets are kept by disk order whatever the placement. Shuffled chunks of 100 and 40 bytes
    // get offsets 40 and 0.
    offsets[k] = file.size() - o.data_fork_at;
    file.insert(file.end(), chunks[k].data.begin(), chunks[k].data.end());
  }
  const uint64_t data_length = file.size() - o.data_fork_at;
  // Block tables, each a run of chunks, with the CRC-32 of what they decode to.
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST "
      "1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n<plist version=\"1.0\">\n"
      "<dict>\n\t<key>resource-fork</key>\n\t<dict>\n\t\t<key>blkx</key>\n\t\t<array>\n";
  // Rounded up, so the last table may be short and there may be fewer tables than asked: 5 chunks
  // over 4 tables go 2, 2 and 1.
  const size_t per_table = (chunks.size() + o.tables - 1) / std::max<size_t>(o.tables, 1);
  Bytes master_sums;
  for (size_t t = 0, first = 0; first < chunks.size(); ++t, first += per_table) {
    const size_t last = std::min(chunks.size(), first + per_table);
    const uint64_t table_sector = chunks[first].sector;
    Bytes mish(204, 0);
    memcpy(mish.data(), "mish", 4);
    put_be32(mish, 4, 1);
    put_be64(mish, 8, table_sector);
    uLong crc = crc32(0, nullptr, 0);
    uint64_t table_sectors = 0;
    for (size_t k = first; k < last; ++k) {
      // The sum runs over the disk's own sectors, zero-fill chunks included, not over the stored
      // data, so an edited chunk does not change it.
      crc = crc32(crc, &disk[chunks[k].sector * 512], static_cast<uInt>(chunks[k].count * 512));
      table_sectors += chunks[k].count;
    }
    put_be64(mish, 16, table_sectors);
    put_be32(mish, 36, static_cast<uint32_t>(t));
    put_be32(mish, 64, 2);
    put_be32(mish, 68, 32);
    put_be32(mish, 72, static_cast<uint32_t>(crc));
    put_be32(mish, 200, static_cast<uint32_t>(last - first + 1));
    // One pass more than there are chunks: the last writes the end record, which the count at 200
    // includes, and reads no chunk.
    for (size_t k = first; k <= last; ++k) {
      Bytes c(40, 0);
      if (k == last) {
        put_be32(c, 0, 0xFFFFFFFF);
        put_be64(c, 8, table_sectors);
      } else {
        put_be32(c, 0, chunks[k].type);
        // Sectors are relative to the table's first one, so each table starts again at 0.
        put_be64(c, 8, chunks[k].sector - table_sector);
        put_be64(c, 16, chunks[k].count);
        put_be64(c, 24, chunks[k].type == 0 ? 0 : offsets[k]);
        put_be64(c, 32, chunks[k].data.size());
      }
      mish.insert(mish.end(), c.begin(), c.end());
    }
    if (o.edit_table) o.edit_table(&mish);
    // Takes the computed sum, not the table's bytes, so what edit_table does to the table leaves
    // the trailer's master sum as it was.
    put_be32(master_sums, master_sums.size(), static_cast<uint32_t>(crc));
    xml += "\t\t\t<dict>\n\t\t\t\t<key>Data</key>\n\t\t\t\t<data>\n\t\t\t\t" + base64(mish) +
           "\n\t\t\t\t</data>\n\t\t\t\t<key>Name</key>\n\t\t\t\t<string>disk image (Apple_HFS : " +
           std::to_string(t) + ")</string>\n\t\t\t</dict>\n";
  }
  xml += "\t\t</array>\n\t</dict>\n</dict>\n</plist>\n";
  const uint64_t xml_at = file.size();
  file.insert(file.end(), xml.begin(), xml.end());
  // The trailer comes last because it records where the data fork and the XML ended up.
  Bytes koly(512, 0);
  memcpy(koly.data(), "koly", 4);
  put_be32(koly, 4, 4);
  put_be32(koly, 8, 512);
  put_be32(koly, 12, 1);
  put_be64(koly, 24, o.data_fork_at);
  put_be64(koly, 32, data_length);
  put_be32(koly, 56, 1);
  put_be32(koly, 60, 1);
  put_be32(koly, 80, 2);
  put_be32(koly, 84, 32);
  // Unlike the block tables' sums, this one covers the stored bytes, after any edit_chunk change.
  put_be32(koly, 88,
           static_cast<uint32_t>(crc32(crc32(0, nullptr, 0), file.data() + o.data_fork_at,
                                       static_cast<uInt>(data_length))));
  put_be64(koly, 216, xml_at);
  put_be64(koly, 224, xml.size());
  put_be32(koly, 352, 2);
  put_be32(koly, 356, 32);
  put_be32(koly, 360,
           static_cast<uint32_t>(crc32(crc32(0, nullptr, 0), master_sums.data(),
                                       static_cast<uInt>(master_sums.size()))));
  put_be32(koly, 488, 1);
  put_be64(koly, 492, o.claimed_sectors ? o.claimed_sectors : sectors);
  file.insert(file.end(), koly.begin(), koly.end());
  return file;
}
