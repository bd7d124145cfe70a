#include "json.h"

#include <cstdio>
#include <cstring>

namespace {

const char kHexDigits[] = "0123456789abcdef";

// The bytes a JSON string holds as they are: printable ASCII but the quote and the backslash.
struct PlainBytes {
  bool bytes[256];
};
constexpr PlainBytes plain_bytes() {
  PlainBytes t{};
  for (int c = 0x20; c < 0x7F; ++c) t.bytes[c] = c != '"' && c != '\\';
  return t;
}
constexpr PlainBytes kPlain = plain_bytes();

// The length of the valid UTF-8 sequence at `p` (of `left` bytes), or 0 if there is none:
// the shortest form only, no surrogates, nothing past U+10FFFF.
size_t utf8_sequence(const unsigned char* p, size_t left) {
  const unsigned char c = p[0];
  size_t n = c < 0x80             ? 1
             : (c & 0xE0) == 0xC0 ? 2
             : (c & 0xF0) == 0xE0 ? 3
             : (c & 0xF8) == 0xF0 ? 4
                                  : 0;
  if (n == 0 || n > left) return 0;
  for (size_t k = 1; k < n; ++k)
    if ((p[k] & 0xC0) != 0x80) return 0;
  if (n == 2 && c < 0xC2) return 0;
  if (n == 3) {
    const unsigned v = (c & 0x0F) << 12 | (p[1] & 0x3F) << 6 | (p[2] & 0x3F);
    if (v < 0x800 || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  }
  if (n == 4) {
    const unsigned v = (c & 0x07) << 18 | (p[1] & 0x3F) << 12 | (p[2] & 0x3F) << 6 | (p[3] & 0x3F);
    if (v < 0x10000 || v > 0x10FFFF) return 0;
  }
  return n;
}

}  // namespace

char* put_json_string(char* out, const char* data, size_t size) {
  auto put_escaped = [](char* at, unsigned c) {
    memcpy(at, "\\u00", 4);
    at[4] = kHexDigits[c >> 4];
    at[5] = kHexDigits[c & 0xF];
    return at + 6;
  };
  *out++ = '"';
  const unsigned char* p = reinterpret_cast<const unsigned char*>(data);
  for (size_t k = 0; k < size;) {
    // A run of plain printable ASCII goes in at once, told eight bytes at a time where it
    // is long: none of them has its top bit set, is below 0x20, or is a quote, a backslash
    // or DEL (a byte of zero in the word xor'ed with it).
    size_t plain = k;
    constexpr uint64_t kOnes = 0x0101010101010101ull, kTops = 0x8080808080808080ull;
    auto has_zero = [](uint64_t v) { return (v - kOnes) & ~v & kTops; };
    for (uint64_t v; plain + 8 <= size; plain += 8) {
      memcpy(&v, p + plain, 8);
      if ((v & kTops) | ((v - 0x20 * kOnes) & ~v & kTops) | has_zero(v ^ ('"' * kOnes)) |
          has_zero(v ^ ('\\' * kOnes)) | has_zero(v ^ (0x7F * kOnes)))
        break;
    }
    while (plain < size && kPlain.bytes[p[plain]]) ++plain;
    if (plain > k) {
      out = copy_small(out, data + k, plain - k);
      k = plain;
      continue;
    }
    const unsigned char c = p[k];
    if (c == '"' || c == '\\') {
      *out++ = '\\';
      *out++ = static_cast<char>(c);
      ++k;
    } else if (c < 0x20 || c == 0x7F) {
      out = put_escaped(out, c);
      ++k;
    } else if (const size_t n = utf8_sequence(p + k, size - k)) {
      if (c == 0xC2 && p[k + 1] <= 0x9F) {
        // A C1 control character: escaped, so that a terminal showing the line obeys none.
        out = put_escaped(out, p[k + 1]);
      } else {
        out = copy_small(out, data + k, n);
      }
      k += n;
    } else {
      memcpy(out, "\xEF\xBF\xBD", 3);  // U+FFFD for a byte that is not UTF-8
      out += 3;
      ++k;
    }
  }
  *out++ = '"';
  return out;
}

std::string json_string(const std::string& text) {
  std::string out(json_string_room(text.size()), '\0');
  out.resize(static_cast<size_t>(put_json_string(&out[0], text.data(), text.size()) - &out[0]));
  return out;
}

bool is_utf8(const std::string& text) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
  for (size_t k = 0; k < text.size();) {
    const size_t n = utf8_sequence(p + k, text.size() - k);
    if (n == 0) return false;
    k += n;
  }
  return true;
}

namespace {

char* put_hex(char* out, const char* data, size_t size) {
  for (size_t k = 0; k < size; ++k) {
    const unsigned char c = static_cast<unsigned char>(data[k]);
    *out++ = kHexDigits[c >> 4];
    *out++ = kHexDigits[c & 0xF];
  }
  return out;
}

}  // namespace

std::string hex_bytes(const std::string& text) {
  std::string out(2 * text.size(), '\0');
  put_hex(&out[0], text.data(), text.size());
  return out;
}

namespace {

// An object's first room: enough for a sound's, the largest there is.
constexpr size_t kFirstRoom = 640;

// The rooms of the objects last finished, kept for the next: objects are built one or two at
// a time (a command's, and the next one built to take its place), so that they take no memory
// of their own.
constexpr size_t kSpareRooms = 4;
std::unique_ptr<char[]> g_spare_rooms[kSpareRooms];
size_t g_spares = 0;

}  // namespace

JsonLine::JsonLine()
    : buffer(g_spares ? std::move(g_spare_rooms[--g_spares])
                      : std::unique_ptr<char[]>(new char[kFirstRoom])),
      capacity(kFirstRoom) {
  buffer[used++] = '{';
}

JsonLine::~JsonLine() {
  if (buffer && capacity == kFirstRoom && g_spares < kSpareRooms)
    g_spare_rooms[g_spares++] = std::move(buffer);
}

void JsonLine::grow(size_t n) {
  const size_t bigger = std::max(capacity * 2, used + n);
  std::unique_ptr<char[]> moved(new char[bigger]);
  memcpy(moved.get(), buffer.get(), used);
  buffer.swap(moved);
  capacity = bigger;
}

JsonLine& JsonLine::put_string(char* at, const char* value, size_t size) {
  used = static_cast<size_t>(put_json_string(at, value, size) - buffer.get());
  return *this;
}

JsonLine& JsonLine::add_hex(const char* key, const char* data, size_t size) {
  char* at = put_key(key, strlen(key), 2 * size + 2);
  *at++ = '"';
  at = put_hex(at, data, size);
  *at++ = '"';
  used = static_cast<size_t>(at - buffer.get());
  return *this;
}

JsonLine& JsonLine::put_signed(char* at, int64_t value) {
  if (value < 0) {
    *at++ = '-';
    // The magnitude in unsigned arithmetic, which holds that of the smallest value too.
    used = static_cast<size_t>(put_decimal(at, 0 - static_cast<uint64_t>(value)) - buffer.get());
  } else {
    used = static_cast<size_t>(put_decimal(at, static_cast<uint64_t>(value)) - buffer.get());
  }
  return *this;
}

JsonLine& JsonLine::put_unsigned(char* at, uint64_t value) {
  used = static_cast<size_t>(put_decimal(at, value) - buffer.get());
  return *this;
}

JsonLine& JsonLine::put_raw(char* at, const char* number, size_t size) {
  used = static_cast<size_t>(copy_small(at, number, size) - buffer.get());
  return *this;
}

JsonLine& JsonLine::add_path(const char* key, const std::string& path, bool path_is_utf8) {
  add(key, path);
  if (!path_is_utf8) {
    const std::string hex_key = std::string(key) + "_hex";
    add_hex(hex_key.c_str(), path.data(), path.size());
  }
  return *this;
}
