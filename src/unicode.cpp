#include "unicode.h"

#include <algorithm>

namespace {

// The Hangul syllables' formula (The Unicode Standard, section 3.12).
constexpr uint32_t kSBase = 0xAC00, kLBase = 0x1100, kVBase = 0x1161, kTBase = 0x11A7;
constexpr uint32_t kLCount = 19, kVCount = 21, kTCount = 28, kNCount = kVCount * kTCount;

uint8_t combining_class(uint32_t c) {
  if (c < 0x300) return 0;
  const UnicodeClass* end = kCombiningClasses + kCombiningClassCount;
  const UnicodeClass* it = std::lower_bound(
      kCombiningClasses, end, c, [](const UnicodeClass& e, uint32_t v) { return e.code < v; });
  return it != end && it->code == c ? it->combining_class : 0;
}

// The character `first` and `second` compose to, or 0.
uint32_t composed(uint32_t first, uint32_t second) {
  if (first >= kLBase && first < kLBase + kLCount && second >= kVBase && second < kVBase + kVCount)
    return kSBase + ((first - kLBase) * kVCount + (second - kVBase)) * kTCount;
  if (first >= kSBase && first < kSBase + kLCount * kNCount && (first - kSBase) % kTCount == 0 &&
      second > kTBase && second < kTBase + kTCount)
    return first + (second - kTBase);
  const UnicodeComposition* end = kCompositions + kCompositionCount;
  const UnicodeComposition* it =
      std::lower_bound(kCompositions, end, std::make_pair(first, second),
                       [](const UnicodeComposition& e, const std::pair<uint32_t, uint32_t>& v) {
                         return e.first != v.first ? e.first < v.first : e.second < v.second;
                       });
  return it != end && it->first == first && it->second == second ? it->composed : 0;
}

}  // namespace

void compose_nfc(std::vector<uint32_t>* text) {
  std::vector<uint32_t>& t = *text;
  size_t out = 0;
  size_t starter = SIZE_MAX;  // where in the output the last starter is
  uint8_t last_class = 0;     // of the last character output after it
  for (size_t k = 0; k < t.size(); ++k) {
    const uint32_t c = t[k];
    const uint8_t cc = combining_class(c);
    // A mark composes with the starter unless a character between them has a class of 0
    // or of at least its own; a starter only when right after it.
    const bool adjacent = starter != SIZE_MAX && out == starter + 1;
    if (starter != SIZE_MAX && (adjacent || (last_class != 0 && last_class < cc))) {
      if (const uint32_t both = composed(t[starter], c)) {
        t[starter] = both;
        continue;
      }
    }
    if (cc == 0) starter = out;
    last_class = cc;
    t[out++] = c;
  }
  t.resize(out);
}

void append_utf8(std::string* out, uint32_t c) {
  if (c < 0x80) {
    *out += static_cast<char>(c);
  } else if (c < 0x800) {
    *out += static_cast<char>(0xC0 | c >> 6);
    *out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    *out += static_cast<char>(0xE0 | c >> 12);
    *out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    *out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    *out += static_cast<char>(0xF0 | c >> 18);
    *out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
    *out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    *out += static_cast<char>(0x80 | (c & 0x3F));
  }
}
