#include "dcmp.h"

#include <cstring>

#include "common.h"

namespace {

// The constant words of dcmp 0 (codes 0x4B-0xFD), dcmp 1 (codes 0xD5-0xFD) and dcmp 2's
// default table (indices 0x00-0xFF), as the System's decompressors hold them (the tables
// python-rsrcfork, kaitai_struct_formats and resource_dasm give, word for word alike).
const uint16_t kConst0[179] = {
    0x0000, 0x4EBA, 0x0008, 0x4E75, 0x000C, 0x4EAD, 0x2053, 0x2F0B, 0x6100, 0x0010, 0x7000, 0x2F00,
    0x486E, 0x2050, 0x206E, 0x2F2E, 0xFFFC, 0x48E7, 0x3F3C, 0x0004, 0xFFF8, 0x2F0C, 0x2006, 0x4EED,
    0x4E56, 0x2068, 0x4E5E, 0x0001, 0x588F, 0x4FEF, 0x0002, 0x0018, 0x6000, 0xFFFF, 0x508F, 0x4E90,
    0x0006, 0x266E, 0x0014, 0xFFF4, 0x4CEE, 0x000A, 0x000E, 0x41EE, 0x4CDF, 0x48C0, 0xFFF0, 0x2D40,
    0x0012, 0x302E, 0x7001, 0x2F28, 0x2054, 0x6700, 0x0020, 0x001C, 0x205F, 0x1800, 0x266F, 0x4878,
    0x0016, 0x41FA, 0x303C, 0x2840, 0x7200, 0x286E, 0x200C, 0x6600, 0x206B, 0x2F07, 0x558F, 0x0028,
    0xFFFE, 0xFFEC, 0x22D8, 0x200B, 0x000F, 0x598F, 0x2F3C, 0xFF00, 0x0118, 0x81E1, 0x4A00, 0x4EB0,
    0xFFE8, 0x48C7, 0x0003, 0x0022, 0x0007, 0x001A, 0x6706, 0x6708, 0x4EF9, 0x0024, 0x2078, 0x0800,
    0x6604, 0x002A, 0x4ED0, 0x3028, 0x265F, 0x6704, 0x0030, 0x43EE, 0x3F00, 0x201F, 0x001E, 0xFFF6,
    0x202E, 0x42A7, 0x2007, 0xFFFA, 0x6002, 0x3D40, 0x0C40, 0x6606, 0x0026, 0x2D48, 0x2F01, 0x70FF,
    0x6004, 0x1880, 0x4A40, 0x0040, 0x002C, 0x2F08, 0x0011, 0xFFE4, 0x2140, 0x2640, 0xFFF2, 0x426E,
    0x4EB9, 0x3D7C, 0x0038, 0x000D, 0x6006, 0x422E, 0x203C, 0x670C, 0x2D68, 0x6608, 0x4A2E, 0x4AAE,
    0x002E, 0x4840, 0x225F, 0x2200, 0x670A, 0x3007, 0x4267, 0x0032, 0x2028, 0x0009, 0x487A, 0x0200,
    0x2F2B, 0x0005, 0x226E, 0x6602, 0xE580, 0x670E, 0x660A, 0x0050, 0x3E00, 0x660C, 0x2E00, 0xFFEE,
    0x206D, 0x2040, 0xFFE0, 0x5340, 0x6008, 0x0480, 0x0068, 0x0B7C, 0x4400, 0x41E8, 0x4841,
};

const uint16_t kConst1[41] = {
    0x0000, 0x0001, 0x0002, 0x0003, 0x2E01, 0x3E01, 0x0101, 0x1E01, 0xFFFF, 0x0E01, 0x3100,
    0x1112, 0x0107, 0x3332, 0x1239, 0xED10, 0x0127, 0x2322, 0x0137, 0x0706, 0x0117, 0x0123,
    0x00FF, 0x002F, 0x070E, 0xFD3C, 0x0135, 0x0115, 0x0102, 0x0007, 0x003E, 0x05D5, 0x0201,
    0x0607, 0x0708, 0x3001, 0x0133, 0x0010, 0x1716, 0x373E, 0x3637,
};

const uint16_t kConst2[256] = {
    0x0000, 0x0008, 0x4EBA, 0x206E, 0x4E75, 0x000C, 0x0004, 0x7000, 0x0010, 0x0002, 0x486E, 0xFFFC,
    0x6000, 0x0001, 0x48E7, 0x2F2E, 0x4E56, 0x0006, 0x4E5E, 0x2F00, 0x6100, 0xFFF8, 0x2F0B, 0xFFFF,
    0x0014, 0x000A, 0x0018, 0x205F, 0x000E, 0x2050, 0x3F3C, 0xFFF4, 0x4CEE, 0x302E, 0x6700, 0x4CDF,
    0x266E, 0x0012, 0x001C, 0x4267, 0xFFF0, 0x303C, 0x2F0C, 0x0003, 0x4ED0, 0x0020, 0x7001, 0x0016,
    0x2D40, 0x48C0, 0x2078, 0x7200, 0x588F, 0x6600, 0x4FEF, 0x42A7, 0x6706, 0xFFFA, 0x558F, 0x286E,
    0x3F00, 0xFFFE, 0x2F3C, 0x6704, 0x598F, 0x206B, 0x0024, 0x201F, 0x41FA, 0x81E1, 0x6604, 0x6708,
    0x001A, 0x4EB9, 0x508F, 0x202E, 0x0007, 0x4EB0, 0xFFF2, 0x3D40, 0x001E, 0x2068, 0x6606, 0xFFF6,
    0x4EF9, 0x0800, 0x0C40, 0x3D7C, 0xFFEC, 0x0005, 0x203C, 0xFFE8, 0xDEFC, 0x4A2E, 0x0030, 0x0028,
    0x2F08, 0x200B, 0x6002, 0x426E, 0x2D48, 0x2053, 0x2040, 0x1800, 0x6004, 0x41EE, 0x2F28, 0x2F01,
    0x670A, 0x4840, 0x2007, 0x6608, 0x0118, 0x2F07, 0x3028, 0x3F2E, 0x302B, 0x226E, 0x2F2B, 0x002C,
    0x670C, 0x225F, 0x6006, 0x00FF, 0x3007, 0xFFEE, 0x5340, 0x0040, 0xFFE4, 0x4A40, 0x660A, 0x000F,
    0x4EAD, 0x70FF, 0x22D8, 0x486B, 0x0022, 0x204B, 0x670E, 0x4AAE, 0x4E90, 0xFFE0, 0xFFC0, 0x002A,
    0x2740, 0x6702, 0x51C8, 0x02B6, 0x487A, 0x2278, 0xB06E, 0xFFE6, 0x0009, 0x322E, 0x3E00, 0x4841,
    0xFFEA, 0x43EE, 0x4E71, 0x7400, 0x2F2C, 0x206C, 0x003C, 0x0026, 0x0050, 0x1880, 0x301F, 0x2200,
    0x660C, 0xFFDA, 0x0038, 0x6602, 0x302C, 0x200C, 0x2D6E, 0x4240, 0xFFE2, 0xA9F0, 0xFF00, 0x377C,
    0xE580, 0xFFDC, 0x4868, 0x594F, 0x0034, 0x3E1F, 0x6008, 0x2F06, 0xFFDE, 0x600A, 0x7002, 0x0032,
    0xFFCC, 0x0080, 0x2251, 0x101F, 0x317C, 0xA029, 0xFFD8, 0x5240, 0x0100, 0x6710, 0xA023, 0xFFCE,
    0xFFD4, 0x2006, 0x4878, 0x002E, 0x504F, 0x43FA, 0x6712, 0x7600, 0x41E8, 0x4A6E, 0x20D9, 0x005A,
    0x7FFF, 0x51CA, 0x005C, 0x2E00, 0x0240, 0x48C7, 0x6714, 0x0C80, 0x2E9F, 0xFFD6, 0x8000, 0x1000,
    0x4842, 0x4A6B, 0xFFD2, 0x0048, 0x4A47, 0x4ED1, 0x206F, 0x0041, 0x600C, 0x2A78, 0x422E, 0x3200,
    0x6574, 0x6716, 0x0044, 0x486D, 0x2008, 0x486C, 0x0B7C, 0x2640, 0x0400, 0x0068, 0x206D, 0x000D,
    0x2A40, 0x000B, 0x003E, 0x0220,
};

constexpr uint8_t kSignature[4] = {0xA8, 0x9F, 0x65, 0x72};
constexpr size_t kHeaderBytes = 18;

// The compressed stream, read with every byte checked against its end: a read past it
// marks the stream damaged and gives 0.
struct Stream {
  const uint8_t* data;
  size_t len;
  size_t pos = 0;
  bool ok = true;

  uint8_t u8() {
    if (pos >= len) return fail();
    return data[pos++];
  }
  uint16_t be16v() {
    if (len - pos < 2 || pos > len) return fail();
    pos += 2;
    return be16(data + pos - 2);
  }
  uint8_t fail() {
    ok = false;
    pos = len;
    return 0;
  }
  // The variable-length integer of dcmp 0 and 1: a byte below 0x80 is its value; 0xFF is
  // followed by a signed 32-bit value; any other byte F and the next G give F * 256 + G -
  // 0xC000.
  int32_t var() {
    const uint8_t f = u8();
    if (f < 0x80) return f;
    if (f == 0xFF) {
      if (len - pos < 4) return fail();
      pos += 4;
      return static_cast<int32_t>(be32(data + pos - 4));
    }
    const uint8_t g = u8();
    return int32_t{f} * 256 + g - 0xC000;
  }
};

// The output, never longer than its capacity: a write past it marks it damaged instead.
struct Output {
  std::vector<uint8_t>* bytes;
  size_t capacity;
  bool ok = true;

  size_t room() const { return capacity - bytes->size(); }
  void byte(uint8_t b) {
    if (room() < 1) {
      ok = false;
      return;
    }
    bytes->push_back(b);
  }
  void word(uint16_t w) {
    if (room() < 2) {
      ok = false;
      return;
    }
    bytes->push_back(static_cast<uint8_t>(w >> 8));
    bytes->push_back(static_cast<uint8_t>(w));
  }
  void copy(const uint8_t* from, size_t n) {
    if (room() < n) {
      ok = false;
      return;
    }
    bytes->insert(bytes->end(), from, from + n);
  }
  // Copies `n` bytes of the output itself from `at` (an earlier literal; never overlapping
  // the end, since a literal is remembered only once it is whole).
  void repeat(size_t at, size_t n) {
    if (room() < n) {
      ok = false;
      return;
    }
    for (size_t k = 0; k < n; ++k) bytes->push_back((*bytes)[at + k]);
  }
};

// The literals a dcmp 0 or 1 stream remembers, by number: where each lies in the output.
// Numbers past the largest a code can name are not kept (nothing can refer to them), which
// bounds the list whatever the stream holds.
struct Remembered {
  struct Literal {
    uint32_t at, len;
  };
  std::vector<Literal> list;
  size_t limit;
  void add(size_t at, size_t len) {
    if (list.size() < limit)
      list.push_back({static_cast<uint32_t>(at), static_cast<uint32_t>(len)});
  }
};

// A literal of `n` bytes from the stream, remembered if asked.
void literal(Stream& in, Output& out, size_t n, bool remember, Remembered& memory) {
  if (in.len - in.pos < n) {
    in.fail();
    return;
  }
  const size_t at = out.bytes->size();
  out.copy(in.data + in.pos, n);
  in.pos += n;
  if (remember && out.ok) memory.add(at, n);
}

// Writes remembered literal number `index`; false for one not yet remembered.
bool recall(Output& out, const Remembered& memory, size_t index) {
  if (index >= memory.list.size()) return false;
  out.repeat(memory.list[index].at, memory.list[index].len);
  return true;
}

// A run: `count` + 1 copies of `value`, each `width` bytes; false where the count is
// negative or the copies don't fit (checked before a single one is written).
bool run(Output& out, uint32_t value, int32_t count, size_t width) {
  if (count < 0 || uint64_t(count) + 1 > out.room() / width) return false;
  for (int64_t k = 0; k <= count; ++k)
    width == 1 ? out.byte(static_cast<uint8_t>(value)) : out.word(static_cast<uint16_t>(value));
  return true;
}

// dcmp 0's extended codes (after 0xFE). False for damage.
bool extended0(Stream& in, Output& out) {
  const uint8_t kind = in.u8();
  switch (kind) {
    case 0x00: {  // a segment loader's jump table: an address and "push S; _LoadSeg" each
      const int32_t segment = in.var();
      const int32_t entries = in.var();
      int32_t address = in.var();
      if (!in.ok || entries <= 0) return false;
      if (uint64_t(entries) * 8 + 6 > out.room()) return false;
      const auto tail = [&] {
        out.word(0x3F3C);
        out.word(static_cast<uint16_t>(segment));
        out.word(0xA9F0);
      };
      tail();
      out.word(static_cast<uint16_t>(address));
      tail();
      for (int32_t k = 1; k < entries && in.ok; ++k) {
        // The address goes on by the delta less the entry's 6 bytes of code, mod 65536.
        address = static_cast<int32_t>(uint16_t(uint32_t(address) + uint32_t(in.var()) - 6u));
        out.word(static_cast<uint16_t>(address));
        tail();
      }
      return in.ok;
    }
    case 0x02: {  // a byte run
      const int32_t value = in.var();
      const int32_t count = in.var();
      return in.ok && value >= 0 && value <= 0xFF && run(out, uint32_t(value), count, 1);
    }
    case 0x03: {  // a word run
      const int32_t value = in.var();
      const int32_t count = in.var();
      return in.ok && value >= 0 && value <= 0xFFFF && run(out, uint32_t(value), count, 2);
    }
    case 0x04: {  // 16-bit values, each the one before plus a signed byte, mod 65536
      uint16_t value = static_cast<uint16_t>(in.var());
      const int32_t count = in.var();
      if (!in.ok || count < 0 || (uint64_t(count) + 1) * 2 > out.room()) return false;
      out.word(value);
      for (int32_t k = 0; k < count && in.ok; ++k) {
        value = static_cast<uint16_t>(value + static_cast<int8_t>(in.u8()));  // wraps
        out.word(value);
      }
      return in.ok;
    }
    case 0x06: {  // 32-bit values, each the one before plus a variable integer, mod 2^32
      uint32_t value = static_cast<uint32_t>(in.var());
      const int32_t count = in.var();
      if (!in.ok || count < 0 || (uint64_t(count) + 1) * 4 > out.room()) return false;
      out.word(static_cast<uint16_t>(value >> 16));
      out.word(static_cast<uint16_t>(value));
      for (int32_t k = 0; k < count && in.ok; ++k) {
        value += static_cast<uint32_t>(in.var());  // wraps
        out.word(static_cast<uint16_t>(value >> 16));
        out.word(static_cast<uint16_t>(value));
      }
      return in.ok;
    }
    default:
      return false;
  }
}

// dcmp 0, into `out` of `capacity` bytes. False for damage or a stream without its end code.
bool decode0(Stream& in, Output& out) {
  Remembered memory{{}, 0x28 + 0xFFFF + 1};
  while (in.ok && out.ok) {
    const uint8_t code = in.u8();
    if (!in.ok) return false;
    if (code < 0x20) {
      size_t n = code & 0x0F;
      if (n == 0) n = in.u8();
      literal(in, out, 2 * n, code >= 0x10, memory);
    } else if (code <= 0x21) {
      if (!recall(out, memory, 0x28 + 256u * (code - 0x20u) + in.u8())) return false;
    } else if (code == 0x22) {
      if (!recall(out, memory, 0x28 + size_t{in.be16v()})) return false;
    } else if (code <= 0x4A) {
      if (!recall(out, memory, code - 0x23u)) return false;
    } else if (code <= 0xFD) {
      out.word(kConst0[code - 0x4B]);
    } else if (code == 0xFE) {
      if (!extended0(in, out)) return false;
    } else {
      return true;  // 0xFF: the end
    }
  }
  return false;
}

// dcmp 1, into `out`. False for damage or a stream without its end code.
bool decode1(Stream& in, Output& out) {
  Remembered memory{{}, 0xB0 + 0xFF + 1};
  while (in.ok && out.ok) {
    const uint8_t code = in.u8();
    if (!in.ok) return false;
    if (code < 0x20) {
      literal(in, out, (code & 0x0Fu) + 1, code >= 0x10, memory);
    } else if (code <= 0xCF) {
      if (!recall(out, memory, code - 0x20u)) return false;
    } else if (code <= 0xD1) {
      const size_t n = in.u8();
      literal(in, out, n, code == 0xD1, memory);
    } else if (code == 0xD2) {
      if (!recall(out, memory, 0xB0u + in.u8())) return false;
    } else if (code <= 0xD4) {
      return false;
    } else if (code <= 0xFD) {
      out.word(kConst1[code - 0xD5]);
    } else if (code == 0xFE) {
      if (in.u8() != 0x02) return false;  // a byte run is the only extended form
      const int32_t value = in.var();
      const int32_t count = in.var();
      if (!in.ok || value < 0 || value > 0xFF || !run(out, uint32_t(value), count, 1)) return false;
    } else {
      return true;  // 0xFF: the end
    }
  }
  return false;
}

// dcmp 2 of `length` bytes, its table size and flags from the header. False for damage.
bool decode2(Stream& in, Output& out, uint32_t length, uint8_t table_size, uint8_t flags) {
  if (flags & ~0x03u) return false;  // unknown flags
  uint16_t custom[256];
  const uint16_t* table = kConst2;
  size_t table_len = 256;
  if (flags & 0x01) {
    table_len = size_t{table_size} + 1;
    for (size_t k = 0; k < table_len; ++k) custom[k] = in.be16v();
    if (!in.ok) return false;
    table = custom;
  }
  const size_t even = length & ~uint32_t{1};
  const auto indexed = [&] {
    const uint8_t index = in.u8();
    if (!in.ok || index >= table_len) return false;
    out.word(table[index]);
    return true;
  };
  if (!(flags & 0x02)) {
    while (out.bytes->size() < even)
      if (!indexed()) return false;
  } else {
    while (out.bytes->size() < even) {
      const uint8_t tag = in.u8();
      if (!in.ok) return false;
      for (int bit = 7; bit >= 0 && out.bytes->size() < even; --bit) {
        if (tag >> bit & 1) {
          if (!indexed()) return false;
        } else {
          const uint16_t word = in.be16v();
          if (!in.ok) return false;
          out.word(word);
        }
      }
    }
  }
  if (length & 1) out.byte(in.u8());  // an odd length's last byte is stored as it is
  return in.ok && out.ok;
}

}  // namespace

bool is_compressed_resource(uint8_t attributes, const uint8_t* data, size_t len) {
  return (attributes & 0x01) && len >= 4 && memcmp(data, kSignature, 4) == 0;
}

Dcmp decompress_resource(const uint8_t* data, size_t len, std::vector<uint8_t>* out, int* dcmp_id) {
  *dcmp_id = -1;
  out->clear();
  if (len < kHeaderBytes) return Dcmp::kDamaged;
  const uint16_t header_length = be16(data + 4);
  const uint8_t version = data[6];
  const uint32_t length = be32(data + 8);
  if (version != 8 && version != 9) return Dcmp::kUnknown;
  *dcmp_id = static_cast<int16_t>(be16(data + (version == 8 ? 14 : 12)));
  if (header_length != kHeaderBytes && header_length != 0) return Dcmp::kDamaged;
  const bool known = version == 8 ? (*dcmp_id == 0 || *dcmp_id == 1) : *dcmp_id == 2;
  if (!known) return Dcmp::kUnknown;
  if (length > kMaxDecompressed) return Dcmp::kDamaged;
  // dcmp 0 makes whole words only: an odd length was padded by a byte, dropped at the end.
  const size_t capacity = length + (*dcmp_id == 0 ? length % 2 : 0);
  // The whole declared length at once: growing to it would hold two copies for a moment.
  out->reserve(capacity);
  Stream in{data + kHeaderBytes, len - kHeaderBytes};
  Output o{out, capacity};
  bool ok = false;
  if (*dcmp_id == 0)
    ok = decode0(in, o);
  else if (*dcmp_id == 1)
    ok = decode1(in, o);
  else
    ok = decode2(in, o, length, data[16], data[17]);
  if (!ok || !o.ok || out->size() != capacity) {
    out->clear();
    return Dcmp::kDamaged;
  }
  out->resize(length);
  return Dcmp::kDecoded;
}
