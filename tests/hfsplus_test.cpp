// HFS Plus and HFSX volumes, end to end: bare, in an HFS wrapper, in an Apple partition map,
// a GPT or an MBR, every file with a resource fork listed and converted exactly as the same
// fork stored bare; hard links read once at the first link; damaged volumes reported.
#include <bzlib.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <lzma.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <set>

#include "common.h"
#include "fork_builder.h"
#include "hfs_image.h"
#include "hfsplus_image.h"
#include "json.h"
#include "run_tool.h"
#include "udif.h"
#include "udif_image.h"

namespace {

std::set<std::string> key_set(const std::map<std::string, Bytes>& files) {
  std::set<std::string> keys;
  for (const auto& f : files) keys.insert(f.first);
  return keys;
}

const Bytes kBoing = one_sound_fork("Boing", tone(3000, 10));
const Bytes kBig = one_sound_fork("Big", tone(80000, 7));  // in 12 pieces: overflow extents
const Bytes kClick = one_sound_fork("Click", tone(500, 4));

std::vector<PlusFile> sample_files() {
  return {
      {"Sounds:Effects", kBoing, {}, 1, ""},
      {"Sounds:Deep:Frag", kBig, tone(700, 3), 12, ""},
      {"Readme", {}, tone(100, 2), 1, ""},  // no resource fork
      {"S\xC3\xA5"
       "d\xC3\xA4r ja",
       kClick,
       {},
       1,
       ""},
      {"a/b slash", kClick, {}, 1, ""},
      {"Linked", {}, {}, 1, "Sounds:Effects"},  // a hard link: read once, at "Linked"
  };
}

// What converting the volume's forks bare gives, with `switches`, in catalog order.
std::map<std::string, Bytes> bare_conversions(const std::vector<std::string>& switches) {
  ScopedTempDir dir;
  const std::vector<std::pair<std::string, Bytes>> forks = {{"a_b slash", kClick},
                                                            {"Linked", kBoing},
                                                            {"S\xC3\xA5"
                                                             "d\xC3\xA4r ja",
                                                             kClick},
                                                            {"Frag", kBig}};
  std::vector<std::string> args = switches;
  for (const auto& [name, fork] : forks) {
    EXPECT_TRUE(write_file(name, fork));
    args.push_back(name);
  }
  run_tool(BRISONEL_EXE, args);
  auto files = directory_snapshot();
  for (const auto& f : forks) files.erase(f.first);
  return files;
}

TEST(HfsPlus, ConvertLikeTheBareForks) {
  PlusOptions small;
  small.block_size = 512;
  small.node_size = 512;
  PlusOptions hfsx = small;
  hfsx.hfsx = true;
  const Bytes plus = build_hfsplus_volume(sample_files());
  const struct {
    const char* name;
    Bytes image;
    bool binary;  // HFSX with names compared as they are: another order
  } cases[] = {
      {"HFS Plus", plus, false},
      {"512-byte blocks and nodes", build_hfsplus_volume(sample_files(), small), false},
      {"HFSX", build_hfsplus_volume(sample_files(), hfsx), true},
      {"in an HFS wrapper", wrap_in_hfs(build_hfsplus_volume(sample_files(), small)), false},
      {"in an Apple partition map", build_partitioned_disk({plus}), false},
      {"in a GPT", build_gpt_disk(plus), false},
      {"in an MBR", build_mbr_disk(plus), false},
  };
  const auto bare = bare_conversions({});
  const auto bare_short = bare_conversions({"-S"});
  ASSERT_EQ(4u, bare.size());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ToolResult r;
    EXPECT_TRUE(same_files(bare, converted_files("GAME.DMG", c.image, {}, &r)));
    const std::string in_order = c.binary ? "\nFile: GAME.DMG:Linked   Boing                  "
                                            "\nFile: GAME.DMG:S\xC3\xA5"
                                            "d\xC3\xA4r ja   Click                  "
                                            "\nFile: GAME.DMG:a/b slash   Click                  "
                                          : "\nFile: GAME.DMG:a/b slash   Click                  "
                                            "\nFile: GAME.DMG:Linked   Boing                  "
                                            "\nFile: GAME.DMG:S\xC3\xA5"
                                            "d\xC3\xA4r ja   Click                  ";
    EXPECT_EQ(std::string(kBanner) + in_order +
                  "\nFile: GAME.DMG:Sounds:Deep:Frag   Big                    \n",
              r.out);
    EXPECT_EQ(0, r.status);
    EXPECT_TRUE(same_files(bare_short, converted_files("GAME.DMG", c.image, {"-S"}, &r)));
  }
}

// A GPT entry whose first sector, made a byte position, wraps past 2^64 to the real
// partition's: no partition at all, not the same one read twice.
TEST(HfsPlus, AGptEntryPastTheDiskIsNone) {
  const Bytes plus = build_hfsplus_volume(sample_files());
  Bytes disk = build_gpt_disk(plus);
  ToolResult plain;
  const auto want = converted_files("GAME.DMG", disk, {}, &plain);
  // Entry 1 (at sector 2, 128 bytes each): entry 0's, its sectors 2^55 further on.
  std::copy(disk.begin() + 1024, disk.begin() + 1024 + 128, disk.begin() + 1024 + 128);
  disk[1024 + 128 + 32 + 6] ^= 0x80;  // bit 55 of the first sector, little-endian
  disk[1024 + 128 + 40 + 6] ^= 0x80;  // and of the last
  ToolResult r;
  EXPECT_TRUE(same_files(want, converted_files("GAME.DMG", disk, {}, &r)));
  EXPECT_EQ(plain.out, r.out);
  EXPECT_EQ(0, r.status);
}

// An Apple partition map of type Apple_HFSX holds a volume as Apple_HFS does; a partition
// that claims another volume's sectors (the second inside the first) is damage: the volume
// found in it is not read.
TEST(HfsPlus, ApplePartitionsOfBothTypesAndOverlapping) {
  PlusOptions hfsx;
  hfsx.hfsx = true;
  const Bytes volume = build_hfsplus_volume(sample_files(), hfsx);
  ToolResult plain;
  const auto want = converted_files("GAME.DMG", volume, {}, &plain);
  Bytes typed = build_partitioned_disk({volume});
  ASSERT_EQ(0, memcmp(&typed[2 * 512 + 48], "Apple_HFS", 10));
  typed[2 * 512 + 48 + 9] = 'X';
  ToolResult r;
  EXPECT_TRUE(same_files(want, converted_files("GAME.DMG", typed, {}, &r)));
  EXPECT_EQ(0, r.status);

  Bytes nested =
      build_partitioned_disk({volume, build_hfsplus_volume({{"Other", kClick, {}, 1, ""}})});
  const uint32_t first = read_be32(ByteView{&nested[2 * 512 + 12], 4}, 0);
  const uint32_t second = read_be32(ByteView{&nested[3 * 512 + 12], 4}, 0);
  put_be32(nested, 2 * 512 + 12, first + second);  // the first partition over the second too
  converted_files("GAME.DMG", nested, {"-N"}, &r);
  EXPECT_EQ(0u, count_of(r.out, "Other")) << r.out;  // the second is refused, not read
  EXPECT_NE(std::string::npos, r.out.find("\n** Damaged disk image GAME.DMG\n")) << r.out;
  EXPECT_EQ(2, r.status);
}

bool have_sleuthkit() { return system("fls -V >/dev/null 2>&1 && icat -V >/dev/null 2>&1") == 0; }

// The fixture kit's volumes as sleuthkit reads them: every resource fork it extracts is the
// one the kit was given, so the volumes the tests read are what they claim.
TEST(HfsPlus, SleuthkitReadsTheKitsVolumes) {
  if (!have_sleuthkit()) GTEST_SKIP() << "sleuthkit is not installed";
  ScopedTempDir dir;
  PlusOptions hfsx;
  hfsx.hfsx = true;
  for (const Bytes& image :
       {build_hfsplus_volume(sample_files()), build_hfsplus_volume(sample_files(), hfsx)}) {
    ASSERT_TRUE(write_file("V.IMG", image));
    // fls: "r/r CNID:<tab>path" for every file; icat CNID-4353 gives its resource fork.
    const std::map<std::string, Bytes> want = {{"Sounds/Effects", kBoing},
                                               {"Sounds/Deep/Frag", kBig},
                                               {"Linked", kBoing},
                                               {"a:b slash", kClick}};
    ASSERT_EQ(0, system("fls -r -p -f hfs V.IMG > list.txt"));
    Bytes list;
    ASSERT_TRUE(read_file("list.txt", &list));
    const std::string text(list.begin(), list.end());
    for (const auto& [path, fork] : want) {
      SCOPED_TRACE(path);
      const size_t at = text.find(":\t" + path + "\n");
      ASSERT_NE(std::string::npos, at) << text;
      const size_t start = text.rfind(' ', at) + 1;
      const std::string cnid = text.substr(start, at - start);
      ASSERT_EQ(0, system(("icat -f hfs V.IMG " + cnid + "-4353 > fork.bin").c_str()));
      Bytes got;
      ASSERT_TRUE(read_file("fork.bin", &got));
      EXPECT_TRUE(same_bytes(fork, got));
    }
  }
}

// The image, named BAD.DMG and listed with -N, is reported damaged last, with status 2.
void expect_damaged(const Bytes& image) {
  ToolResult r;
  converted_files("BAD.DMG", image, {"-N"}, &r);
  const std::string tail = "\n** Damaged disk image BAD.DMG\n";
  ASSERT_GE(r.out.size(), tail.size());
  EXPECT_EQ(tail, r.out.substr(r.out.size() - tail.size())) << r.out;
  EXPECT_EQ(2, r.status);
  // Said on standard error too, and in JSON with its reason.
  EXPECT_NE(std::string::npos, r.err.find("brisonel: BAD.DMG: a damaged disk image")) << r.err;
  ScopedTempDir dir;
  ASSERT_TRUE(write_file("BAD.DMG", image));
  const ToolResult j = run_tool(BRISONEL_EXE, {"--json", "-N", "BAD.DMG"});
  EXPECT_NE(std::string::npos, j.out.find("{\"type\":\"damaged\",\"path\":\"BAD.DMG\"}")) << j.out;
  EXPECT_EQ(std::string::npos,
            j.out.find("\"type\":\"skipped\",\"path\":\"BAD.DMG\",\"reason\":\"\""))
      << j.out;
}

// Where the catalog file lies in a volume made by build_hfsplus_volume (4 KiB blocks).
size_t catalog_at(const Bytes& v) {
  return size_t{read_be32(ByteView{v.data() + 1024 + 272 + 16, 4}, 0)} * 4096;
}

TEST(HfsPlus, DamagedOnesAreReportedOnce) {
  const Bytes volume = build_hfsplus_volume(sample_files());
  const size_t catalog = catalog_at(volume);
  Bytes bad_version = volume;
  put_be16(bad_version, 1024 + 2, 5);  // "H+" with HFSX's version
  Bytes odd_blocks = volume;
  put_be32(odd_blocks, 1024 + 40, 4095);
  Bytes too_many_blocks = volume;
  put_be32(too_many_blocks, 1024 + 44, 0x100000);
  Bytes looping = volume;
  const uint32_t first_leaf = read_be32(ByteView{&volume[catalog + 24], 4}, 0);
  put_be32(looping, catalog + size_t{first_leaf} * 4096, first_leaf);
  Bytes catalog_outside = volume;
  put_be32(catalog_outside, 1024 + 272 + 16, 0x7FFFFFFF);
  Bytes no_overflow = volume;  // Frag's later extents, its overflow record gone
  put_be16(no_overflow, 1024 + 192 + 0, 0);
  put_be32(no_overflow, 1024 + 192 + 4, 0);
  Bytes overflow_outside = volume;
  put_be32(overflow_outside, 1024 + 192 + 16, 0x7FFFFFFF);
  // The first catalog leaf's first record: where it starts (the last 2 bytes of the node),
  // and its key (length, parent, name length).
  const size_t leaf = catalog + size_t{first_leaf} * 4096;
  Bytes in_descriptor = volume;
  put_be16(in_descriptor, leaf + 4096 - 2, 8);
  Bytes into_table = volume;  // the first record's end (the second's start) in the table
  put_be16(into_table, leaf + 4096 - 4, 4096 - 2);
  Bytes name_past_key = volume;
  put_be16(name_past_key, leaf + 14 + 6, 200);
  PlusOptions odd_size;
  odd_size.block_size = 1536;  // a multiple of 512, not a power of two
  // The catalog's blocks copied past the volume's end (the image goes on), its extent there.
  Bytes catalog_past_volume = volume;
  {
    const size_t blocks = read_be32(ByteView{&volume[1024 + 272 + 20], 4}, 0);
    const uint32_t total = read_be32(ByteView{&volume[1024 + 44], 4}, 0);
    catalog_past_volume.resize(size_t{total} * 4096, 0);
    catalog_past_volume.insert(catalog_past_volume.end(), volume.begin() + catalog,
                               volume.begin() + catalog + blocks * 4096);
    put_be32(catalog_past_volume, 1024 + 272 + 16, total);
  }
  // "Sounds" known only by its thread, whose name runs past its record: its folder record
  // made a file thread's.
  Bytes thread_only = volume;
  {
    const Bytes sounds = {0, 6, 0, 'S', 0, 'o', 0, 'u', 0, 'n', 0, 'd', 0, 's'};
    bool folder = false, thread = false;
    for (auto at = thread_only.begin() + catalog;
         (at = std::search(at, thread_only.end(), sounds.begin(), sounds.end())) !=
         thread_only.end();
         ++at) {
      // A key (its length, parent 2, the name) and the folder record after it, or a thread
      // record (type 3, reserved, parent 2, the name).
      if (read_be32(ByteView{&at[-4], 4}, 0) == 2 && at[-6] == 0 && at[-5] == 6 + 12 &&
          at[14] == 0 && at[15] == 1) {
        at[15] = 4;
        folder = true;
      } else if (read_be32(ByteView{&at[-4], 4}, 0) == 2 && at[-8] == 0 && at[-7] == 3) {
        at[0] = 0x01;  // 262 units
        thread = true;
      }
    }
    EXPECT_TRUE(folder && thread);
  }
  std::vector<PlusFile> sharing = sample_files();
  sharing.push_back({"Copy", kBoing, {}, 1, "", "Sounds:Effects"});
  const struct {
    const char* name;
    Bytes image;
  } cases[] = {
      {"version not 4", bad_version},
      {"block size not a power of two", odd_blocks},
      {"more blocks than the image", too_many_blocks},
      {"catalog leaves linking to themselves", looping},
      {"catalog outside the volume", catalog_outside},
      {"extents overflow file empty", no_overflow},
      {"extents overflow file outside the volume", overflow_outside},
      {"a record starting inside the node descriptor", in_descriptor},
      {"a record running into the offset table", into_table},
      {"a name longer than its key", name_past_key},
      {"two files' forks in the same blocks", build_hfsplus_volume(sharing)},
      {"blocks of 1,536 bytes", build_hfsplus_volume(sample_files(), odd_size)},
      {"the catalog past the volume's end", catalog_past_volume},
      {"a folder known only by a thread whose name runs past it", thread_only},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_damaged(c.image);
  }
}

// A file whose data fork and resource fork both go on in the extents overflow file: each
// fork's extents are its own.
TEST(HfsPlus, BothForksInOverflowExtents) {
  PlusFile both{"Both", kBig, Bytes(kBig.size(), 0x55), 12, ""};
  both.data_pieces = 12;
  ToolResult bare, r;
  const auto want = converted_files("Both", kBig, {}, &bare);
  EXPECT_TRUE(same_files(want, converted_files("V.IMG", build_hfsplus_volume({both}), {}, &r)));
  EXPECT_EQ(0, r.status);
}

// Names as they are shown and written: composed (the catalog keeps them decomposed), past the
// Basic Multilingual Plane whole, an unpaired surrogate as U+FFFD, a ':' as '/' so that it
// can't be taken for the separator, and NUL and C1 controls never raw on the console nor in a
// file's name.
TEST(HfsPlus, NamesAsShownAndWritten) {
  const struct {
    const char* name;
    std::string stored;  // UTF-8 as the kit writes it
    std::string shown;
    std::string short_name;
  } cases[] = {
      {"decomposed", "De\xCC\x81ja\xCC\x80 vu", "D\xC3\xA9j\xC3\xA0 vu",
       "D\xC3\xA9j\xC3\xA0 vu.WAV"},
      {"Hangul jamo", "\xE1\x84\x80\xE1\x85\xA1\xE1\x86\xA8", "\xEA\xB0\x81", "\xEA\xB0\x81.WAV"},
      {"outside the BMP", "\xF0\x9F\x8E\xB5 tune", "\xF0\x9F\x8E\xB5 tune",
       "\xF0\x9F\x8E\xB5 tune.WAV"},
      {"an unpaired surrogate", "\xED\xA0\x80x", "\xEF\xBF\xBDx", "\xEF\xBF\xBDx.WAV"},
      {"a NUL", std::string("Makefile\0x", 10), "Makefile?x", "Makefile_x.WAV"},
      {"a C1 control",
       "a\xC2\x9B"
       "2J",
       "a?2J", "a_2J.WAV"},
      {"a colon", "a;b", "a/b", "a_b.WAV"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes image = build_hfsplus_volume({{"Dir:" + c.stored, kBoing, {}, 1, ""}});
    if (c.stored == "a;b") {  // the kit takes ':' for a folder: the name patched to "a:b"
      const Bytes units = {0, 'a', 0, ';', 0, 'b'};
      for (auto at = image.begin();
           (at = std::search(at, image.end(), units.begin(), units.end())) != image.end();)
        at[3] = ':';
    }
    ScopedTempDir dir;
    ASSERT_EQ(0, mkdir("out", 0755));
    ASSERT_TRUE(write_file("out/Makefile", {'a', 'l', 'l', ':'}));
    ASSERT_TRUE(write_file("V.IMG", image));
    ToolResult r = run_tool(BRISONEL_EXE, {"-S", "-O", "--output-dir", "out", "V.IMG"});
    EXPECT_EQ(
        std::string(kBanner) + "\nFile: V.IMG:Dir:" + c.shown + "   Boing                  \n",
        r.out);
    const auto files = directory_snapshot("out");
    EXPECT_EQ((std::set<std::string>{"Makefile", c.short_name}), key_set(files));
    EXPECT_TRUE(same_bytes({'a', 'l', 'l', ':'}, files.at("Makefile")));
    r = run_tool(BRISONEL_EXE, {"--json", "-S", "-N", "V.IMG"});
    EXPECT_NE(std::string::npos, r.out.find("\"output\":" + json_string(c.short_name))) << r.out;
  }
}

// A volume that gives nothing says which kind it is, and whether it had forks at all.
TEST(HfsPlus, AVolumeThatGivesNothingSaysWhy) {
  const struct {
    Bytes image;
    const char* why;
  } cases[] = {
      {build_hfsplus_volume({{"Readme", {}, tone(100, 2), 1, ""}}),
       "an HFS Plus disk image without resource forks"},
      {build_hfsplus_volume({{"Junk", tone(300, 5), {}, 1, ""}}),
       "an HFS Plus disk image without valid resource forks"},
      {build_hfs_volume({{"Junk", tone(300, 5), {}, 1}}),
       "an HFS disk image without valid resource forks"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    ToolResult r;
    converted_files("V.IMG", c.image, {}, &r);
    EXPECT_EQ(std::string("brisonel: V.IMG: ") + c.why + "\n", r.err);
    EXPECT_EQ(0, r.status);
  }
}

// Files macOS compressed (their link's target too) and what lies in the private folders, at
// any depth, are not listed; a file beside them is.
TEST(HfsPlus, CompressedAndPrivateFilesArePassedOver) {
  std::vector<PlusFile> files = {
      {"Plain", kBoing, {}, 1, ""},
      {"Squeezed", kClick, {}, 1, ""},
      {"Target", kClick, {}, 1, ""},
      {"Link", {}, {}, 1, "Target"},
      {".HFS+ Private Directory Data\r:Direct", kClick, {}, 1, ""},
      {".HFS+ Private Directory Data\r:dir_77:Inner", kClick, {}, 1, ""},
      {".HFS+ Private Directory Data\r:dir_77:Deeper:Inner", kClick, {}, 1, ""},
  };
  files[1].compressed = true;
  files[2].compressed = true;
  ToolResult r;
  const auto got = converted_files("V.IMG", build_hfsplus_volume(files), {}, &r);
  EXPECT_EQ(std::string(kBanner) + "\nFile: V.IMG:Plain    Boing                  \n", r.out);
  EXPECT_EQ((std::set<std::string>{"Boing.WAV"}), key_set(got));
  EXPECT_EQ(0, r.status);
}

// Cut anywhere, a volume is not one, or damaged with what could be read, or (cut only in its
// free space) read whole.
TEST(HfsPlus, TruncatedAtManyOffsets) {
  const Bytes volume = build_hfsplus_volume(sample_files());
  ToolResult whole;
  converted_files("CUT.DMG", volume, {"-N"}, &whole);
  ScopedTempDir dir;
  for (size_t len = 0; len < volume.size(); len += len < 4096 ? 331 : 4093) {
    SCOPED_TRACE(len);
    ASSERT_TRUE(write_file("CUT.DMG", Bytes(volume.begin(), volume.begin() + len)));
    ToolResult r = run_tool(BRISONEL_EXE, {"-N", "CUT.DMG"});
    const bool skipped = r.out == kBanner && r.status == 0;
    const bool damaged =
        r.out.find("\n** Damaged disk image CUT.DMG\n") != std::string::npos && r.status == 2;
    EXPECT_TRUE(skipped || damaged || (r.out == whole.out && r.status == 0)) << r.out;
  }
}

}  // namespace

namespace {

// dmg2img runs here (it answers -V).
bool have_dmg2img() { return system("dmg2img -V >/dev/null 2>&1") == 0; }

// .dmg images, every chunk kind, in several tables, their data out of disk order, around an
// HFS Plus disk and an HFS volume: each converts as its disk does.
TEST(Dmg, ConvertLikeTheDiskInside) {
  const Bytes plus_disk = build_gpt_disk(build_hfsplus_volume(sample_files()));
  const Bytes hfs = build_hfs_volume({{"Sounds:Effects", kBoing, {}, 1}, {"Top", kClick, {}, 3}});
  // A sound of noise, which compresses to more than one piece of a chunk's data read at once.
  std::vector<PlusFile> noisy_files = sample_files();
  Bytes noise(400000);
  uint32_t seed = 1;
  for (uint8_t& b : noise) b = static_cast<uint8_t>((seed = seed * 1103515245u + 12345u) >> 24);
  noisy_files.push_back({"Noise", one_sound_fork("Noise", noise), {}, 1, ""});
  const Bytes noisy_disk = build_gpt_disk(build_hfsplus_volume(noisy_files));
  // Bytes after each compressed stream's end, which are let be.
  UdifOptions trailing = {{"zlib", "bzip2"}, 64, 1, false};
  trailing.edit_chunk = [](size_t, Bytes* data) { data->insert(data->end(), {0x55, 0xAA}); };
  const struct {
    const char* name;
    const Bytes* disk;
    UdifOptions options;
  } cases[] = {
      {"zlib", &plus_disk, {{"zlib"}, 64, 1, false}},
      {"bzip2", &plus_disk, {{"bzip2"}, 128, 1, false}},
      {"ADC", &plus_disk, {{"adc"}, 32, 1, false}},
      {"raw", &plus_disk, {{"raw"}, 64, 1, false}},
      {"every kind, three tables, out of order",
       &plus_disk,
       {{"zlib", "bzip2", "raw", "adc"}, 16, 3, true}},
      {"an HFS volume", &hfs, {{"adc", "zlib"}, 8, 2, false}},
      {"LZMA", &plus_disk, {{"lzma", "zlib"}, 64, 2, false}},
      {"zlib chunks of 1 MiB, read in pieces", &noisy_disk, {{"zlib"}, 2048, 1, false}},
      {"bzip2 chunks of 1 MiB, read in pieces", &noisy_disk, {{"bzip2"}, 2048, 1, false}},
      {"bytes after each stream", &plus_disk, trailing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes dmg = wrap_udif(*c.disk, c.options);
    ToolResult as_disk, as_dmg;
    const auto want = converted_files("GAME.DMG", *c.disk, {"-C"}, &as_disk);
    EXPECT_TRUE(same_files(want, converted_files("GAME.DMG", dmg, {"-C"}, &as_dmg)));
    EXPECT_EQ(as_disk.out, as_dmg.out);
    EXPECT_EQ(0, as_dmg.status);
    EXPECT_FALSE(want.empty());
    // dmg2img reads no LZMA chunks.
    if (have_dmg2img() && !c.options.shuffled && c.options.kinds[0] != "lzma") {
      // dmg2img, an independent reader, makes the same disk of the kit's image.
      ScopedTempDir dir;
      ASSERT_TRUE(write_file("in.dmg", dmg));
      ASSERT_EQ(0, system("dmg2img -s -i in.dmg -o out.raw >/dev/null 2>&1"));
      Bytes raw;
      ASSERT_TRUE(read_file("out.raw", &raw));
      Bytes padded = *c.disk;
      padded.resize((padded.size() + 511) / 512 * 512, 0);
      EXPECT_TRUE(same_bytes(padded, raw));
    }
  }
}

// The .dmg `dmg` with its property list replaced by what `edit` makes of it.
Bytes with_plist(const Bytes& dmg, const std::function<std::string(std::string)>& edit) {
  const size_t koly = dmg.size() - 512;
  const ByteView trailer{&dmg[koly], 512};
  const size_t at = read_be32(trailer, 220), len = read_be32(trailer, 228);
  const std::string xml = edit(
      std::string(dmg.begin() + static_cast<long>(at), dmg.begin() + static_cast<long>(at + len)));
  Bytes out(dmg.begin(), dmg.begin() + static_cast<long>(at));
  out.insert(out.end(), xml.begin(), xml.end());
  out.insert(out.end(), dmg.begin() + static_cast<long>(koly), dmg.end());
  put_be32(out, out.size() - 512 + 228, static_cast<uint32_t>(xml.size()));
  return out;
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  EXPECT_NE(std::string::npos, at) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// A property list is read as XML, however its writer laid it out: comments and CDATA, keys
// in another order, other arrays before the block tables'; a decoy in a comment or under
// another key is no table, and XML that isn't well formed is damage.
// The chunk cache holds what it may beside each decoder (two chunks beside bzip2's, three
// beside the others), and keeps the chunk a walk comes back to most (a volume's catalog),
// not the one read last, when a read goes on across two others.
TEST(Dmg, TheCacheKeepsTheChunkComeBackTo) {
  ScopedTempDir dir;
  const Bytes disk = noise(4 << 20, 5);
  for (const char* kind : {"bzip2", "zlib"}) {
    SCOPED_TRACE(kind);
    UdifOptions options;
    options.kinds = {kind};
    options.chunk_sectors = 2048;  // 1 MiB
    ASSERT_TRUE(write_file("D.DMG", wrap_udif(disk, options)));
    const int fd = open("D.DMG", O_RDONLY);
    ASSERT_GE(fd, 0);
    struct stat st;
    ASSERT_EQ(0, fstat(fd, &st));
    UdifImage image;
    ASSERT_EQ(UdifResult::kOpened, open_udif(fd, static_cast<uint64_t>(st.st_size), &image));
    const size_t room = std::string(kind) == "bzip2" ? kBzip2CacheBytes : kCacheBytes;
    auto read = [&](uint64_t at, size_t len) {
      Bytes got(len);
      size_t n = 0;
      ASSERT_EQ(0, read_udif(&image, got.data(), len, at, &n));
      ASSERT_EQ(len, n);
      EXPECT_TRUE(std::equal(got.begin(), got.end(), disk.begin() + static_cast<long>(at)));
      size_t kept = 0;
      for (const UdifImage::Decoded& slot : image.cache) kept += slot.bytes.size();
      EXPECT_LE(kept, room);
    };
    auto holds = [&](size_t chunk) {
      return std::any_of(image.cache.begin(), image.cache.end(),
                         [chunk](const UdifImage::Decoded& slot) { return slot.chunk == chunk; });
    };
    const uint64_t mib = 1 << 20;
    for (uint64_t k = 0; k < 4; ++k) {  // the catalog's chunk between a file's reads
      read(100 + k, 16);
      read(mib + k * 4096, 512);
    }
    read(2 * mib - 256, 512);  // across the second chunk and the third
    EXPECT_TRUE(holds(0));
    read(3 * mib - 256, 512);  // across the third and the fourth
    EXPECT_TRUE(holds(0));
    close(fd);
  }
}

TEST(Dmg, PropertyListsAreReadAsXml) {
  const Bytes dmg = wrap_udif(build_hfs_volume({{"Sounds:Effects", kBoing, {}, 1}}), {});
  ToolResult plain;
  const auto want = converted_files("GAME.DMG", dmg, {}, &plain);
  ASSERT_FALSE(want.empty());
  const std::string decoy =
      "<key>blkx</key><array><dict><key>Data</key><data>AAAA</data></dict></array>";
  const struct {
    const char* name;
    std::function<std::string(std::string)> edit;
    bool read;
  } cases[] = {
      {"a decoy in a comment",
       [&](std::string x) {
         return replaced(x, "<key>resource-fork</key>",
                         "<!-- " + decoy + " --><key>resource-fork</key>");
       },
       true},
      {"a decoy under another key, and an empty array first",
       [&](std::string x) {
         return replaced(x, "<key>resource-fork</key>",
                         "<key>other</key><dict>" + decoy +
                             "</dict><key>plst</key><array/>"
                             "<key>resource-fork</key>");
       },
       true},
      {"the table's text in CDATA",
       [](std::string x) {
         x = replaced(x, "<data>", "<data><![CDATA[");
         return replaced(x, "</data>", "]]></data>");
       },
       true},
      {"Name before Data",
       [](std::string x) {
         const size_t data = x.find("\t\t\t\t<key>Data</key>");
         const size_t name = x.find("\t\t\t\t<key>Name</key>");
         const size_t end = x.find("</dict>", name);
         const std::string name_part = x.substr(name, end - name);
         x.erase(name, end - name);
         x.insert(data, name_part);
         return x;
       },
       true},
      {"a resource fork nested under another key",
       [&](std::string x) {
         return replaced(x, "<key>resource-fork</key>",
                         "<key>old</key><dict><key>resource-fork</key><dict>" + decoy +
                             "</dict></dict><key>resource-fork</key>");
       },
       true},
      {"a table's text with a byte base64 has not",
       [](std::string x) { return replaced(x, "<data>\n\t\t\t\t", "<data>\n\t\t\t\t!"); }, false},
      {"not well formed", [](std::string x) { return replaced(x, "</array>", "</dict>"); }, false},
      {"no blkx array",
       [](std::string x) { return replaced(x, "<key>blkx</key>", "<key>blk</key>"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ToolResult r;
    const auto got = converted_files("GAME.DMG", with_plist(dmg, c.edit), {}, &r);
    if (c.read) {
      EXPECT_TRUE(same_files(want, got));
      EXPECT_EQ(plain.out, r.out);
    } else {
      EXPECT_TRUE(got.empty());
      EXPECT_EQ(std::string(kBanner) + "\n** Damaged disk image GAME.DMG\n", r.out);
    }
  }
}

// ADC: the three forms, a copy overlapping what it writes, and damage.
TEST(Dmg, AdcDecoding) {
  const Bytes text = tone(5000, 7);
  const Bytes encoded = adc_encode(text);
  Bytes out(text.size());
  EXPECT_TRUE(adc_decode(encoded.data(), encoded.size(), out.data(), out.size()));
  EXPECT_TRUE(same_bytes(text, out));
  // "ab", then a two-byte copy of 5 from 2 back ("ababa"), then a three-byte one of 4 from 1.
  const Bytes stream = {0x81, 'a', 'b', 0x08, 0x01, 0x40, 0x00, 0x00};
  Bytes small(11);
  ASSERT_TRUE(adc_decode(stream.data(), stream.size(), small.data(), small.size()));
  EXPECT_EQ(std::string("abababaaaaa"), std::string(small.begin(), small.end()));
  const Bytes too_far = {0x80, 'a', 0x00, 0x05};  // a copy from before the start
  EXPECT_FALSE(adc_decode(too_far.data(), too_far.size(), small.data(), 4));
  EXPECT_FALSE(adc_decode(stream.data(), stream.size(), small.data(), 12));  // too short
  // A literal or a copy that would run past the output is damage, and writes nothing past it.
  const Bytes long_literal = {0x81, 'a', 'b', 0x83, 'c', 'd', 'e', 'f'};
  const Bytes long_copy = {0x81, 'a', 'b', 0x44, 0x00, 0x01};
  for (const Bytes& bad : {long_literal, long_copy}) {
    Bytes guarded(16, '#');
    EXPECT_FALSE(adc_decode(bad.data(), bad.size(), guarded.data(), 5));
    EXPECT_EQ(std::string(11, '#'), std::string(guarded.begin() + 5, guarded.end()));
  }
}

// A block table's chunk records, for the rows that change them: where record k starts.
size_t record_at(size_t k) { return 204 + 40 * k; }
size_t records_in(const Bytes& table) {
  return read_be32(ByteView{table.data(), table.size()}, 200);
}
uint32_t record_type(const Bytes& table, size_t k) {
  return read_be32(ByteView{table.data(), table.size()}, record_at(k));
}
uint64_t be64_at(const Bytes& b, size_t at) {
  const ByteView v{b.data(), b.size()};
  return uint64_t{read_be32(v, at)} << 32 | read_be32(v, at + 4);
}
void put_be64_at(Bytes& b, size_t at, uint64_t v) {
  put_be32(b, at, static_cast<uint32_t>(v >> 32));
  put_be32(b, at + 4, static_cast<uint32_t>(v));
}
// The first two records of chunks with data.
std::vector<size_t> data_records(const Bytes& table) {
  std::vector<size_t> found;
  for (size_t k = 0; k < records_in(table); ++k)
    if (record_type(table, k) != 0 && record_type(table, k) != 0xFFFFFFFF) found.push_back(k);
  return found;
}
void add_record(Bytes* table, size_t before, uint32_t type, uint64_t sector, uint64_t count) {
  Bytes r(40, 0);
  put_be32(r, 0, type);
  put_be64_at(r, 8, sector);
  put_be64_at(r, 16, count);
  table->insert(table->begin() + static_cast<long>(record_at(before)), r.begin(), r.end());
  put_be32(*table, 200, static_cast<uint32_t>(records_in(*table) + 1));
}

// Tables and data laid out as writers may lay them: the image reads as the plain one.
TEST(Dmg, BlockTablesAsWritersLayThem) {
  const Bytes disk = build_gpt_disk(build_hfsplus_volume(sample_files()));
  UdifOptions plain_options;
  plain_options.kinds = {"zlib", "raw", "adc"};
  plain_options.chunk_sectors = 16;
  ToolResult plain;
  const auto want = converted_files("GAME.DMG", wrap_udif(disk, plain_options), {}, &plain);
  ASSERT_EQ(4u, want.size());
  UdifOptions free_and_comment = plain_options;
  free_and_comment.edit_table = [](Bytes* t) {
    const size_t end = records_in(*t) - 1;
    const uint64_t last = be64_at(*t, record_at(end) + 8);
    add_record(t, end, 0x7FFFFFFE, 0, 0);  // a comment
    add_record(t, end, 2, last, 0);        // free space
  };
  UdifOptions offsets = plain_options;
  // The data 4,096 bytes in: the trailer says the data fork starts at 2,048, and each table
  // that its data lies 2,048 bytes into it.
  offsets.data_fork_at = 4096;
  offsets.edit_table = [](Bytes* t) { put_be64_at(*t, 24, 2048); };
  UdifOptions after_end = plain_options;
  after_end.edit_table = [](Bytes* t) {
    add_record(t, records_in(*t), 0x12345678, 1u << 30, 1u << 30);  // past the end record
  };
  const struct {
    const char* name;
    UdifOptions options;
  } cases[] = {
      {"free and comment records", free_and_comment},
      {"a data fork and a table data offset not 0", offsets},
      {"a record after the end record", after_end},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ToolResult r;
    Bytes image = wrap_udif(disk, c.options);
    if (c.options.data_fork_at) put_be64_at(image, image.size() - 512 + 24, 2048);
    EXPECT_TRUE(same_files(want, converted_files("GAME.DMG", image, {}, &r)));
    EXPECT_EQ(plain.out, r.out);
    EXPECT_EQ(0, r.status);
  }
}

TEST(Dmg, DamagedOnesAreReported) {
  const Bytes disk = build_gpt_disk(build_hfsplus_volume(sample_files()));
  const Bytes dmg = wrap_udif(disk, {{"zlib"}, 64, 1, false});
  // Damage done through the kit: to a table, or to the first chunk's data.
  auto with_table = [&](std::function<void(Bytes*)> edit) {
    UdifOptions o;
    o.edit_table = edit;
    return wrap_udif(disk, o);
  };
  auto with_chunk = [&](const char* kind, std::function<void(Bytes*)> edit) {
    UdifOptions o;
    o.kinds = {kind};
    o.edit_chunk = [edit](size_t k, Bytes* data) {
      if (k == 0) edit(data);
    };
    return wrap_udif(disk, o);
  };
  const Bytes few(100, 7);  // what a chunk that decodes short holds
  auto zlib_of = [](const Bytes& b) {
    uLongf len = compressBound(static_cast<uLong>(b.size()));
    Bytes out(len);
    compress(out.data(), &len, b.data(), static_cast<uLong>(b.size()));
    out.resize(len);
    return out;
  };
  auto bzip2_of = [](const Bytes& b) {
    unsigned len = 1000;
    Bytes out(len);
    BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &len,
                             reinterpret_cast<char*>(const_cast<uint8_t*>(b.data())),
                             static_cast<unsigned>(b.size()), 9, 0, 0);
    out.resize(len);
    return out;
  };
  auto lzma_of = [](const Bytes& b) {
    Bytes out(lzma_stream_buffer_bound(b.size()));
    size_t len = 0;
    lzma_easy_buffer_encode(1, LZMA_CHECK_NONE, nullptr, b.data(), b.size(), out.data(), &len,
                            out.size());
    out.resize(len);
    return out;
  };
  // The last chunk (sectors past the volume, never read) one sector longer than its table.
  Bytes tailed_disk = disk;
  tailed_disk.resize((disk.size() + 32767) / 32768 * 32768, 0);
  tailed_disk.resize(tailed_disk.size() + 32768, 0xEE);
  UdifOptions past_table;
  past_table.edit_table = [](Bytes* t) {
    const size_t last = record_at(data_records(*t).back()) + 16;
    put_be64_at(*t, last, be64_at(*t, last) + 1);
  };
  // The trailer's disk ends before the tables do, though not before the volume.
  Bytes longer_disk = disk;
  longer_disk.resize(disk.size() + 128 * 512, 0);
  UdifOptions fewer_sectors;
  fewer_sectors.claimed_sectors = longer_disk.size() / 512 - 10;
  Bytes huge_disk(9000 * 512, 0);  // one chunk of more than 4 MiB
  huge_disk[0] = 1;
  UdifOptions huge_chunk;
  huge_chunk.chunk_sectors = 9000;
  const size_t koly = dmg.size() - 512;
  Bytes bad_version = dmg;
  put_be32(bad_version, koly + 4, 3);
  Bytes xml_outside = dmg;
  put_be32(xml_outside, koly + 216 + 4, 0x7FFFFFF0);
  Bytes bad_chunk = dmg;  // the first chunk's zlib data damaged
  bad_chunk[10] ^= 0xFF;
  const struct {
    const char* name;
    Bytes image;
  } cases[] = {
      {"trailer of version 3", bad_version},
      {"XML outside the file", xml_outside},
      {"a chunk that doesn't decode", bad_chunk},
      {"a table counting more records than it has",
       with_table([](Bytes* t) { put_be32(*t, 200, static_cast<uint32_t>(records_in(*t) + 1)); })},
      {"a table without its mark", with_table([](Bytes* t) { (*t)[0] = 'x'; })},
      {"overlapping chunks", with_table([](Bytes* t) {
         const std::vector<size_t> d = data_records(*t);
         put_be64_at(*t, record_at(d[1]) + 8, be64_at(*t, record_at(d[0]) + 8) + 1);
       })},
      {"a chunk past its table's sectors", wrap_udif(tailed_disk, past_table)},
      {"a chunk's data past the file", with_table([](Bytes* t) {
         put_be64_at(*t, record_at(data_records(*t)[0]) + 24, uint64_t{1} << 40);
       })},
      {"a disk shorter than its tables", wrap_udif(longer_disk, fewer_sectors)},
      {"a chunk of more than 4 MiB", wrap_udif(huge_disk, huge_chunk)},
      {"a zlib chunk that decodes short", with_chunk("zlib", [&](Bytes* d) { *d = zlib_of(few); })},
      {"a bzip2 chunk that decodes short",
       with_chunk("bzip2", [&](Bytes* d) { *d = bzip2_of(few); })},
      {"a zlib chunk that decodes long",
       with_chunk("zlib", [&](Bytes* d) { *d = zlib_of(Bytes(64 * 512 + 1, 7)); })},
      {"a bzip2 chunk that decodes long",
       with_chunk("bzip2", [&](Bytes* d) { *d = bzip2_of(Bytes(64 * 512 + 1, 7)); })},
      {"a zlib chunk cut before its end", with_chunk("zlib", [](Bytes* d) { d->pop_back(); })},
      {"a bzip2 chunk cut before its end", with_chunk("bzip2", [](Bytes* d) { d->pop_back(); })},
      {"a bzip2 chunk damaged", with_chunk("bzip2", [](Bytes* d) { (*d)[d->size() / 2] ^= 0x5A; })},
      {"an LZMA chunk that decodes short",
       with_chunk("lzma", [&](Bytes* d) { *d = lzma_of(few); })},
      {"a raw chunk shorter than its sectors", with_chunk("raw", [](Bytes* d) { d->resize(100); })},
      {"an ADC literal past the chunk's end",
       with_chunk("adc",
                  [](Bytes* d) {
                    // 32,640 bytes as literals, a copy of 67, then a literal of 128 where 61 are
                    // left.
                    d->clear();
                    for (int k = 0; k < 255; ++k) {
                      d->push_back(0xFF);
                      d->insert(d->end(), 128, 'x');
                    }
                    d->insert(d->end(), {0x7F, 0x00, 0x00, 0xFF});
                    d->insert(d->end(), 128, 'y');
                  })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_damaged(c.image);
  }
  // A chunk of a fork's data that doesn't decode: the files read before it are listed, then
  // the image is reported damaged.
  UdifOptions mid_fork;
  mid_fork.edit_chunk = [&](size_t k, Bytes* data) {
    if (k == disk.size() / 512 / 64 / 2 && data->size() > 100) (*data)[data->size() / 2] ^= 0xFF;
  };
  ToolResult listed;
  converted_files("BAD.DMG", wrap_udif(disk, mid_fork), {"-N"}, &listed);
  EXPECT_NE(std::string::npos, listed.out.find("\nFile: BAD.DMG:")) << listed.out;
  expect_damaged(wrap_udif(disk, mid_fork));
  // Cut anywhere: the trailer is gone (not an image) or the image is damaged or whole.
  ScopedTempDir dir;
  for (size_t len = 0; len < dmg.size(); len += 97) {
    SCOPED_TRACE(len);
    ASSERT_TRUE(write_file("CUT.DMG", Bytes(dmg.begin(), dmg.begin() + static_cast<long>(len))));
    const ToolResult r = run_tool(BRISONEL_EXE, {"-N", "CUT.DMG"});
    EXPECT_TRUE(r.status == 0 || r.status == 2) << r.out;
  }
}

// LZFSE chunks are not decoded: they read as zeros, and the user is told once.
TEST(Dmg, LzfseChunksAreSaidToBeUnsupported) {
  UdifOptions options;
  options.kinds = {"zlib", "lzfse"};
  options.chunk_sectors = 8;
  ToolResult r;
  converted_files("NEW.DMG",
                  wrap_udif(build_gpt_disk(build_hfsplus_volume(sample_files())), options), {"-N"},
                  &r);
  const std::string note =
      "brisonel: NEW.DMG: LZFSE chunks (images of macOS 10.11 and later) are not decoded; 7z x "
      "-tdmg writes the disk inside, which brisonel reads\n";
  EXPECT_NE(std::string::npos, r.err.find(note)) << r.err;
  EXPECT_EQ(r.err.find(note), r.err.rfind(note));
}

// A fork holding a 'bcem' resource is the block map of a DiskCopy 6 (NDIF) image: said.
TEST(Dmg, NdifIsNamed) {
  ForkDesc d;
  d.resources.push_back({"bcem", 128, true, "", Bytes(128, 0)});
  ToolResult r;
  converted_files("DISK.IMG", build_fork(d), {}, &r);
  EXPECT_EQ("brisonel: DISK.IMG: NDIF disk image: convert it with a tool that reads it\n", r.err);
  EXPECT_EQ(0, r.status);
}

}  // namespace
