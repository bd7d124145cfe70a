/*
 * Assembles Mac file containers as byte buffers: AppleSingle and AppleDouble, MacBinary, BinHex
 * 4.0 and AIFF-C. Fields are mostly written big-endian at fixed positions, with payloads appended
 * after them, and a size or checksum goes in only once what it covers is complete. BinHex takes
 * two steps: binhex_stream joins header, forks and CRCs, then binhex_text run-length encodes that
 * and turns it into lines of text. crc16 serves both BinHex and the MacBinary II and III headers.
 */
#include "wrappers.h"

#include <algorithm>
#include <cstring>

Bytes wrap_apple_entries(const std::vector<AppleEntry>& entries, bool is_double, uint32_t version) {
  Bytes b;
  put_be32(b, 0, is_double ? 0x00051607 : 0x00051600);
  put_be32(b, 4, version << 16);
  b.resize(24, 0);
  if (version == 1)
    for (size_t k = 0; k < 16; ++k) b[8 + k] = static_cast<uint8_t>("Macintosh       "[k]);
  put_be16(b, 24, static_cast<uint16_t>(entries.size()));
  // Entry data starts after the 26-byte header and 12 bytes per entry, at 50 for two entries; `at`
  // then moves on by each size, matching the order in which the bytes are appended below.
  size_t at = 26 + 12 * entries.size();
  for (size_t k = 0; k < entries.size(); ++k) {
    put_be32(b, 26 + 12 * k, entries[k].id);
    put_be32(b, 26 + 12 * k + 4, static_cast<uint32_t>(at));
    put_be32(b, 26 + 12 * k + 8, static_cast<uint32_t>(entries[k].bytes.size()));
    at += entries[k].bytes.size();
  }
  for (const AppleEntry& e : entries) b.insert(b.end(), e.bytes.begin(), e.bytes.end());
  return b;
}

Bytes wrap_apple_single(const Bytes& fork, bool is_double, uint32_t version, const Bytes& data) {
  // The double form has no place for `data`, which is ignored here. Its fork starts at 50 + 32 =
  // 82, after the Finder info.
  if (is_double) return wrap_apple_entries({{9, Bytes(32, 0)}, {2, fork}}, true, version);
  // The real name, the data fork, then the resource fork.
  return wrap_apple_entries({{3, {'B', 'e', 'e', 'p', 's'}}, {1, data}, {2, fork}}, false, version);
}

uint16_t crc16(const uint8_t* p, size_t n) {
  uint16_t crc = 0;
  while (n--) {
    // Works from the top bit down with no final inversion. No input gives 0; the ASCII digits
    // "123456789" give 0x31C3.
    crc ^= static_cast<uint16_t>(*p++ << 8);
    for (int k = 0; k < 8; ++k)
      crc = static_cast<uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
  }
  return crc;
}

namespace {

void pad_to_128(Bytes& b) { b.resize((b.size() + 127) / 128 * 128, 0); }

}  // namespace

Bytes wrap_macbinary(const Bytes& fork, int version, const Bytes& data, uint16_t secondary,
                     const std::string& name) {
  Bytes b(128, 0);
  // The name has room for 63 bytes, from 2 up to the type at 65.
  b[1] = static_cast<uint8_t>(name.size());
  for (size_t k = 0; k < name.size(); ++k) b[2 + k] = static_cast<uint8_t>(name[k]);
  for (size_t k = 0; k < 4; ++k) b[65 + k] = static_cast<uint8_t>("rsrc"[k]);
  for (size_t k = 0; k < 4; ++k) b[69 + k] = static_cast<uint8_t>("RSED"[k]);
  put_be32(b, 83, static_cast<uint32_t>(data.size()));
  put_be32(b, 87, static_cast<uint32_t>(fork.size()));
  put_be32(b, 91, 0xB5000000);  // creation and modification dates
  put_be32(b, 95, 0xB5000000);
  if (version >= 2) {
    if (version == 3)
      for (size_t k = 0; k < 4; ++k) b[102 + k] = static_cast<uint8_t>("mBIN"[k]);
    put_be16(b, 120, secondary);
    b[122] = version == 3 ? 130 : 129;
    b[123] = 129;
    // Covers bytes 0 to 123, so every header field before it must already be set.
    put_be16(b, 124, crc16(b.data(), 124));
    // The header keeps the unpadded length while the data starts at the next multiple of 128: a
    // `secondary` of 100 puts it at 256.
    b.resize(128 + secondary, 0x5A);
    pad_to_128(b);
  }
  b.insert(b.end(), data.begin(), data.end());
  pad_to_128(b);
  b.insert(b.end(), fork.begin(), fork.end());
  pad_to_128(b);
  return b;
}

namespace {

// The 80-bit extended-precision form of a whole number, as AIFF stores rates.
void put_extended(Bytes& b, size_t pos, uint32_t v) {
  b.resize(std::max(b.size(), pos + 10), 0);
  // Zero is ten zero bytes, and the search below would find no set bit in it.
  if (v == 0) return;
  int top = 31;
  while (!(v >> top & 1)) --top;
  put_be16(b, pos, static_cast<uint16_t>(16383 + top));
  // The highest set bit moves to bit 63, since this format stores its leading 1. For 22050, top is
  // 14, the exponent 0x400D and the mantissa starts 0xAC44.
  const uint64_t mantissa = uint64_t{v} << (63 - top);
  put_be32(b, pos + 2, static_cast<uint32_t>(mantissa >> 32));
  put_be32(b, pos + 6, static_cast<uint32_t>(mantissa));
}

void put_chars(Bytes& b, const char* text) {
  for (; *text; ++text) b.push_back(static_cast<uint8_t>(*text));
}

}  // namespace

Bytes wrap_aifc(const Bytes& data, const std::string& compression, uint16_t channels,
                uint32_t frames, uint32_t rate, uint16_t sample_size) {
  Bytes b;
  put_chars(b, "FORM");
  // Holds the place of the FORM size, filled in at the end.
  put_be32(b, 4, 0);
  put_chars(b, "AIFC");
  put_chars(b, "FVER");
  put_be32(b, b.size(), 4);
  put_be32(b, b.size(), 0xA2805140);
  put_chars(b, "COMM");
  // 2 + 4 + 2 + 10 for the numbers, 4 for the compression type and 2 for the empty name.
  put_be32(b, b.size(), 24);
  const size_t comm = b.size();
  put_be16(b, comm, channels);
  put_be32(b, comm + 2, frames);
  put_be16(b, comm + 6, sample_size);
  put_extended(b, comm + 8, rate);
  for (size_t k = 0; k < 4; ++k) b.push_back(static_cast<uint8_t>(compression[k]));
  b.push_back(0);  // an empty compression name, and its pad byte
  b.push_back(0);
  put_chars(b, "SSND");
  put_be32(b, b.size(), static_cast<uint32_t>(8 + data.size()));
  put_be32(b, b.size(), 0);
  put_be32(b, b.size(), 0);
  b.insert(b.end(), data.begin(), data.end());
  // The pad byte is left out of the SSND size but counted in the FORM size.
  if (b.size() % 2) b.push_back(0);
  put_be32(b, 4, static_cast<uint32_t>(b.size() - 8));
  return b;
}

namespace {

// BinHex's run-length encoding: a run of 3 to 255 equal bytes becomes the byte, 0x90 and the
// count (with `runs`); a 0x90 itself always becomes 0x90 0.
Bytes compress_runs(const Bytes& in, bool runs) {
  Bytes out;
  for (size_t k = 0; k < in.size();) {
    size_t run = 1;
    while (runs && k + run < in.size() && in[k + run] == in[k] && run < 255) ++run;
    out.push_back(in[k]);
    // The escape comes before any count, so four 0x90 bytes become 0x90 0x00 0x90 0x04.
    if (in[k] == 0x90) out.push_back(0);
    // The count includes the byte already written. A pair stays as it is, being shorter than the
    // three-byte form, and 300 equal bytes split into 255 and 45.
    if (run >= 3) {
      out.push_back(0x90);
      out.push_back(static_cast<uint8_t>(run));
      k += run;
    } else {
      k += 1;
    }
  }
  return out;
}

}  // namespace

Bytes binhex_stream(const Bytes& fork, const Bytes& data, const std::string& name,
                    const char* codes) {
  Bytes stream(1, static_cast<uint8_t>(name.size()));
  for (char c : name) stream.push_back(static_cast<uint8_t>(c));
  stream.push_back(0);
  if (strlen(codes) != 8) kit_refuse("a type and a creator are eight characters");
  for (const char* f = codes; *f; ++f) stream.push_back(static_cast<uint8_t>(*f));
  put_be16(stream, stream.size(), 0);
  put_be32(stream, stream.size(), static_cast<uint32_t>(data.size()));
  put_be32(stream, stream.size(), static_cast<uint32_t>(fork.size()));
  // The header's CRC covers everything so far, from the name's length byte to the fork sizes.
  put_be16(stream, stream.size(), crc16(stream.data(), stream.size()));
  // Data goes before the resource fork, the reverse of the parameters. An empty fork still gets
  // its CRC, 0.
  for (const Bytes* part : {&data, &fork}) {
    stream.insert(stream.end(), part->begin(), part->end());
    put_be16(stream, stream.size(), crc16(part->data(), part->size()));
  }
  return stream;
}

Bytes binhex_text(const Bytes& plain, const BinHexStyle& style) {
  const Bytes stream = compress_runs(plain, style.compress_runs);

  static const char kAlphabet[] =
      "!\"#$%&'()*+,-012345689@ABCDEFGHIJKLMNPQRSTUVXYZ[`abcdefhijklmpqr";
  std::string text = ":";
  uint32_t bits = 0;
  unsigned count = 0;
  for (uint8_t byte : stream) {
    // Older bits fall off the top harmlessly: at most 12 are still unread, and the mask below
    // drops the rest.
    bits = bits << 8 | byte;
    count += 8;
    while (count >= 6) {
      count -= 6;
      text += kAlphabet[(bits >> count) & 63];
    }
  }
  // Leftover bits are filled out with zeros on the right: a lone 0xFF gives the values 63 and 48.
  if (count > 0) text += kAlphabet[(bits << (6 - count)) & 63];
  text += ':';

  std::string file;
  if (style.comment)
    file = std::string("(This file must be converted with BinHex 4.0)") + style.eol;
  for (size_t at = 0; at < text.size(); at += style.line_length)
    file += text.substr(at, style.line_length) + style.eol;
  return Bytes(file.begin(), file.end());
}

Bytes wrap_binhex(const Bytes& fork, const BinHexStyle& style, const Bytes& data,
                  const std::string& name) {
  return binhex_text(binhex_stream(fork, data, name), style);
}
