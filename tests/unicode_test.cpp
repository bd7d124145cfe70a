// Composition to Normalization Form C, as Python's unicodedata.normalize gives it for each
// case (the expectations were taken from it).
#include "unicode.h"

#include <gtest/gtest.h>

namespace {

TEST(ComposeNfc, Table) {
  const struct {
    const char* name;
    // Code points on both sides, one to an element. Where `in` equals `out`, compose_nfc must
    // leave the text as it stands.
    std::vector<uint32_t> in, out;
  } cases[] = {
      {"a letter and its accent", {'e', 0x301}, {0xE9}},
      {"a mark of the same class between: blocked", {'a', 0x305, 0x301}, {'a', 0x305, 0x301}},
      {"a mark of a lower class between", {'a', 0x323, 0x302}, {0x1EAD}},
      {"Hangul leading and vowel jamo", {0x1100, 0x1161}, {0xAC00}},
      {"Hangul with a trailing jamo", {0x1100, 0x1161, 0x11A8}, {0xAC01}},
      {"a composition excluded", {0x915, 0x93C}, {0x915, 0x93C}},
      {"A and ring: the letter, not the Angstrom sign", {'A', 0x30A}, {0xC5}},
      {"past the BMP, excluded", {0x1D157, 0x1D165}, {0x1D157, 0x1D165}},
      {"two accents: the second has no composite", {'a', 0x308, 0x301}, {0xE4, 0x301}},
      {"no composite at all", {'x', 0x301}, {'x', 0x301}},
      {"a mark first", {0x301, 'e'}, {0x301, 'e'}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // compose_nfc works in place through the pointer, so it gets a copy and the table stays const.
    std::vector<uint32_t> text = c.in;
    compose_nfc(&text);
    EXPECT_EQ(c.out, text);
  }
}

TEST(AppendUtf8, EveryLength) {
  std::string out;
  // One code point of each UTF-8 length, 1 to 4 bytes. append_utf8 adds to what `out` holds, so
  // the four come out as one string of ten bytes.
  for (uint32_t c : {0x41u, 0xE9u, 0x20ACu, 0x1F3B5u}) append_utf8(&out, c);
  EXPECT_EQ("A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xB5", out);
}

}  // namespace
