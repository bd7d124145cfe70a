#include "console.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "common.h"

namespace {

// What `call` printed to the console.
std::string printed(const std::function<void()>& call) {
  std::string out;
  capture_output(&out);
  call();
  capture_output(nullptr);
  return out;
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

// The print helper formats the message conversions itself; it must agree with printf.
TEST(PrintHelper, AgreesWithPrintf) {
  const char* names[] = {"", "a", "Boing", "exactly twenty chars",
                         "a name longer than thirty characters"};
  const int16_t shorts[] = {0, 1, -1, 9, 10, 32767, -32768, 12345};
  const uint32_t words[] = {0, 1, 0xF, 0xABCDEF, 0x12345678, 0xFFFFFFFF};
  std::string out;
  for (const char* n : names) {
    for (const char* f : {"%s|", "%-12s|", "%-20s   |", "%-30s|", "%12s|", "%.3s|", "%0.6s|"}) {
      char want[128];
      snprintf(want, sizeof want, f, n);
      EXPECT_EQ(want, printed([&] { say(f, n); })) << f << " " << n;
    }
  }
  for (int16_t v : shorts) {
    for (const char* f : {"%d|", "%5d|", "%-5d|", "%05d|", "%02d|"}) {
      char want[64];
      snprintf(want, sizeof want, f, v);
      EXPECT_EQ(want, printed([&] { say(f, v); })) << f << " " << v;
    }
    const uint16_t u = static_cast<uint16_t>(v);
    char want[64];
    snprintf(want, sizeof want, "%u|%04X", u, u);
    EXPECT_EQ(want, printed([&] { say("%u|%04X", u, u); })) << v;
  }
  for (uint32_t w : words) {
    const unsigned long l = w;
    char want[96];
    snprintf(want, sizeof want, "%08x|%08lx|%x|%u|%%|%c", w, l, w, w, 'z');
    EXPECT_EQ(want, printed([&] { say("%08x|%08lx|%x|%u|%%|%c", w, l, w, w, 'z'); })) << w;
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

// The listing's own lines are written without a format; they must read as printf writes
// those formats.
TEST(PrintHelper, ListingLinesAgreeWithPrintf) {
  const std::string names[] = {"",
                               "a",
                               "Item 8",
                               std::string(29, 'n'),
                               std::string(30, 'n'),
                               std::string(31, 'n'),
                               std::string(33, 'n'),
                               std::string(255, 'n')};
  const int16_t numbers[] = {0, 1, 9, 10, 99, 100, 32767, -1, -32768};
  const unsigned long offsets[] = {0, 0x1F, 0x100, 0xFFFFFFFF, 0x100000000, 0xFFFFFFFFFFFFFFFF};
  char want[512];
  for (int16_t n : numbers) {
    snprintf(want, sizeof want, "\n  Resource type: %s;  Items: %d", "snd ", n);
    EXPECT_EQ(want, printed([&] { say_type_line("snd ", n); })) << n;
    for (const std::string& name : names) {
      for (unsigned long at : offsets) {
        snprintf(want, sizeof want, "\n    %d. Name: %-30s  Data at offset %08lx", n, name.c_str(),
                 at);
        EXPECT_EQ(want, printed([&] { say_resource_line(n, name.c_str(), name.size(), at); }))
            << n << " " << name.size() << " " << at;
      }
    }
  }
  for (uint16_t code : {0, 0xF, 0x8051, 0xFFFF}) {
    snprintf(want, sizeof want, "\n      Command: %04X", code);
    EXPECT_EQ(want, printed([&] { say_command_line(code); })) << code;
  }
  for (unsigned long at : offsets) {
    for (unsigned rate : {0u, 7u, 22254u, 65535u}) {
      snprintf(want, sizeof want, "        %08lx - %08lx at %uhz", at, at + 0x1234, rate);
      EXPECT_EQ(want, printed([&] { say_sound_location(at, at + 0x1234, rate); })) << at;
    }
  }
}

// The formatter remembers each format's parse; a buffer that holds one format and then
// another must be formatted by what it holds now.
TEST(PrintHelper, AReusedFormatBufferIsReadAfresh) {
  char format[8];
  std::string out;
  capture_output(&out);
  strcpy(format, "[%u]");
  say(format, 255u);
  strcpy(format, "<%x>");
  say(format, 255u);
  capture_output(nullptr);
  EXPECT_EQ("[255]<ff>", out);
}

}  // namespace
