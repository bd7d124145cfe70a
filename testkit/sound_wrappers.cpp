/*
 * Encodes bytes into several resource formats: the dcmp 0, 1 and 2 compressions, an enciphered
 * form, an LZ form with optional deltas, and an IREZ archive. The dcmp 0 and 1 writers append
 * codes to a DcmpStream together with the plain bytes those codes stand for, so a test can compose
 * a stream by hand and know its expansion. Such a stream is closed with dcmp_end, and
 * dcmp_resource then puts the header before its codes. dcmp_compress runs that whole path;
 * dcmp2_compress builds its own stream and shares only the header. The remaining encoders work on
 * their own.
 */
#include "sound_wrappers.h"

#include <algorithm>
#include <map>

namespace {

void append_be16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

void append_be32(Bytes& b, uint32_t v) {
  append_be16(b, static_cast<uint16_t>(v >> 16));
  append_be16(b, static_cast<uint16_t>(v));
}

}  // namespace

// The first byte tells the form: below 0x80 it is the value itself, 0x80 to 0xFE opens a two-byte
// value, and 0xFF announces four more bytes. `wide` forces the last form even for small values.
void put_dcmp_var(Bytes& b, int32_t v, bool wide) {
  if (!wide && v >= 0 && v < 0x80) {
    b.push_back(static_cast<uint8_t>(v));
  } else if (!wide && v >= -16384 && v <= 16127) {
    // 200 becomes 0xC0C8 and -1 becomes 0xBFFF. The range stops at 16127 because 16128 would give
    // a first byte of 0xFF, the mark of the long form.
    const uint32_t biased = static_cast<uint32_t>(v + 0xC000);  // 0x8000 ... 0xFEFF
    b.push_back(static_cast<uint8_t>(biased >> 8));
    b.push_back(static_cast<uint8_t>(biased));
  } else {
    b.push_back(0xFF);
    append_be32(b, static_cast<uint32_t>(v));
  }
}

void dcmp_literal(DcmpStream& s, const Bytes& bytes, bool remember, bool separate_length) {
  const uint8_t remembered = remember ? 0x10 : 0x00;
  if (s.dcmp == 0) {
    if (bytes.size() % 2 || bytes.size() > 510) kit_refuse("a dcmp 0 literal is 0-255 words");
    const size_t words = bytes.size() / 2;
    // A zero in the code's low half means that a count byte follows, so only 1 to 15 words fit in
    // the code. Six remembered bytes give 0x13; forty give 0x10 0x14.
    if (separate_length || words == 0 || words > 15) {
      s.codes.push_back(remembered);
      s.codes.push_back(static_cast<uint8_t>(words));
    } else {
      s.codes.push_back(static_cast<uint8_t>(remembered | words));
    }
  } else {
    if (bytes.size() > 255) kit_refuse("a dcmp 1 literal is 0-255 bytes");
    // Here the low half holds the length less one, so 1 to 16 bytes fit and five remembered bytes
    // give 0x14. The separate count byte holds the length itself.
    if (separate_length || bytes.empty() || bytes.size() > 16) {
      s.codes.push_back(remember ? 0xD1 : 0xD0);
      s.codes.push_back(static_cast<uint8_t>(bytes.size()));
    } else {
      s.codes.push_back(static_cast<uint8_t>(remembered | (bytes.size() - 1)));
    }
  }
  s.codes.insert(s.codes.end(), bytes.begin(), bytes.end());
  s.plain.insert(s.plain.end(), bytes.begin(), bytes.end());
  // The position in this list is the index dcmp_recall takes. Equal literals are not merged, so
  // remembering one twice uses up two indices.
  if (remember) s.remembered.push_back(bytes);
}

void dcmp_recall(DcmpStream& s, size_t index) {
  if (index >= s.remembered.size()) kit_refuse("no such remembered literal");
  if (s.dcmp == 0) {
    // The short form ends at code 0x4A. Index 300 lies 260 past the first 0x28 and gives 0x21
    // 0x04; index 600 lies 560 past and gives 0x22 0x02 0x30.
    if (index < 0x28) {
      s.codes.push_back(static_cast<uint8_t>(0x23 + index));
    } else if (index < 0x28 + 512) {
      s.codes.push_back(static_cast<uint8_t>(0x20 + (index - 0x28) / 256));
      s.codes.push_back(static_cast<uint8_t>((index - 0x28) % 256));
    } else {
      s.codes.push_back(0x22);
      append_be16(s.codes, static_cast<uint16_t>(index - 0x28));
    }
  } else {
    // Indices 0 to 175 take codes 0x20 to 0xCF. Index 200 gives 0xD2 0x18.
    if (index < 0xB0) {
      s.codes.push_back(static_cast<uint8_t>(0x20 + index));
    } else {
      if (index >= 0xB0 + 256) kit_refuse("dcmp 1 names literals up to 431");
      s.codes.push_back(0xD2);
      s.codes.push_back(static_cast<uint8_t>(index - 0xB0));
    }
  }
  const Bytes& literal = s.remembered[index];
  s.plain.insert(s.plain.end(), literal.begin(), literal.end());
}

// The caller must pass the word that `code` stands for in the stream's dcmp; the pair isn't
// checked.
void dcmp_constant(DcmpStream& s, uint8_t code, uint16_t word) {
  s.codes.push_back(code);
  append_be16(s.plain, word);
}

// `count` is one less than the bytes produced: six zeros are count 5, coded 0xFE 0x02 0x00 0x05.
void dcmp_byte_run(DcmpStream& s, uint8_t value, int32_t count) {
  s.codes.push_back(0xFE);
  s.codes.push_back(0x02);
  put_dcmp_var(s.codes, value);
  put_dcmp_var(s.codes, count);
  for (int32_t k = 0; k <= count; ++k) s.plain.push_back(value);
}

void dcmp0_word_run(DcmpStream& s, uint16_t value, int32_t count) {
  s.codes.push_back(0xFE);
  s.codes.push_back(0x03);
  put_dcmp_var(s.codes, value);
  put_dcmp_var(s.codes, count);
  for (int32_t k = 0; k <= count; ++k) append_be16(s.plain, value);
}

// Gives one word more than there are deltas. The sums wrap at 16 bits, so a delta of -1 after
// 0x0000 gives 0xFFFF.
void dcmp0_deltas16(DcmpStream& s, uint16_t first, const std::vector<int8_t>& deltas) {
  s.codes.push_back(0xFE);
  s.codes.push_back(0x04);
  put_dcmp_var(s.codes, first);
  put_dcmp_var(s.codes, static_cast<int32_t>(deltas.size()));
  uint16_t value = first;
  append_be16(s.plain, value);
  for (int8_t d : deltas) {
    s.codes.push_back(static_cast<uint8_t>(d));
    value = static_cast<uint16_t>(value + d);
    append_be16(s.plain, value);
  }
}

// The first value takes the five-byte form whatever its size, while the deltas take the shortest
// that holds them. The sums are unsigned so that they wrap at 32 bits.
void dcmp0_deltas32(DcmpStream& s, uint32_t first, const std::vector<int32_t>& deltas) {
  s.codes.push_back(0xFE);
  s.codes.push_back(0x06);
  put_dcmp_var(s.codes, static_cast<int32_t>(first), true);
  put_dcmp_var(s.codes, static_cast<int32_t>(deltas.size()));
  uint32_t value = first;
  append_be32(s.plain, value);
  for (int32_t d : deltas) {
    put_dcmp_var(s.codes, d);
    value += static_cast<uint32_t>(d);
    append_be32(s.plain, value);
  }
}

// The plain bytes open with a six-byte tail that has no address before it, then come eight-byte
// entries of an address and a tail. The count written is the number of addresses, one more than
// the deltas.
void dcmp0_jump_table(DcmpStream& s, uint16_t segment, uint16_t first,
                      const std::vector<int32_t>& deltas) {
  s.codes.push_back(0xFE);
  s.codes.push_back(0x00);
  put_dcmp_var(s.codes, segment);
  put_dcmp_var(s.codes, static_cast<int32_t>(deltas.size() + 1));
  put_dcmp_var(s.codes, first);
  const auto tail = [&] {
    append_be16(s.plain, 0x3F3C);
    append_be16(s.plain, segment);
    append_be16(s.plain, 0xA9F0);
  };
  tail();
  uint16_t address = first;
  append_be16(s.plain, address);
  tail();
  for (int32_t d : deltas) {
    put_dcmp_var(s.codes, d);
    // The stored delta is 6 more than the change in address: after 100, a delta of 10 gives 104
    // and a delta of 6 repeats 100.
    address = static_cast<uint16_t>(address + d - 6);
    append_be16(s.plain, address);
    tail();
  }
}

void dcmp_end(DcmpStream& s) { s.codes.push_back(0xFF); }

Bytes dcmp_resource(int dcmp_id, const Bytes& stream, uint32_t length, int version,
                    uint8_t table_words_minus_one, uint8_t flags) {
  if (version < 0) version = dcmp_id == 2 ? 9 : 8;
  Bytes b = {0xA8, 0x9F, 0x65, 0x72, 0x00, 0x12, static_cast<uint8_t>(version), 0x01};
  append_be32(b, length);
  // Both layouts fill six bytes, which keeps the header at 18 (the 0x12 above). The table size and
  // flags are written for version 9 only.
  if (version == 9) {
    append_be16(b, static_cast<uint16_t>(dcmp_id));
    append_be16(b, 0);
    b.push_back(table_words_minus_one);
    b.push_back(flags);
  } else {
    b.push_back(0x80);
    b.push_back(0x00);
    append_be16(b, static_cast<uint16_t>(dcmp_id));
    append_be16(b, 0);
  }
  b.insert(b.end(), stream.begin(), stream.end());
  return b;
}

// A greedy pass that tries a byte run, then a zero word, then a literal seen before, then a new
// literal. For dcmp 0 each step takes an even number of bytes, which keeps `pos` on a word
// boundary. The header records the length without the padding.
Bytes dcmp_compress(int dcmp, const Bytes& plain) {
  DcmpStream s;
  s.dcmp = dcmp;
  Bytes data = plain;
  if (dcmp == 0 && data.size() % 2) data.push_back(0);  // padded to whole words
  const size_t unit = dcmp == 0 ? 2 : 1;
  // Literals of up to 8 units, each remembered, found again where the data repeats them.
  std::map<Bytes, size_t> known;
  size_t pos = 0;
  while (pos < data.size()) {
    size_t same = 1;
    while (pos + same < data.size() && data[pos + same] == data[pos] && same < 1000) ++same;
    if (same >= 6) {
      // Seven equal bytes give a run of six under dcmp 0, and the seventh opens the next step.
      const size_t n = dcmp == 0 ? same & ~size_t{1} : same;  // whole words for dcmp 0
      dcmp_byte_run(s, data[pos], static_cast<int32_t>(n - 1));
      pos += n;
      continue;
    }
    if (pos + 2 <= data.size() && data[pos] == 0 && data[pos + 1] == 0) {
      dcmp_constant(s, dcmp == 0 ? 0x4B : 0xD5, 0x0000);
      pos += 2;
      continue;
    }
    const size_t len = std::min(8 * unit, data.size() - pos);
    const Bytes piece(data.begin() + pos, data.begin() + pos + len);
    // Only a whole piece of the same length matches, so a repeat that starts elsewhere in a piece
    // is not found.
    auto found = known.find(piece);
    if (found != known.end()) {
      dcmp_recall(s, found->second);
    } else {
      // As many literals as dcmp_recall can name; later ones are written without being remembered.
      const size_t limit = dcmp == 0 ? 0x28 + 65536 : 0xB0 + 256;
      const bool remember = s.remembered.size() < limit;
      // The index must be taken before dcmp_literal adds the piece to the list.
      if (remember) known[piece] = s.remembered.size();
      dcmp_literal(s, piece, remember);
    }
    pos += len;
  }
  dcmp_end(s);
  return dcmp_resource(dcmp, s.codes, static_cast<uint32_t>(plain.size()));
}

// Codes words as one-byte indices into a table of up to 256. When `tagged`, a byte before each
// eight words has a bit set, from the top down, for each word given by index; the others are
// stored whole. Custom and tagged, the bytes 12 34 12 34 56 (hex) become the table 12 34, the tag
// C0, the indices 00 00 and the odd byte 56.
Bytes dcmp2_compress(const Bytes& plain, bool custom, bool tagged) {
  std::map<uint16_t, uint8_t> index;  // word -> table index
  std::vector<uint16_t> table;
  const size_t even = plain.size() & ~size_t{1};
  if (custom) {
    for (size_t k = 0; k < even; k += 2) {
      const uint16_t w = static_cast<uint16_t>(plain[k] << 8 | plain[k + 1]);
      if (!index.count(w) && table.size() < 256) {
        index[w] = static_cast<uint8_t>(table.size());
        table.push_back(w);
      }
    }
    // The header holds the table's size less one and so can't express an empty table; input
    // without a whole word gets one unused entry.
    if (table.empty()) table.push_back(0);
  } else {
    // Three words of the System's default table, at their indices (facts of the format).
    index = {{0x0000, 0}, {0x0008, 1}, {0x0220, 255}};
  }
  Bytes stream;
  for (uint16_t w : table) append_be16(stream, w);
  std::vector<bool> by_index;
  for (size_t k = 0; k < even; k += 2) {
    const uint16_t w = static_cast<uint16_t>(plain[k] << 8 | plain[k + 1]);
    if (!index.count(w) && !tagged) kit_refuse("an untagged dcmp 2 word must be in its table");
    by_index.push_back(index.count(w) != 0);
  }
  for (size_t word = 0; word < by_index.size();) {
    if (tagged) {
      uint8_t tag = 0;
      for (size_t b = 0; b < 8 && word + b < by_index.size(); ++b)
        if (by_index[word + b]) tag = static_cast<uint8_t>(tag | 0x80 >> b);
      stream.push_back(tag);
    }
    for (size_t b = 0; b < (tagged ? 8 : 1) && word < by_index.size(); ++b, ++word) {
      const uint16_t w = static_cast<uint16_t>(plain[2 * word] << 8 | plain[2 * word + 1]);
      if (by_index[word]) {
        stream.push_back(index[w]);
      } else {
        append_be16(stream, w);
      }
    }
  }
  if (plain.size() % 2) stream.push_back(plain.back());
  const uint8_t flags = static_cast<uint8_t>((custom ? 1 : 0) | (tagged ? 2 : 0));
  return dcmp_resource(2, stream, static_cast<uint32_t>(plain.size()), 9,
                       static_cast<uint8_t>(custom ? table.size() - 1 : 0), flags);
}

// The key moves on from the enciphered byte, not the plain one, so a reader can follow it from the
// output alone. Its high byte masks the data.
Bytes encipher_esnd(const Bytes& plain) {
  Bytes out(plain.size());
  uint16_t key = 0xDCE5;
  for (size_t k = 0; k < plain.size(); ++k) {
    out[k] = static_cast<uint8_t>(plain[k] ^ (key >> 8));
    key = static_cast<uint16_t>((out[k] + key) * 52845u + 22719u);
  }
  return out;
}

// Deltas 0 and 1 subtract the byte one or two places back; 2 and 3 subtract the big-endian word
// two or four bytes back. Any other value leaves the data as it is but still goes in the header.
// The length must fit in 24 bits, below the delta.
Bytes csnd_compress(const Bytes& plain, uint8_t delta) {
  // The inverse of the delta: each byte or word less the one it is summed onto, from the
  // end back.
  Bytes d = plain;
  const size_t n = d.size();
  if (delta == 0) {
    // Going backward keeps d[i - 1] unchanged until it has been used: 10, 12, 15 becomes 10, 2, 3.
    for (size_t i = n; i-- > 1;) d[i] = static_cast<uint8_t>(d[i] - d[i - 1]);
  } else if (delta == 1) {
    for (size_t i = (n & ~size_t{1}); i-- > 2;) d[i] = static_cast<uint8_t>(d[i] - d[i - 2]);
  } else if (delta == 2 || delta == 3) {
    const size_t step = delta == 2 ? 2 : 4;
    const size_t end = n & ~(step - 1);
    for (size_t i = end; i >= step + 2;) {
      i -= 2;
      const uint16_t w =
          static_cast<uint16_t>((d[i] << 8 | d[i + 1]) - (d[i - step] << 8 | d[i - step + 1]));
      d[i] = static_cast<uint8_t>(w >> 8);
      d[i + 1] = static_cast<uint8_t>(w);
    }
  }
  Bytes out;
  append_be32(out, uint32_t{delta} << 24 | static_cast<uint32_t>(n));
  size_t pos = 0;
  while (pos < n) {
    // Holds the place of the flag byte for up to eight items, filled from the lowest bit: 1 for a
    // plain byte, 0 for a match.
    const size_t flag_at = out.size();
    out.push_back(0);
    for (int bit = 0; bit < 8 && pos < n; ++bit) {
      // The longest earlier match of 3 to 18 bytes within 4096 back (it may overlap).
      size_t best = 0, best_back = 0;
      for (size_t back = 1; back <= 4096 && back <= pos; ++back) {
        size_t len = 0;
        while (len < 18 && pos + len < n && d[pos + len] == d[pos - back + len]) ++len;
        // Only a longer match replaces the best, so the nearest of equal ones is kept.
        if (len > best) best = len, best_back = back;
      }
      if (best >= 3) {
        // Six equal bytes become one plain byte and a match of 5 at distance 1, which is 0x2FFF. A
        // length under 3 has no code here.
        const uint16_t w = static_cast<uint16_t>((best - 3) << 12 | (4096 - best_back));
        append_be16(out, w);
        pos += best;
      } else {
        out[flag_at] = static_cast<uint8_t>(out[flag_at] | 1 << bit);
        out.push_back(d[pos++]);
      }
    }
  }
  return out;
}

Bytes build_irez(const std::vector<Resource>& resources) {
  Bytes b = {'I', 'R', 'E', 'Z'};
  append_be32(b, 1);
  append_be32(b, static_cast<uint32_t>(resources.size()));
  for (const Resource& r : resources) {
    const size_t at = b.size();
    append_be32(b, 0);  // the next entry's offset, filled in below
    if (r.type.size() != 4) kit_refuse("a type is four characters");
    b.insert(b.end(), r.type.begin(), r.type.end());
    // Widened as a signed number, so id -1 is stored as 0xFFFFFFFF.
    append_be32(b, static_cast<uint32_t>(int32_t{r.id}));
    const std::string name = r.named ? r.name : "";
    if (name.size() > 255) kit_refuse("a name is at most 255 bytes");
    b.push_back(static_cast<uint8_t>(name.size()));
    b.insert(b.end(), name.begin(), name.end());
    append_be32(b, static_cast<uint32_t>(r.data.size()));
    b.insert(b.end(), r.data.begin(), r.data.end());
    // The offset counts from the start of the archive; the last entry's is the archive's length.
    put_be32(b, at, static_cast<uint32_t>(b.size()));
  }
  return b;
}
