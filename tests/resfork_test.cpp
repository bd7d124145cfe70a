#include "resfork.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "common.h"
#include "console.h"
#include "fake_platform.h"
#include "fork_builder.h"
#include "inputs.h"
#include "run_tool.h"

namespace {

// Walks `fork` saved as TEST.RSC in the current directory and gives what it printed.
std::string walk(const Bytes& fork, const std::string& name = "TEST.RSC") {
  EXPECT_TRUE(write_file(name, fork));
  std::string out;
  capture_output(&out);
  ForkReader reader;
  process_resource_fork(reader, {name, name, name});
  capture_output(nullptr);
  return out;
}

struct WalkTest : ::testing::Test {
  ScopedTempDir dir;
  ScopedFlags flags;
  void SetUp() override {
    g_options.verbose = 1;
    g_options.no_output = 1;
  }
};

size_t map_of(const Bytes& fork) { return read_be32(ByteView{fork.data(), fork.size()}, 4); }

ForkDesc beep_and_text() {
  ForkDesc d;
  d.resources.push_back({"snd ", 128, true, "Beep", simple_snd(tone(100, 10))});
  d.resources.push_back({"STR ", 129, false, "", {3, 'a', 'b', 'c'}});
  return d;
}

TEST_F(WalkTest, ListsEveryTypeAndResource) {
  EXPECT_EQ(
      "\nFile: TEST.RSC       "
      "\n  Resource type: snd ;  Items: 1"
      "\n    1. Name: Beep                            Data at offset 00000100"
      "\n      Command: 8051        0000012e - 00000192 at 22254hz"
      "\n  Resource type: STR ;  Items: 1"
      "\n    1. Name:                                 Data at offset 00000192",
      walk(build_fork(beep_and_text())));
  g_options.verbose = 0;
  EXPECT_EQ("\nFile: TEST.RSC       Beep                   ", walk(build_fork(beep_and_text())));
}

TEST_F(WalkTest, MapMayPrecedeTheData) {
  ForkDesc d = beep_and_text();
  d.map_first = true;
  g_options.verbose = 0;
  EXPECT_EQ("\nFile: TEST.RSC       Beep                   ", walk(build_fork(d)));
}

// Header fields: data offset, map offset, data length, map length. The valid fork below
// has its data area at 0x100 (0x9a bytes) and its map at 0x19a (0x4b bytes), 0x1e5 in all.
TEST_F(WalkTest, HeaderMustDescribeTheFile) {
  const Bytes valid = build_fork(beep_and_text());
  ASSERT_EQ(0x1e5u, valid.size());
  const struct {
    const char* name;
    uint32_t data, map, data_len, map_len;
    bool passes;
  } cases[] = {
      {"as built", 0x100, 0x19a, 0x9a, 0x4b, true},
      {"data offset past the end", 0x1e6, 0x19a, 0x9a, 0x4b, false},
      {"map offset past the end", 0x100, 0x1e6, 0x9a, 0x4b, false},
      {"data runs past the end", 0x100, 0x19a, 0xe6, 0x4b, false},
      {"map runs past the end", 0x100, 0x19a, 0x9a, 0x4c, false},
      {"data runs into the map", 0x100, 0x19a, 0x9b, 0x4b, false},
      {"map runs into the data", 0x19a, 0x100, 0x4b, 0x9b, false},
      {"empty data area", 0x100, 0x19a, 0, 0x4b, false},
      {"empty map", 0x100, 0x19a, 0x9a, 0, false},
      {"data end wraps past 2^32", 0x100, 0x19a, 0xFFFFFF10, 0x4b, false},
      {"map end wraps past 2^32", 0x100, 0x19a, 0x9a, 0xFFFFFFF0, false},
      {"equal offsets overlap but pass", 0x19a, 0x19a, 0x4b, 0x4b, true},
  };
  g_options.verbose = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes fork = valid;
    put_be32(fork, 0, c.data);
    put_be32(fork, 4, c.map);
    put_be32(fork, 8, c.data_len);
    put_be32(fork, 12, c.map_len);
    std::string out = walk(fork);
    if (c.passes)
      EXPECT_EQ(0u, out.find("\nFile: TEST.RSC       "));
    else
      EXPECT_EQ("", out);
  }
  EXPECT_EQ("", walk(Bytes(10, 0)));
  EXPECT_EQ("", walk(Bytes()));
}

TEST_F(WalkTest, NamesAreReadWholeAndEndAtANulByte) {
  ForkDesc d;
  const std::string long_name(255, 'n');
  const std::string high(200, '\xA5');
  d.resources.push_back({"snd ", 1, true, long_name, simple_snd({1})});
  d.resources.push_back({"snd ", 2, true, high, simple_snd({1})});
  d.resources.push_back({"snd ", 3, true, std::string("ab\0cd", 5), simple_snd({1})});
  g_options.verbose = 0;
  EXPECT_EQ(
      "\nFile: TEST.RSC       " + long_name + "   " + high + "   " + "ab                     ",
      walk(build_fork(d)));
}

TEST_F(WalkTest, OnlyTheExactSndTypeIsConverted) {
  ForkDesc d;
  for (const char* type : {"SND ", "snd", "sndx"})
    d.resources.push_back({type, 1, true, "X", simple_snd({1})});
  Bytes fork = build_fork(d);
  put_be32(fork, map_of(fork) + 28 + 2 + 8, 0x736e6400);  // second type: "snd\0"
  g_options.verbose = 0;
  EXPECT_EQ("\nFile: TEST.RSC       ", walk(fork));
  g_options.verbose = 1;
  std::string out = walk(fork);
  EXPECT_NE(std::string::npos, out.find("Resource type: SND ;  Items: 1"));
  EXPECT_NE(std::string::npos, out.find("Resource type: snd;  Items: 1"));
  EXPECT_EQ(std::string::npos, out.find("Command"));
}

TEST_F(WalkTest, WrappedCountsAndFieldsPastTheEnd) {
  Bytes fork = build_fork(beep_and_text());
  Bytes no_types = fork;
  put_be16(no_types, map_of(fork) + 28, 0xFFFF);  // 0xFFFF types minus one: none
  EXPECT_EQ("\nFile: TEST.RSC       ", walk(no_types));

  // A type list beyond the end of the map: not a fork's map, passed over.
  Bytes far = fork;
  put_be16(far, map_of(fork) + 24, 0xF000);
  put_be16(far, map_of(fork) + 28, 0);
  EXPECT_EQ("", walk(far));
}

// A legal map of 8,193 types: the type list's running offset wraps at 16 bits, so the last
// type read is the first again, and its sound is converted twice.
TEST(TypeList, MoreThan8191TypesWrapToTheFirst) {
  const Bytes snd = simple_snd(tone(50, 5), 1, 22050u << 16);
  constexpr uint16_t kTypes = 8193;
  constexpr size_t kRefAt = 2 + 8 * 100;  // the sound's reference list, over entry 100
  Bytes fork(256, 0);
  put_be32(fork, fork.size(), static_cast<uint32_t>(snd.size()));
  fork.insert(fork.end(), snd.begin(), snd.end());
  const uint32_t map = static_cast<uint32_t>(fork.size());
  const uint32_t map_length = 28 + 2 + 8 * uint32_t{kTypes};
  fork.resize(map + map_length, 0);
  put_be32(fork, 0, 256);
  put_be32(fork, 4, map);
  put_be32(fork, 8, map - 256);
  put_be32(fork, 12, map_length);
  put_be16(fork, map + 24, 28);  // the type list
  put_be16(fork, map + 26, 28);  // no names
  const size_t types = map + 28;
  put_be16(fork, types, kTypes - 1);
  for (size_t j = 1; j < kTypes; ++j) {  // types without resources
    memcpy(&fork[types + 2 + 8 * j], "dumy", 4);
    put_be16(fork, types + 2 + 8 * j + 4, 0xFFFF);
  }
  memcpy(&fork[types + 2], "snd ", 4);
  put_be16(fork, types + 2 + 4, 0);
  put_be16(fork, types + 2 + 6, kRefAt);
  // ID 128, no name, data at 0, no handle: entry 100 then reads as a type of one resource.
  put_be16(fork, types + kRefAt, 128);
  put_be16(fork, types + kRefAt + 2, 0xFFFF);
  put_be32(fork, types + kRefAt + 4, 0);
  put_be32(fork, types + kRefAt + 8, 0);
  ToolResult r;
  const auto files = converted_files("MANY.RSC", fork, {}, &r);
  EXPECT_TRUE(same_files({{"snd_128.WAV", wav_file(tone(50, 5), 22050)},
                          {"snd_128.1.WAV", wav_file(tone(50, 5), 22050)}},
                         files))
      << r.out;
  EXPECT_EQ(0, r.status);
}

// A map must hold what it claims: its type list, each reference list, and all of them
// together within its length. Anything else is no resource fork, passed over at once.
TEST_F(WalkTest, MapsThatClaimMoreThanTheyHold) {
  ForkDesc d = beep_and_text();
  d.resources[0].name = std::string(60, 'b');  // a long name list: room in the map
  const Bytes fork = build_fork(d);
  const size_t map = map_of(fork);
  const uint32_t map_length = read_be32(ByteView{fork.data(), fork.size()}, 12);
  const size_t first_type = map + 28 + 2;  // the type list follows the map header here
  const struct {
    const char* name;
    size_t at;
    uint16_t value;
  } cases[] = {
      {"more types than the map holds", map + 28, 0x1000},
      {"a reference list past the map", first_type + 6, static_cast<uint16_t>(map_length)},
      {"a type claiming 65,535 references", first_type + 4, 0xFFFE},
      {"a map too short for its header", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes bad = fork;
    if (c.at == 0) {
      put_be32(bad, 12, 29);  // the map's length
      put_be32(bad, map + 12, 29);
    } else {
      put_be16(bad, c.at, c.value);
    }
    EXPECT_EQ("", walk(bad));
  }
  // No types at all, but the (empty) type list's count lies past the map: no fork either.
  Bytes far_empty = fork;
  put_be16(far_empty, map + 24, static_cast<uint16_t>(map_length));
  put_be16(far_empty, map + 28, 0xFFFF);
  EXPECT_EQ("", walk(far_empty));
  // Two types sharing one list, each inside the map, but together longer than it.
  Bytes shared = fork;
  const uint16_t fits = static_cast<uint16_t>((map_length - (28 + 2 + 16)) / 12);
  for (size_t t = 0; t < 2; ++t) {
    put_be16(shared, first_type + 8 * t + 4, static_cast<uint16_t>(fits - 1));
    put_be16(shared, first_type + 8 * t + 6, 2 + 16);
  }
  ASSERT_GT(2 + 16 + 2 * 12 * size_t{fits}, map_length);
  EXPECT_EQ("", walk(shared));
  // Only one of them so long: inside the map, read.
  put_be16(shared, first_type + 8 + 4, 0);
  EXPECT_NE("", walk(shared));
  EXPECT_NE("", walk(fork));

  // A map of 128 KiB that claims 65,535 types, whose entries (every 8 bytes from the type
  // list on, read again and again as the 16-bit entry offset wraps) each claim 65,535
  // references inside the same bytes: 4.3 billion lines, were it listed.
  const size_t at = 256, length = 0x20000;
  Bytes claims(at + length, 0);
  put_be32(claims, 0, 16);
  put_be32(claims, 4, at);
  put_be32(claims, 8, at - 16);
  put_be32(claims, 12, length);
  put_be16(claims, at + 24, 28);
  put_be16(claims, at + 26, 0x100);
  put_be16(claims, at + 28, 0xFFFE);
  for (size_t e = at + 30; e + 8 <= claims.size(); e += 8) {
    memcpy(&claims[e], "TEST", 4);
    put_be16(claims, e + 4, 0xFFFE);
    put_be16(claims, e + 6, 0x4000);
  }
  EXPECT_EQ("", walk(claims));
}

TEST_F(WalkTest, OffsetsAbove64KiBShowEveryDigit) {
  ForkDesc d;
  d.resources.push_back({"DATA", 1, true, "Pad", Bytes(0x12345, 0)});
  d.resources.push_back({"snd ", 2, true, "Late", simple_snd({1, 2})});
  std::string out = walk(build_fork(d));
  EXPECT_NE(std::string::npos, out.find("Late                            Data at offset 00012449"));
  EXPECT_NE(std::string::npos, out.find("00012477 - 00012479 at 22254hz"));
}

// A one-resource fork holding `snd` bytes; the resource's bytes start at 0x104.
std::string walk_snd(const Bytes& snd) {
  ForkDesc d;
  d.resources.push_back({"snd ", 1, true, "S", snd});
  return walk(build_fork(d));
}

TEST_F(WalkTest, AttributeBitsAreNotPartOfTheOffset) {
  ForkDesc d = beep_and_text();
  for (Resource& res : d.resources) res.attributes = 0x5A;  // sysHeap, locked, protected...
  EXPECT_EQ(walk(build_fork(beep_and_text())), walk(build_fork(d)));
}

// The wrap-arounds of the map and 'snd ' fields, each in a fork that reads differently
// without it.
TEST_F(WalkTest, FieldsWrapWhereTheFormatWraps) {
  g_options.verbose = 0;
  g_options.verbose = 1;
  // 10,923 data-format entries: 6 * N wraps to 2, so the command count follows two bytes on.
  Bytes snd = {0x00, 0x01, 0x2A, 0xAB, 0xEE, 0xEE, 0x00, 0x01};
  Bytes command = {0x80, 0x51, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};  // header at 16
  snd.insert(snd.end(), command.begin(), command.end());
  Bytes header(22, 0);
  put_be32(header, 4, 3);
  put_be32(header, 8, 22254u << 16);
  snd.insert(snd.end(), header.begin(), header.end());
  snd.insert(snd.end(), {1, 2, 3});
  EXPECT_EQ(
      "\nFile: TEST.RSC       \n  Resource type: snd ;  Items: 1"
      "\n    1. Name: S                               Data at offset 00000100"
      "\n      Command: 8051        0000012a - 0000012d at 22254hz",
      walk_snd(snd));

  // Resource start + second parameter wraps at 32 bits: a command may point at a header
  // before its resource, here in the 'DATA' resource whose bytes start at 0x104.
  ForkDesc back;
  Bytes early(22, 0);
  put_be32(early, 4, 3);
  put_be32(early, 8, 11025u << 16);
  early.insert(early.end(), {4, 5, 6});
  back.resources.push_back({"DATA", 1, true, "H", early});
  SndDesc pointing_back;
  pointing_back.commands = {{0x8051, -1, 0xFFFFFFE3}};  // 0x121 + 0xFFFFFFE3 = 0x104
  back.resources.push_back({"snd ", 2, true, "Back", build_snd(pointing_back)});
  const std::string out = walk(build_fork(back));
  EXPECT_NE(std::string::npos,
            out.find("Data at offset 0000011d\n      Command: 8051        0000011a - 0000011d "
                     "at 11025hz"))
      << out;
}

TEST_F(WalkTest, SoundResourceShapes) {
  SndDesc two_entries;
  two_entries.entries = 2;
  two_entries.commands = {{0x8051, 0, 0}};
  two_entries.headers.resize(1);
  two_entries.headers[0].samples = {1, 2, 3};

  SndDesc mixed;
  mixed.format = 2;
  mixed.commands = {{0x0051, -1, 0}, {0x8050, 0, 0}, {0x0050, -1, 0}, {0x1234, -1, 0}};
  mixed.headers.resize(1);
  mixed.headers[0].samples = {1, 2, 3};
  mixed.headers[0].rate = 0x5622FFFF;  // 22050.99: the fraction is dropped

  SndDesc odd_encodings;
  odd_encodings.commands = {{0x8051, 0, 0}, {0x8051, 1, 0}};
  odd_encodings.headers.resize(2);
  odd_encodings.headers[0].encoding = 0xFF;
  odd_encodings.headers[1].encoding = 0xFE;

  Bytes format3 = simple_snd({1});
  put_be16(format3, 0, 3);

  const struct {
    const char* name;
    Bytes snd;
    const char* want;
  } cases[] = {
      {"two data-format entries skip 12 bytes", build_snd(two_entries),
       "\n      Command: 8051        00000134 - 00000137 at 22254hz"},
      {"format 2, codes without the offset bit are unrecognised", build_snd(mixed),
       "\n      Command: 0051Unrecognized sound command.  0051"
       "\n      Command: 8050        00000140 - 00000143 at 22050hz"
       "\n      Command: 0050Unrecognized sound command.  0050"
       "\n      Command: 1234Unrecognized sound command.  1234"},
      {"other encodings pass silently", build_snd(odd_encodings),
       "\n      Command: 8051        00000136 - 00000136 at 22254hz"
       "\n      Command: 8051        0000014c - 0000014c at 22254hz"},
      {"unknown format", format3, "Unrecognized format."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(std::string("\nFile: TEST.RSC       \n  Resource type: snd ;  Items: 1"
                          "\n    1. Name: S                               Data at offset "
                          "00000100") +
                  c.want,
              walk_snd(c.snd));
  }
}

TEST_F(WalkTest, SamplesMustEndInsideTheFile) {
  // Three samples start at 0x12e; the file ends `tail` bytes after them (the map follows).
  auto fork_with_length = [](uint32_t length) {
    SndDesc s;
    s.commands = {{0x8051, 0, 0}};
    s.headers.resize(1);
    s.headers[0].samples = {1, 2, 3};
    s.headers[0].override_length = true;
    s.headers[0].length = length;
    ForkDesc d;
    d.resources.push_back({"snd ", 1, true, "S", build_snd(s)});
    return build_fork(d);
  };
  const uint32_t tail = static_cast<uint32_t>(fork_with_length(3).size()) - 0x12e;
  ASSERT_EQ(0x37u, tail);
  const struct {
    const char* name;
    uint32_t length;
    const char* want;
  } cases[] = {
      {"ends inside", 3, "        0000012e - 00000131 at 22254hz"},
      {"ends exactly at the end of the file", tail, "        0000012e - 00000165 at 22254hz"},
      {"one byte past the end", tail + 1,
       "        0000012e - 00000166 at 22254hz  Impossible data size."},
      {"true end passes 2^32", 0xFFFFFFF0u,
       "        0000012e - 0000011e at 22254hz  Impossible data size."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = walk(fork_with_length(c.length));
    const std::string want = std::string("Command: 8051") + c.want;
    ASSERT_GE(out.size(), want.size());
    EXPECT_EQ(want, out.substr(out.size() - want.size())) << out;
  }
}

// Every WAV in the current directory is well formed and holds only bytes of `input`; each
// is removed after the check.
void expect_only_input_bytes(const Bytes& input) {
  for (const auto& [name, bytes] : directory_snapshot()) {
    if (name == "TEST.RSC") continue;
    ASSERT_GE(bytes.size(), 44u) << name;
    const uint32_t data_size = uint32_t{bytes[40]} | uint32_t{bytes[41]} << 8 |
                               uint32_t{bytes[42]} << 16 | uint32_t{bytes[43]} << 24;
    EXPECT_EQ(bytes.size() - 44, data_size) << name;
    EXPECT_TRUE(std::search(input.begin(), input.end(), bytes.begin() + 44, bytes.end()) !=
                    input.end() ||
                bytes.size() == 44)
        << name;
    unlink(name.c_str());
  }
}

// Cuts a fork at every length; each cut is walked as it is (the header check rejects it),
// and with its header lengths cut to what is left, so the walk runs into the end of the file.
TEST_F(WalkTest, TruncatedAtEveryOffset) {
  g_options.no_output = 0;
  ForkDesc d = beep_and_text();
  SndDesc two;
  two.format = 2;
  two.commands = {{0x8051, 0, 0}, {0x8050, 1, 0}};
  two.headers.resize(2);
  two.headers[0].samples = tone(40, 7);
  two.headers[1].samples = tone(30, 5);
  d.resources.push_back({"snd ", 130, true, "Two", build_snd(two)});
  for (bool map_first : {false, true}) {
    d.map_first = map_first;
    const Bytes full = build_fork(d);
    for (size_t len = 0; len < full.size(); ++len) {
      SCOPED_TRACE(std::to_string(len) + (map_first ? " map first" : " data first"));
      Bytes cut(full.begin(), full.begin() + static_cast<long>(len));
      EXPECT_EQ("", walk(cut));
      if (len < 16) continue;
      const uint32_t data_at = read_be32(ByteView{full.data(), 16}, 0);
      const uint32_t map_at = read_be32(ByteView{full.data(), 16}, 4);
      auto fit = [len](uint32_t at, uint32_t n) {
        return at >= len ? 0 : std::min<uint32_t>(n, static_cast<uint32_t>(len - at));
      };
      put_be32(cut, 8, fit(data_at, read_be32(ByteView{full.data(), 16}, 8)));
      put_be32(cut, 12, fit(map_at, read_be32(ByteView{full.data(), 16}, 12)));
      walk(cut);
      expect_only_input_bytes(cut);
    }
  }
}

TEST_F(WalkTest, FlippedBytesAnywhere) {
  g_options.no_output = 0;
  const Bytes full = build_fork(beep_and_text());
  for (size_t pos = 0; pos < full.size(); ++pos) {
    for (uint8_t mask : {0x01, 0x80, 0xFF}) {
      SCOPED_TRACE(std::to_string(pos) + " ^ " + std::to_string(mask));
      Bytes damaged = full;
      damaged[pos] ^= mask;
      walk(damaged);
      expect_only_input_bytes(damaged);
    }
  }
}

TEST_F(WalkTest, UnreadableInput) {
  std::string out;
  capture_output(&out);
  ForkReader reader;
  process_resource_fork(reader, {"SOUNDS\\NONE.RSC", "SOUNDS/NONE.RSC", "SOUNDS\\NONE.RSC"});
  EXPECT_EQ(kExitFailure, finish_output());
  capture_output(nullptr);
  EXPECT_EQ("\n** Unable to open input file SOUNDS\\NONE.RSC.  \n", out);
}

}  // namespace
