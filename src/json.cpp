#include "json.h"

#include <charconv>
#include <cstdio>
#include <cstring>

namespace {

void key(std::string& text, const char* name) {
  if (text.size() > 1) text += ',';
  text += '"';
  text.append(name);
  text.append("\":", 2);
}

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

void append_json_string(std::string& out, const char* data, size_t size) {
  out += '"';
  const unsigned char* p = reinterpret_cast<const unsigned char*>(data);
  for (size_t k = 0; k < size;) {
    // A run of plain printable ASCII goes in at once.
    size_t plain = k;
    while (plain < size && p[plain] >= 0x20 && p[plain] < 0x7F && p[plain] != '"' &&
           p[plain] != '\\')
      ++plain;
    if (plain > k) {
      out.append(data + k, plain - k);
      k = plain;
      continue;
    }
    const unsigned char c = p[k];
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      ++k;
    } else if (c < 0x20 || c == 0x7F) {
      char escaped[8];
      snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
      ++k;
    } else if (const size_t n = utf8_sequence(p + k, size - k)) {
      if (c == 0xC2 && p[k + 1] <= 0x9F) {
        // A C1 control character: escaped, so that a terminal showing the line obeys none.
        char escaped[8];
        snprintf(escaped, sizeof escaped, "\\u%04x", p[k + 1]);
        out += escaped;
      } else {
        out.append(data + k, n);
      }
      k += n;
    } else {
      out += "\xEF\xBF\xBD";  // U+FFFD for a byte that is not UTF-8
      ++k;
    }
  }
  out += '"';
}

std::string json_string(const std::string& text) {
  std::string out;
  append_json_string(out, text.data(), text.size());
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

JsonLine& JsonLine::add_path(const char* name, const std::string& path) {
  add(name, path);
  if (!is_utf8(path)) {
    key(text, (std::string(name) + "_hex").c_str());
    text += '"' + hex_bytes(path) + '"';
  }
  return *this;
}

std::string hex_bytes(const std::string& text) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : text) {
    out += kDigits[c >> 4];
    out += kDigits[c & 0xF];
  }
  return out;
}

JsonLine& JsonLine::add(const char* name, const std::string& value) {
  key(text, name);
  append_json_string(text, value.data(), value.size());
  return *this;
}

JsonLine& JsonLine::add(const char* name, const char* value) {
  key(text, name);
  append_json_string(text, value, strlen(value));
  return *this;
}

JsonLine& JsonLine::add(const char* name, int64_t value) {
  key(text, name);
  char digits[24];
  text.append(digits, static_cast<size_t>(std::to_chars(digits, digits + sizeof digits, value).ptr -
                                          digits));
  return *this;
}

JsonLine& JsonLine::add(const char* name, uint64_t value) {
  key(text, name);
  char digits[24];
  text.append(digits, static_cast<size_t>(std::to_chars(digits, digits + sizeof digits, value).ptr -
                                          digits));
  return *this;
}

JsonLine& JsonLine::add_raw(const char* name, const std::string& number) {
  key(text, name);
  text += number;
  return *this;
}
