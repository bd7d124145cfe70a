// Forks inside AppleSingle, AppleDouble and MacBinary files, end to end: they are listed and
// converted exactly as the same fork stored bare, and damaged containers are skipped.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "binhex.h"
#include "common.h"
#include "console.h"
#include "fake_platform.h"
#include "fork_builder.h"
#include "fork_reader.h"
#include "inputs.h"
#include "platform.h"
#include "run_tool.h"
#include "wrappers.h"

namespace {

// The fork most tests here wrap. Its sounds give four output files: one each from 128 and 129, two
// from 130, which has two sound commands and two headers. The STR and DATA resources give none.
Bytes sample_fork() {
  ForkDesc d;
  d.resources.push_back({"snd ", 128, true, "Boing", simple_snd(tone(3000, 10), 1)});
  d.resources.push_back({"snd ", 129, false, "", simple_snd(tone(900, 4, 1), 2, 11025u << 16)});
  SndDesc two;
  two.commands = {{0x8051, 0, 0}, {0x8050, 1, 0}};
  two.headers.resize(2);
  two.headers[0].samples = tone(400, 6);
  two.headers[1].samples = tone(300, 9);
  d.resources.push_back({"snd ", 130, true, "Two", build_snd(two)});
  d.resources.push_back({"STR ", 128, true, "Text", {2, 'h', 'i'}});
  // Both long runs exceed 255, the most that one BinHex count byte can hold, so each has to be
  // split when it is encoded.
  Bytes runs(600, 0x90);  // runs of 0x90 and of other bytes, for BinHex's run-length code
  runs.insert(runs.end(), 300, 0x11);
  // 0x90 is BinHex's run marker, and 0x90 0x00 in the encoded stream stands for one literal 0x90.
  // Here the same pair is plain data, next to single markers, and must come back unchanged.
  runs.insert(runs.end(), {0x90, 0x90, 0x11, 0x90, 0x00, 0x90});
  d.resources.push_back({"DATA", 128, true, "Runs", runs});
  return build_fork(d);
}

// An AppleDouble file as macOS writes it, "Mac OS X" and spaces in the filler.
Bytes mac_os_apple_double(const Bytes& fork) {
  Bytes b = wrap_apple_single(fork, true);
  // The filler takes bytes 8 to 23, after the four-byte magic number and the four-byte version.
  // The literal has exactly 16 characters, so its closing zero is not copied.
  for (size_t k = 0; k < 16; ++k) b[8 + k] = static_cast<uint8_t>("Mac OS X        "[k]);
  return b;
}

// The bare fork is converted first, and its files and output are the reference for each wrapped
// copy.
TEST(Containers, ConvertLikeTheBareFork) {
  const Bytes fork = sample_fork();
  const Bytes data = tone(1000, 3);
  const struct {
    const char* name;
    std::string file;
    Bytes input;
    // Where the fork's first byte lies in the input. AppleDouble has a 26-byte header, two 12-byte
    // entries and 32 bytes of other data, so 82. MacBinary pads each part to 128 bytes: 1000 data
    // bytes take 1024, and a 200-byte secondary header takes 256.
    size_t fork_at;
  } cases[] = {
      {"AppleDouble v2", "._BEEPS.RSC", wrap_apple_single(fork, true), 26 + 24 + 32},
      {"AppleDouble v1", "._BEEPS.RSC", wrap_apple_single(fork, true, 1), 26 + 24 + 32},
      {"AppleDouble from macOS", "._BEEPS.RSC", mac_os_apple_double(fork), 26 + 24 + 32},
      {"AppleSingle", "BEEPS.RSC", wrap_apple_single(fork, false, 2, data), 26 + 36 + 5 + 1000},
      {"MacBinary I", "BEEPS.RSC", wrap_macbinary(fork, 1, data), 128 + 1024},
      {"MacBinary II", "BEEPS.RSC", wrap_macbinary(fork, 2, data, 200), 128 + 256 + 1024},
      {"MacBinary III", "BEEPS.RSC", wrap_macbinary(fork, 3), 128},
      // A decoded fork has no place in the file: the listing shows the fork's own offsets.
      {"BinHex", "BEEPS.HQX", wrap_binhex(fork), 0},
      {"BinHex, CRLF, no comment, long lines", "BEEPS.HQX",
       wrap_binhex(fork, {false, "\r\n", 1000, true}), 0},
      {"BinHex, CR, short lines, no runs, a data fork", "BEEPS.HQX",
       wrap_binhex(fork, {true, "\r", 7, false}, data), 0},
  };
  ToolResult bare_quiet, bare_short;
  const auto bare = converted_files("BEEPS.RSC", fork, {}, &bare_quiet);
  const auto bare_s = converted_files("BEEPS.RSC", fork, {"-S"}, &bare_short);
  ASSERT_EQ(4u, bare.size());
  ASSERT_EQ(4u, bare_s.size());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ToolResult r;
    EXPECT_TRUE(same_files(bare, converted_files(c.file, c.input, {}, &r)));
    std::string want = bare_quiet.out;
    // The output shows the input's name padded to 12 columns, so the reference needs the same
    // width: "._BEEPS.RSC" gets one blank, "BEEPS.HQX" three. Everything else must match to the
    // byte.
    want.replace(want.find("BEEPS.RSC   "), 12, (c.file + "            ").substr(0, 12));
    EXPECT_EQ(want, r.out);
    EXPECT_EQ(0, r.status);
    EXPECT_TRUE(same_files(bare_s, converted_files(c.file, c.input, {"-S"}, &r)));

    // The listing shows positions in the input file.
    converted_files(c.file, c.input, {"-V", "-N"}, &r);
    char first[80];
    // In the fork, the first resource starts at 0x100 and its samples 0x2e bytes later, after the
    // length word and the sound's headers. For AppleDouble, with the fork at 0x52, the listing
    // must show 00000152 and 00000180.
    snprintf(first, sizeof first, "Data at offset %08zx\n      Command: 8051        %08zx",
             c.fork_at + 0x100, c.fork_at + 0x12e);
    EXPECT_NE(std::string::npos, r.out.find(first)) << r.out;
  }
}

// Each case starts from a well-formed container and spoils one thing. Even with -V, just the
// banner may appear, and the exit status stays 0.
TEST(Containers, DamagedOnesAreSkippedSilently) {
  const Bytes fork = sample_fork();
  Bytes table_past_end = wrap_apple_single(fork, true);
  // Bytes 24 and 25 hold the number of entries; 900 entries of 12 bytes would end at byte 10826.
  put_be16(table_past_end, 24, 900);
  Bytes entry_past_end = wrap_apple_single(fork, true);
  // This is the length field of the second entry, the fork's. The fork comes last in the file, so
  // one byte more is already too many.
  put_be32(entry_past_end, 26 + 12 + 8, static_cast<uint32_t>(fork.size() + 1));
  Bytes bad_version = wrap_apple_single(fork, false);
  put_be32(bad_version, 4, 0x00030000);
  Bytes no_fork_entry = wrap_apple_single(fork, true);
  // Entry id 2 marks the resource fork; with another id there, the file holds no fork to find.
  put_be32(no_fork_entry, 26 + 12, 4);
  Bytes bad_crc = wrap_macbinary(fork, 2);
  // Bytes 124 and 125 are the CRC of the header before them.
  bad_crc[125] ^= 1;
  Bytes fork_past_end = wrap_macbinary(fork, 3);
  // Padding after the fork can be up to 127 bytes, so a length only slightly too large could still
  // fit in the file; 200 more can't. The cut of 200 bytes further down reaches into the fork for
  // the same reason.
  put_be32(fork_past_end, 87, static_cast<uint32_t>(fork.size() + 200));
  Bytes bad_name = wrap_macbinary(fork, 1);
  // Byte 1 is the length of the name, which must be 1 to 63, so 64 and 0 are the nearest values
  // outside.
  bad_name[1] = 64;
  Bytes nonzero_74 = wrap_macbinary(fork, 1);
  nonzero_74[74] = 1;
  Bytes no_name = wrap_macbinary(fork, 1);
  no_name[1] = 0;
  Bytes truncated = wrap_macbinary(fork, 2);
  truncated.resize(truncated.size() - 200);
  // The second entry is a good fork, yet the invalid id beside it rules out the whole file.
  const Bytes id_zero = wrap_apple_entries({{0, {1, 2, 3}}, {2, fork}}, false);
  const struct {
    const char* name;
    Bytes input;
  } cases[] = {
      {"entry table past the end", table_past_end},
      {"entry past the end", entry_past_end},
      {"unknown version", bad_version},
      {"no resource fork entry", no_fork_entry},
      {"bad MacBinary CRC", bad_crc},
      {"MacBinary fork past the end", fork_past_end},
      {"MacBinary name too long", bad_name},
      {"MacBinary name empty", no_name},
      {"MacBinary byte 74 not zero", nonzero_74},
      {"MacBinary truncated", truncated},
      {"an entry with id 0", id_zero},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ToolResult r;
    EXPECT_TRUE(converted_files("._X.RSC", c.input, {"-V"}, &r).empty());
    EXPECT_EQ(kBanner, r.out);
    EXPECT_EQ(0, r.status);
  }
}

TEST(Containers, DamagedBinHexIsSkippedSilently) {
  const Bytes fork = sample_fork();
  const Bytes stream = binhex_stream(fork);
  // The header has the name's length, a five-byte name, a version byte, type, creator, flags and
  // two fork lengths. That is 25 bytes, so index 25 is the first byte of its CRC.
  const size_t header_crc = 1 + 5 + 1 + 4 + 4 + 2 + 4 + 4;
  Bytes bad_header = stream;
  bad_header[header_crc] ^= 1;
  Bytes bad_fork = stream;
  // The stream ends with the resource fork's CRC, so this spoils the checksum and leaves the data
  // intact.
  bad_fork.back() ^= 1;
  Bytes no_name = binhex_stream(fork, {}, "");
  Bytes long_name = binhex_stream(fork, {}, std::string(64, 'n'));
  Bytes empty_fork = binhex_stream({});
  Bytes stray = binhex_text(stream);
  // Offset 100 is inside the encoded data, which starts at 46, after the comment line.
  stray.insert(stray.begin() + 100, 'o');
  const Bytes whole = binhex_text(stream);
  Bytes truncated(whole.begin(), whole.begin() + static_cast<long>(whole.size() / 2));
  Bytes no_line_start = whole;
  no_line_start.insert(no_line_start.begin() + 46, 'x');  // the ':' no longer starts a line
  const struct {
    const char* name;
    Bytes input;
  } cases[] = {
      {"header CRC wrong", binhex_text(bad_header)},
      {"fork CRC wrong", binhex_text(bad_fork)},
      {"name length 0", binhex_text(no_name)},
      {"name length 64", binhex_text(long_name)},
      {"no resource fork", binhex_text(empty_fork)},
      {"a character outside the alphabet", stray},
      {"truncated", truncated},
      {"no line starts with ':'", no_line_start},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ToolResult r;
    EXPECT_TRUE(converted_files("X.HQX", c.input, {"-V"}, &r).empty());
    EXPECT_EQ(kBanner, r.out);
    EXPECT_EQ(0, r.status);
  }
}

// Preambles, blanks and forks of every size around the decoder's 64 KiB pieces: the fork is
// found within the first MiB and decoded whole.
TEST(Containers, BinHexAtItsBounds) {
  ForkDesc d;
  // 200,000 bytes fill more than three pieces of 64 KiB, so decoding has to carry its state across
  // their borders.
  d.resources.push_back({"snd ", 128, true, "Long", simple_snd(noise(200000, 5))});
  const Bytes big = build_fork(d);
  const Bytes fork = sample_fork();
  // Without the comment line the text begins with its ':', so a preamble's length is exactly the
  // offset of that ':'.
  const BinHexStyle plain{false, "\n", 64, true};
  auto preamble = [](size_t len, const Bytes& text) {  // `len` bytes of text lines first
    // The newline is the last of the `len` bytes, so the ':' starts a line, as it must to be
    // recognised. `len` must be at least 1.
    Bytes b(len - 1, 'p');
    b.push_back('\n');
    b.insert(b.end(), text.begin(), text.end());
    return b;
  };
  Bytes tabs = wrap_binhex(fork, plain);
  // Working from the end backwards keeps the offsets still to come valid, as each insertion moves
  // only what follows it. Stopping above 50 also keeps the unsigned subtraction from wrapping.
  for (size_t at = tabs.size() - 40; at > 50; at -= 37)
    tabs.insert(tabs.begin() + static_cast<long>(at), '\t');
  const struct {
    const char* name;
    Bytes input;
    const Bytes* fork;  // what it holds, or null when it is passed over
  } cases[] = {
      {"a fork of 200,000 bytes", wrap_binhex(big), &big},
      {"a fork of 200,000 bytes in long lines, no runs",
       wrap_binhex(big, {false, "\r", 5000, false}), &big},
      {"a preamble of 70,000 bytes", preamble(70000, wrap_binhex(fork, plain)), &fork},
      {"the data's ':' at 64 KiB", preamble(65536, wrap_binhex(fork, plain)), &fork},
      {"the data's ':' at the last byte of the first MiB",
       preamble((1 << 20) - 1, wrap_binhex(fork, plain)), &fork},
      {"the data's ':' past the first MiB", preamble(1 << 20, wrap_binhex(fork, plain)), nullptr},
      {"tabs inside the data lines", tabs, &fork},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ToolResult bare, r;
    // The bare fork gets the same file name, and a BinHex listing shows the fork's own offsets, so
    // the two outputs can be compared without changes.
    const auto want =
        c.fork ? converted_files("X.HQX", *c.fork, {"-V"}, &bare) : std::map<std::string, Bytes>();
    EXPECT_TRUE(same_files(want, converted_files("X.HQX", c.input, {"-V"}, &r)));
    EXPECT_EQ(c.fork ? bare.out : std::string(kBanner), r.out);
  }
}

// The decoded fork goes to its scratch file in pieces of at most 64 KiB, the decoder's buffer.
TEST(Containers, BinHexDecodesInBoundedPieces) {
  ForkDesc d;
  d.resources.push_back({"snd ", 128, true, "Long", simple_snd(noise(200000, 5))});
  const Bytes fork = build_fork(d);
  ScopedTempDir dir;
  ASSERT_TRUE(write_file("X.HQX", wrap_binhex(fork)));
  // The service table holds plain function pointers, so the lambda can't capture; what it needs
  // has to be static. Both are set anew below, as a static initialiser would run only once.
  static const FileServices* real;
  static size_t largest;
  real = g_files;
  largest = 0;
  FileServices recording = *g_files;
  recording.write_all = [](int fd, const void* buf, size_t len) {
    largest = std::max(largest, len);
    return real->write_all(fd, buf, len);
  };
  g_files = &recording;
  ForkReader reader;
  ASSERT_EQ(0, open_fork(reader, "X.HQX"));
  int fd = -1;
  uint64_t size = 0;
  const char* damage = nullptr;
  int error = 0;
  const bool found =
      decode_binhex_fork(reader, &fd, &size, &damage, &error) == BinHexResult::kDecoded;
  // The real table returns before the assertion below, which may leave the test while `recording`
  // goes out of scope.
  g_files = real;
  close_fork(reader);
  ASSERT_TRUE(found);
  Bytes decoded(size);
  size_t got = 0;
  // The decoder hands over an open descriptor for the scratch file; the caller reads it by
  // position and closes it.
  g_files->read_at(fd, decoded.data(), decoded.size(), 0, &got);
  g_files->close_file(fd);
  EXPECT_EQ(fork.size(), got);
  EXPECT_TRUE(same_bytes(fork, decoded));
  EXPECT_LE(largest, size_t{64 * 1024});
  // Without this, the upper bound would also hold if no write had passed through the recorder.
  EXPECT_GT(largest, size_t{0});
}

// Of two resource fork entries, the first is the fork.
TEST(Containers, TheFirstResourceForkEntryCounts) {
  ForkDesc other;
  // This fork's single sound has another name and other samples, so choosing it would change both
  // the files and the output.
  other.resources.push_back({"snd ", 1, true, "Other", simple_snd({9, 9})});
  const Bytes first = sample_fork();
  ToolResult bare, wrapped;
  const auto want = converted_files("BEEPS.RSC", first, {}, &bare);
  const Bytes input = wrap_apple_entries({{2, first}, {2, build_fork(other)}}, false);
  EXPECT_TRUE(same_files(want, converted_files("BEEPS.RSC", input, {}, &wrapped)));
  EXPECT_EQ(bare.out, wrapped.out);
}

// A fork inside a container is bounded by its length, not by the file's.
TEST(Containers, TheForkLengthBoundsTheSamples) {
  ForkDesc d;
  SndDesc s;
  s.commands = {{0x8051, 0, 0}};
  s.headers.resize(1);
  s.headers[0].samples = {1, 2, 3};
  s.headers[0].override_length = true;
  // From the first sample to the fork's end are 0x37 = 55 bytes: 3 samples and a 52-byte map. A
  // length of 56 is the smallest that must be refused.
  s.headers[0].length = 0x37 + 1;  // one byte past the end of the fork (the map follows)
  d.resources.push_back({"snd ", 1, true, "S", build_snd(s)});
  Bytes input = wrap_apple_single(build_fork(d), true);
  // With these bytes the claimed samples fit in the file, so only a check against the fork's
  // length can refuse them.
  input.resize(input.size() + 4096, 0);  // bytes after the fork, inside the file
  ToolResult r;
  EXPECT_TRUE(converted_files("._S.RSC", input, {}, &r).empty());
  EXPECT_EQ(std::string(kBanner) +
                "\nFile: ._S.RSC        S                        Impossible data size.\n",
            r.out);
}

}  // namespace

namespace {

// A BinHex file's fork is decoded into a scratch file in $TMPDIR, or in /tmp where that is
// unusable; where no scratch file can be made at all, that is a failure, reported.
TEST(Containers, BinHexScratchSpace) {
  const Bytes fork = sample_fork();
  ToolResult bare;
  const auto want = converted_files("X.HQX", fork, {}, &bare);
  ScopedTempDir dir;
  ASSERT_TRUE(write_file("X.HQX", wrap_binhex(fork)));
  // (valgrind itself needs $TMPDIR: under it the tool is not run so.)
  const bool valgrind = getenv("BRISONEL_VALGRIND") != nullptr;
  const char* saved = getenv("TMPDIR");
  // The value is copied because setenv may invalidate the pointer from getenv. Afterwards `saved`
  // only tells whether the variable was set, so that an unset one is unset again and not left
  // empty.
  const std::string keep = saved ? saved : "";
  if (!valgrind) setenv("TMPDIR", "/nonexistent/folder", 1);
  const ToolResult r = run_tool(BRISONEL_EXE, {"X.HQX"});
  if (saved)
    setenv("TMPDIR", keep.c_str(), 1);
  else
    unsetenv("TMPDIR");
  auto got = directory_snapshot();
  // The snapshot includes the input itself; only the files the tool made are compared.
  got.erase("X.HQX");
  EXPECT_TRUE(same_files(want, got));
  EXPECT_EQ(bare.out, r.out);
  EXPECT_EQ(0, r.status);

  std::string out;
  {
    // This part calls the code in-process, where the fake services apply; the program started
    // above has its own.
    ScopedFakeFiles fake;
    fake.fail("create_scratch", "", ENOSPC);
    capture_output(&out);
    ForkReader reader;
    InputPaths paths;
    paths.shown = paths.opened = paths.naming = "X.HQX";
    process_resource_fork(reader, paths);
    // Damaged containers are passed over with status 0, but a lack of scratch space says nothing
    // about the input, so it has to count as a failure of the run.
    EXPECT_EQ(kExitFailure, finish_output());
    capture_output(nullptr);
  }
  EXPECT_EQ("\n** Unable to open input file X.HQX.  \n", out);
}

}  // namespace
