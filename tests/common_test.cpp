#include "common.h"

#include <gtest/gtest.h>

namespace {

struct ReadCase {
  const char* name;
  std::vector<uint8_t> bytes;
  size_t pos;
  uint16_t want16;
  uint32_t want32;
};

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
