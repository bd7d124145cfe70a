// Unicode text as the volume readers hand names on: UTF-16 decoded, composed to Normalization
// Form C (HFS Plus stores names decomposed, a user types and sees them composed), and encoded
// as UTF-8.
#ifndef BRISONEL_UNICODE_H
#define BRISONEL_UNICODE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Composes `text`, code points in canonical order (as HFS Plus stores them), to
// Normalization Form C, in place: each starter with the marks that follow it that the
// Unicode Character Database composes it with, and Hangul syllables from their jamo.
void compose_nfc(std::vector<uint32_t>* text);

// Appends code point `c` (at most U+10FFFF) to `out` as UTF-8.
void append_utf8(std::string* out, uint32_t c);

// The tables compose_nfc reads (unicode_tables.cpp, generated): sorted by code point, and by
// the pair.
struct UnicodeClass {
  uint32_t code;
  uint8_t combining_class;
};
struct UnicodeComposition {
  uint32_t first, second, composed;
};
extern const UnicodeClass kCombiningClasses[];
extern const size_t kCombiningClassCount;
extern const UnicodeComposition kCompositions[];
extern const size_t kCompositionCount;

#endif  // BRISONEL_UNICODE_H
