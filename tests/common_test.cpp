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

TEST(PrintHelper, EndsTheLastLineAndReportsFailures) {
  std::string out;
  capture_output(&out);
  say("%-6s|%d|%u|%04X|%08x", "ab", static_cast<int16_t>(32768u), static_cast<uint16_t>(65535),
      0xBEEFu, 0x12345u);
  EXPECT_EQ(kExitOk, finish_output());
  EXPECT_EQ("ab    |-32768|65535|BEEF|00012345\n", out);

  out.clear();
  capture_output(&out);
  say_failure("Error writing output file.");
  say("\n");
  EXPECT_EQ(kExitFailure, finish_output());
  EXPECT_EQ("Error writing output file.\n", out);
  capture_output(nullptr);
}

}  // namespace

namespace {

// The print helper formats the message conversions itself; it must agree with printf.
TEST(PrintHelper, AgreesWithPrintf) {
  const char* names[] = {"", "a", "Boing", "exactly twenty chars",
                         "a name longer than thirty characters"};
  const int16_t shorts[] = {0, 1, -1, 9, 10, 32767, -32768, 12345};
  const uint32_t words[] = {0, 1, 0xF, 0xABCDEF, 0x12345678, 0xFFFFFFFF};
  std::string out;
  for (const char* n : names) {
    for (const char* f : {"%s|", "%-12s|", "%-20s   |", "%-30s|", "%12s|", "%.3s|", "%0.6s|"}) {
      out.clear();
      capture_output(&out);
      say(f, n);
      capture_output(nullptr);
      char want[128];
      snprintf(want, sizeof want, f, n);
      EXPECT_EQ(want, out) << f << " " << n;
    }
  }
  for (int16_t v : shorts) {
    for (const char* f : {"%d|", "%5d|", "%-5d|", "%05d|", "%02d|"}) {
      out.clear();
      capture_output(&out);
      say(f, v);
      capture_output(nullptr);
      char want[64];
      snprintf(want, sizeof want, f, v);
      EXPECT_EQ(want, out) << f << " " << v;
    }
    out.clear();
    capture_output(&out);
    say("%u|%04X", static_cast<uint16_t>(v), static_cast<uint16_t>(v));
    capture_output(nullptr);
    char want[64];
    snprintf(want, sizeof want, "%u|%04X", static_cast<uint16_t>(v), static_cast<uint16_t>(v));
    EXPECT_EQ(want, out) << v;
  }
  for (uint32_t w : words) {
    out.clear();
    capture_output(&out);
    say("%08x|%08lx|%x|%u|%%|%c", w, static_cast<unsigned long>(w), w, w, 'z');
    capture_output(nullptr);
    char want[96];
    snprintf(want, sizeof want, "%08x|%08lx|%x|%u|%%|%c", w, static_cast<unsigned long>(w), w, w,
             'z');
    EXPECT_EQ(want, out) << w;
  }
  // Longer than the pending output buffer, padded, and the last byte of the run.
  const std::string huge(100000, 'h');
  out.clear();
  capture_output(&out);
  say("[%-100010s]%s", huge.c_str(), huge.c_str());
  EXPECT_EQ(kExitOk, finish_output());
  capture_output(nullptr);
  EXPECT_EQ("[" + huge + std::string(10, ' ') + "]" + huge + "\n", out);

  const std::string long_text(2000, 'q');
  out.clear();
  capture_output(&out);
  say("%c%s", '<', long_text.c_str());
  capture_output(nullptr);
  EXPECT_EQ("<" + long_text, out);
}

}  // namespace
