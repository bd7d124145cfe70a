/*
 * Checks the low-level byte and text helpers: big-endian reads that run past their data, the place
 * where a path's file name starts, and the conversion of Mac OS Roman to UTF-8. The first two walk
 * tables of cases, with the current case named in a failure. The last checks fixed strings, then
 * compares its result with the C library's iconv where that knows the charset.
 */
#include "common.h"

#include <gtest/gtest.h>
#include <iconv.h>

namespace {

struct ReadCase {
  const char* name;
  std::vector<uint8_t> bytes;
  size_t pos;
  uint16_t want16;
  uint32_t want32;
};

// A read doesn't fail on absent bytes: from offset 1 of 12 34 56, the 32-bit read finds 34 56 and
// takes FF FF for the rest.
const ReadCase kReadCases[] = {
    {"high byte first", {0x12, 0x34, 0x56, 0x78}, 0, 0x1234, 0x12345678},
    {"at an offset", {0, 0xAB, 0xCD, 0xEF, 0x01}, 1, 0xABCD, 0xABCDEF01},
    {"top bit set stays unsigned", {0xFF, 0xFE, 0x80, 0x00}, 0, 0xFFFE, 0xFFFE8000},
    {"one byte short", {0x12, 0x34, 0x56}, 1, 0x3456, 0x3456FFFF},
    {"last byte only", {0x12, 0x34}, 1, 0x34FF, 0x34FFFFFF},
    {"entirely past the end", {0x12}, 5, 0xFFFF, 0xFFFFFFFF},
    {"empty view", {}, 0, 0xFFFF, 0xFFFFFFFF},
};

TEST(BigEndianReads, MissingBytesReadAsFF) {
  for (const ReadCase& c : kReadCases) {
    SCOPED_TRACE(c.name);
    ByteView v{c.bytes.data(), c.bytes.size()};
    EXPECT_EQ(c.want16, read_be16(v, c.pos));
    EXPECT_EQ(c.want32, read_be32(v, c.pos));
  }
}

// The wanted number is the index just after the last slash or backslash. "dir/" gives 4, its whole
// length, so the name is empty; a colon separates nothing.
TEST(FileNamePart, LastSeparatorOfEitherKind) {
  const struct {
    const char* path;
    size_t want;
  } cases[] = {
      {"BEEPS.RSC", 0},      {"SOUNDS\\BEEPS.RSC", 7}, {"a/b\\c", 4}, {"a\\b/c", 4},
      {"/home/me/X.RSC", 9}, {"A:BEEP.RSC", 0},        {"dir/", 4},   {"", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(c.want, file_name_part(c.path));
  }
}

}  // namespace

namespace {

// Mac OS Roman as the C library's own converter reads it (glibc's MACINTOSH), every byte,
// but for the two its older table maps otherwise: 0xC6, which Apple's current table reads
// as U+2206 (glibc: U+0394), and the Apple logo 0xF0, U+F8FF (glibc: U+E01E).
TEST(MacRoman, AsTheSystemConverterReadsIt) {
  std::string all;
  for (int b = 1; b < 256; ++b) all += static_cast<char>(b);
  const std::string ours = mac_roman_to_utf8(all);
  EXPECT_EQ(std::string("S\xC3\xA5"
                        "d\xC3\xA4r \xE2\x82\xAC \xEF\xA3\xBF"),
            mac_roman_to_utf8(std::string("S\x8C"
                                          "d\x8Ar \xDB \xF0")));
  EXPECT_EQ(255u, utf8_length(ours.data(), ours.size()));
  // The limit counts characters, not bytes: two characters here take three bytes.
  EXPECT_EQ("S\xC3\xA5", utf8_prefix("S\xC3\xA5"
                                     "d",
                                     2));
  EXPECT_EQ("ab", utf8_prefix("ab", 5));
  iconv_t cd = iconv_open("UTF-8", "MACINTOSH");
  if (cd == reinterpret_cast<iconv_t>(-1)) GTEST_SKIP() << "no MACINTOSH converter here";
  // Four bytes is the longest UTF-8 sequence, so the output can't run out of room; the unused tail
  // is cut off after the conversion.
  std::string theirs(all.size() * 4, '\0');
  char* in = &all[0];
  size_t in_left = all.size();
  char* out = &theirs[0];
  size_t out_left = theirs.size();
  ASSERT_NE(static_cast<size_t>(-1), iconv(cd, &in, &in_left, &out, &out_left));
  iconv_close(cd);
  theirs.resize(theirs.size() - out_left);
  for (const auto& [older, current] :
       {std::pair<std::string, std::string>{"\xCE\x94", "\xE2\x88\x86"},
        {"\xEE\x80\x9E", "\xEF\xA3\xBF"}}) {
    const size_t at = theirs.find(older);
    ASSERT_NE(std::string::npos, at) << older;
    theirs.replace(at, older.size(), current);
  }
  EXPECT_EQ(theirs, ours);
}

}  // namespace
