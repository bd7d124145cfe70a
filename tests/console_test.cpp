#include "console.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <random>
#include <thread>
#include <vector>

#include "common.h"
#include "platform.h"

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

// The listing's own lines are written without a format; they must read as say() (and
// printf) writes those formats, on every byte a fork may hold: random names
// and types of every length up to 255 with any byte value (zero and control bytes included:
// as for %s, a zero byte ends the text), and random numbers, from a fixed seed.
TEST(PrintHelper, ListingLinesAgreeWithTheFormatter) {
  const uint32_t seed = 20261224;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  auto text = [&random](size_t len) {
    std::string t(len, '\0');
    // Half the texts have a zero byte only now and then, so that long names get printed too.
    const bool sparse_zeros = random() % 2 == 0;
    for (char& c : t) {
      c = static_cast<char>(random() % 256);
      if (sparse_zeros && c == '\0' && random() % 8 != 0) c = 'z';
    }
    return t;
  };
  // Numbers from every range that prints differently: small, 16- and 32-bit, far positions.
  auto number = [&random]() -> uint64_t {
    switch (random() % 4) {
      case 0:
        return random() % 300;
      case 1:
        return random() % 0x10000;
      case 2:
        return random();
      default:
        return uint64_t{random()} << 32 | random();
    }
  };
  char want[1024];
  for (int n = 0; n < 20000; ++n) {
    SCOPED_TRACE(n);
    const std::string name = text(random() % 256);
    const std::string type = text(n % 4 == 0 ? 4 : random() % 256);
    const int16_t count = static_cast<int16_t>(number());
    const uint64_t at = number();
    const uint64_t end = number();
    const uint16_t code = static_cast<uint16_t>(number());
    const unsigned rate = static_cast<uint16_t>(number());
    const unsigned long long at_ll = at, end_ll = end;

    snprintf(want, sizeof want, "\n  Resource type: %s;  Items: %d", type.c_str(), count);
    ASSERT_EQ(want,
              printed([&] { say("\n  Resource type: %s;  Items: %d", type.c_str(), count); }));
    ASSERT_EQ(want, printed([&] { say_type_line(type.c_str(), count); }));

    snprintf(want, sizeof want, "\n    %d. Name: %-30s  Data at offset %08llx", count, name.c_str(),
             at_ll);
    ASSERT_EQ(want, printed([&] {
                say("\n    %d. Name: %-30s  Data at offset %08llx", count, name.c_str(), at_ll);
              }));
    ASSERT_EQ(want, printed([&] { say_resource_line(count, name.c_str(), name.size(), at); }));

    const int16_t id = static_cast<int16_t>(number());
    snprintf(want, sizeof want, "\n    %d. Name: %-30s  ID %d  Data at offset %08llx", count,
             name.c_str(), id, at_ll);
    ASSERT_EQ(want, printed([&] {
                say("\n    %d. Name: %-30s  ID %d  Data at offset %08llx", count, name.c_str(), id,
                    at_ll);
              }));
    ASSERT_EQ(want, printed([&] { say_resource_line(count, name.c_str(), name.size(), at, &id); }));

    // The same name as UTF-8 from Mac OS Roman, its column counted in characters.
    const std::string utf8 = mac_roman_to_utf8(name.c_str(), strlen(name.c_str()));
    const int width = static_cast<int>(30 + utf8.size() - utf8_length(utf8.data(), utf8.size()));
    snprintf(want, sizeof want, "\n    %d. Name: %-*s  Data at offset %08llx", count, width,
             utf8.c_str(), at_ll);
    ASSERT_EQ(want, printed([&] {
                say_resource_line(count, utf8.c_str(), utf8.size(), at, nullptr, true);
              }));

    snprintf(want, sizeof want, "\n      Command: %04X", code);
    ASSERT_EQ(want, printed([&] { say("\n      Command: %04X", code); }));
    ASSERT_EQ(want, printed([&] { say_command_line(code); }));

    snprintf(want, sizeof want, "        %08llx - %08llx at %uhz", at_ll, end_ll, rate);
    ASSERT_EQ(want, printed([&] { say("        %08llx - %08llx at %uhz", at_ll, end_ll, rate); }));
    ASSERT_EQ(want, printed([&] { say_sound_location(at, end, rate); }));
  }
}

// The boundaries, each once: names about the column's width, the extreme numbers.
TEST(PrintHelper, ListingLinesAtTheirBoundaries) {
  const std::string names[] = {"",
                               "a",
                               std::string(29, 'n'),
                               std::string(30, 'n'),
                               std::string(31, 'n'),
                               std::string(255, 'n'),
                               std::string("Nul\0After", 9),
                               std::string("\0", 1)};
  const int16_t numbers[] = {0, 9, 10, 32767, -1, -32768};
  const unsigned long long offsets[] = {0, 0xFFFFFFFF, 0x100000000, 0xFFFFFFFFFFFFFFFF};
  char want[512];
  for (int16_t n : numbers) {
    for (const std::string& name : names) {
      for (unsigned long long at : offsets) {
        snprintf(want, sizeof want, "\n    %d. Name: %-30s  Data at offset %08llx", n, name.c_str(),
                 at);
        EXPECT_EQ(want, printed([&] { say_resource_line(n, name.c_str(), name.size(), at); }))
            << n << " " << name.size() << " " << at;
      }
    }
  }
  EXPECT_EQ("\n    11. Name: Nul                             Data at offset 00000100",
            printed([] { say_resource_line(11, "Nul\0After", 9, 0x100); }));
  EXPECT_EQ("\n  Resource type: sn;  Items: 1", printed([] { say_type_line("sn\0d", 1); }));
}

// A buffer that holds one format and then another is formatted by what it holds now, never
// by what was read from the same address before.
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

namespace {

// Messages as long as the pending output, and a byte either side: each arrives whole.
TEST(PrintHelper, MessagesAtThePendingBuffersSize) {
  for (size_t len : {size_t{65534}, size_t{65535}, size_t{65536}, size_t{65537}}) {
    SCOPED_TRACE(len);
    const std::string text = std::string(len - 1, 'm') + "!";
    EXPECT_EQ(text, printed([&] { say("%s", text.c_str()); }));
    EXPECT_EQ("<" + text, printed([&] { say("<%s", text.c_str()); }));
  }
}

// What reached the terminal, in order: (stream, bytes).
std::vector<std::pair<int, std::string>> g_terminal_seen;

int record_console(int stream, const void* buf, size_t len) {
  g_terminal_seen.push_back({stream, std::string(static_cast<const char*>(buf), len)});
  return 0;
}

// Both streams on one terminal: the status line waits a second, is drawn at most ten times a
// second, and is erased before a line of the listing and before a note.
TEST(Progress, OnASharedTerminal) {
  FileServices terminal = *g_files;
  terminal.console_is_terminal = [] { return true; };
  terminal.errors_on_terminal = [] { return true; };
  terminal.write_console = record_console;
  const FileServices* saved = g_files;
  g_files = &terminal;
  capture_output(nullptr);
  g_terminal_seen.clear();
  const std::string erase = "\r\033[K";
  auto drawn = [](size_t from) {
    size_t n = 0;
    for (size_t k = from; k < g_terminal_seen.size(); ++k)
      if (g_terminal_seen[k].first == 2 &&
          g_terminal_seen[k].second.find("files read") != std::string::npos)
        ++n;
    return n;
  };
  progress_start();
  progress_file("a.rsc");
  EXPECT_EQ(0u, drawn(0));  // not within the first second
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  progress_file("b.rsc");
  ASSERT_EQ(1u, drawn(0));
  EXPECT_NE(std::string::npos, g_terminal_seen.back().second.find("2 files read, 0 forks"));
  for (int k = 0; k < 50; ++k) progress_fork();  // within 100 ms: not drawn again
  EXPECT_EQ(1u, drawn(0));
  say("\nFile: b.rsc\n");
  ASSERT_GE(g_terminal_seen.size(), 3u);
  EXPECT_EQ(std::make_pair(2, erase), g_terminal_seen[g_terminal_seen.size() - 2]);
  EXPECT_EQ(1, g_terminal_seen.back().first);
  progress_fork();  // erased for the listing, but drawn 100 ms ago: not drawn again yet
  EXPECT_EQ(1u, drawn(0));
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  progress_sound(1000);
  EXPECT_EQ(2u, drawn(0));
  say("Meow   ");
  say_note("a note");
  ASSERT_GE(g_terminal_seen.size(), 3u);
  // The listing's line is ended before the note, and the end of the run adds no other.
  EXPECT_EQ(std::make_pair(2, erase), g_terminal_seen[g_terminal_seen.size() - 3]);
  EXPECT_EQ(std::make_pair(1, std::string("Meow   \n")),
            g_terminal_seen[g_terminal_seen.size() - 2]);
  EXPECT_EQ(std::make_pair(2, std::string("brisonel: a note\n")), g_terminal_seen.back());
  const size_t before_end = g_terminal_seen.size();
  // A long input's line is cut to the terminal (80 columns where it doesn't say).
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  progress_file(std::string(300, 'x') + ".rsc");
  ASSERT_EQ(3u, drawn(0));
  std::string last = g_terminal_seen.back().second;
  ASSERT_EQ(0u, last.find('\r'));
  ASSERT_EQ(last.size() - 3, last.rfind("\033[K"));
  EXPECT_EQ(79u, last.size() - 4);
  finish_output();
  for (size_t k = before_end; k < g_terminal_seen.size(); ++k)
    EXPECT_NE(1, g_terminal_seen[k].first);  // no stray line break on standard output
  // A terminal that can't erase a line gets none.
  setenv("TERM", "dumb", 1);
  g_terminal_seen.clear();
  progress_start();
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  progress_file("c.rsc");
  EXPECT_EQ(0u, drawn(0));
  unsetenv("TERM");
  g_files = saved;
  capture_output(nullptr);
}

}  // namespace
