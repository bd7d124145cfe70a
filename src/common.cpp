#include "common.h"

Options g_options;

size_t file_name_part(const std::string& path) {
  size_t cut = path.find_last_of("/\\");
  return cut == std::string::npos ? 0 : cut + 1;
}

namespace {

// The characters of Mac OS Roman bytes 0x80-0xFF, as Apple maps them to Unicode (the
// ROMAN.TXT mapping Apple publishes through the Unicode Consortium, in its current form:
// 0xDB is the euro sign and 0xF0 the Apple logo, U+F8FF, in the private use area).
// clang-format off
const uint16_t kMacRoman[128] = {
    0x00C4, 0x00C5, 0x00C7, 0x00C9, 0x00D1, 0x00D6, 0x00DC, 0x00E1,  // 80
    0x00E0, 0x00E2, 0x00E4, 0x00E3, 0x00E5, 0x00E7, 0x00E9, 0x00E8,  // 88
    0x00EA, 0x00EB, 0x00ED, 0x00EC, 0x00EE, 0x00EF, 0x00F1, 0x00F3,  // 90
    0x00F2, 0x00F4, 0x00F6, 0x00F5, 0x00FA, 0x00F9, 0x00FB, 0x00FC,  // 98
    0x2020, 0x00B0, 0x00A2, 0x00A3, 0x00A7, 0x2022, 0x00B6, 0x00DF,  // A0
    0x00AE, 0x00A9, 0x2122, 0x00B4, 0x00A8, 0x2260, 0x00C6, 0x00D8,  // A8
    0x221E, 0x00B1, 0x2264, 0x2265, 0x00A5, 0x00B5, 0x2202, 0x2211,  // B0
    0x220F, 0x03C0, 0x222B, 0x00AA, 0x00BA, 0x03A9, 0x00E6, 0x00F8,  // B8
    0x00BF, 0x00A1, 0x00AC, 0x221A, 0x0192, 0x2248, 0x2206, 0x00AB,  // C0
    0x00BB, 0x2026, 0x00A0, 0x00C0, 0x00C3, 0x00D5, 0x0152, 0x0153,  // C8
    0x2013, 0x2014, 0x201C, 0x201D, 0x2018, 0x2019, 0x00F7, 0x25CA,  // D0
    0x00FF, 0x0178, 0x2044, 0x20AC, 0x2039, 0x203A, 0xFB01, 0xFB02,  // D8
    0x2021, 0x00B7, 0x201A, 0x201E, 0x2030, 0x00C2, 0x00CA, 0x00C1,  // E0
    0x00CB, 0x00C8, 0x00CD, 0x00CE, 0x00CF, 0x00CC, 0x00D3, 0x00D4,  // E8
    0xF8FF, 0x00D2, 0x00DA, 0x00DB, 0x00D9, 0x0131, 0x02C6, 0x02DC,  // F0
    0x00AF, 0x02D8, 0x02D9, 0x02DA, 0x00B8, 0x02DD, 0x02DB, 0x02C7,  // F8
};
// clang-format on

}  // namespace

std::string mac_roman_to_utf8(const char* text, size_t len) {
  // Most names are plain ASCII, which is the same in UTF-8.
  size_t ascii = 0;
  while (ascii < len && static_cast<uint8_t>(text[ascii]) < 0x80) ++ascii;
  std::string out(text, ascii);
  if (ascii == len) return out;
  out.reserve(len + len / 2);
  for (size_t k = ascii; k < len; ++k) {
    const uint8_t b = static_cast<uint8_t>(text[k]);
    if (b < 0x80) {
      out += static_cast<char>(b);
      continue;
    }
    const uint16_t c = kMacRoman[b - 0x80];
    if (c < 0x800) {
      out += static_cast<char>(0xC0 | c >> 6);
    } else {
      out += static_cast<char>(0xE0 | c >> 12);
      out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    }
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

size_t utf8_length(const char* text, size_t len) {
  size_t count = 0;
  for (size_t k = 0; k < len; ++k)
    if ((static_cast<uint8_t>(text[k]) & 0xC0) != 0x80) ++count;
  return count;
}

size_t utf8_char_end(const std::string& text, size_t at) {
  const uint8_t c = static_cast<uint8_t>(text[at]);
  const size_t more = c >= 0xF8 ? 0 : c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
  for (size_t k = 1; k <= more; ++k)
    if (at + k >= text.size() || (static_cast<uint8_t>(text[at + k]) & 0xC0) != 0x80) return at + 1;
  return at + more + 1;
}

std::string utf8_prefix(const std::string& text, size_t count) {
  size_t end = 0;
  for (size_t seen = 0; seen < count && end < text.size(); ++seen) end = utf8_char_end(text, end);
  return text.substr(0, end);
}
