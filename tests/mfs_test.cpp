// MFS volumes, end to end: every file with a resource fork is listed and converted exactly as
// the same fork stored bare, from a bare volume, a DiskCopy 4.2 image, a partition and a
// MacBinary download of the image; damaged volumes are reported once, after what could be
// read, and never crash or hang.
#include <gtest/gtest.h>

#include <functional>

#include "common.h"
#include "fork_builder.h"
#include "hfs_image.h"
#include "mfs_image.h"
#include "run_tool.h"
#include "wrappers.h"

namespace {

const Bytes kBoing = one_sound_fork("Boing", tone(3000, 10));
const Bytes kBig = one_sound_fork("Big", tone(9000, 7));  // scattered over nine blocks
const Bytes kClick = one_sound_fork("Click", tone(500, 4));

std::vector<MfsFile> sample_files() {
  return {
      {"System", kBoing, {}, false},
      {"Read Me", {}, tone(700, 2), false},  // no resource fork
      {"Frag/Sound", kBig, tone(1500, 3), true},
      {"Notes", {'n', 'o', 't', ' ', 'a', ' ', 'f', 'o', 'r', 'k'}, {}, false},
      {"Clic\x8Ak", kClick, {}, false},  // Mac OS Roman: "Clicäk"
  };
}

// What converting the volume's forks bare gives, in directory order, and its quiet listing.
std::map<std::string, Bytes> bare_conversions(const std::vector<std::string>& switches) {
  ScopedTempDir dir;
  EXPECT_TRUE(write_file("System", kBoing));
  EXPECT_TRUE(write_file("Frag_Sound", kBig));
  EXPECT_TRUE(write_file("Clic\xC3\xA4k", kClick));
  std::vector<std::string> args = switches;
  args.insert(args.end(), {"System", "Frag_Sound", "Clic\xC3\xA4k"});
  run_tool(BRISONEL_EXE, args);
  auto files = directory_snapshot();
  for (const char* input : {"System", "Frag_Sound", "Clic\xC3\xA4k"}) files.erase(input);
  return files;
}

TEST(Mfs, ConvertLikeTheBareForks) {
  const Bytes volume = build_mfs_volume(sample_files());
  ASSERT_EQ(409600u, volume.size());
  const struct {
    const char* name;
    Bytes image;
  } cases[] = {
      {"MFS volume", volume},
      {"DiskCopy 4.2", wrap_diskcopy42(volume)},
      {"1440K volume", build_mfs_volume(sample_files(), {3072, 471, 46, "Big Disk"})},
      {"800K volume", build_mfs_volume(sample_files(), {2048, 392, 26, "Mid"})},
  };
  const auto bare = bare_conversions({});
  const auto bare_short = bare_conversions({"-S"});
  ASSERT_EQ(3u, bare.size());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ToolResult r;
    EXPECT_TRUE(same_files(bare, converted_files("DISK.IMG", c.image, {}, &r)));
    EXPECT_EQ(std::string(kBanner) +
                  "\nFile: DISK.IMG:System   Boing                  "
                  "\nFile: DISK.IMG:Frag/Sound   Big                    "
                  "\nFile: DISK.IMG:Clic\xC3\xA4k   Click                  \n",
              r.out);
    EXPECT_EQ("", r.err);
    EXPECT_EQ(0, r.status);
    EXPECT_TRUE(same_files(bare_short, converted_files("DISK.IMG", c.image, {"-S"}, &r)));
    // Offsets are the fork's own.
    converted_files("DISK.IMG", c.image, {"-V", "-N"}, &r);
    EXPECT_NE(std::string::npos,
              r.out.find("File: DISK.IMG:Frag/Sound   \n  Resource type: snd ;  Items: 1"
                         "\n    1. Name: Big                             Data at offset 00000100"
                         "\n      Command: 8051        0000012e - 00002456 at 22254hz"))
        << r.out;
  }
  // A ':' in a name (the flat system allows it) shows as '/', so that only the image's ':'
  // joins.
  ToolResult colon;
  converted_files("DISK.IMG", build_mfs_volume({{"A:B", kClick, {}, false}}), {"-N"}, &colon);
  EXPECT_NE(std::string::npos, colon.out.find("\nFile: DISK.IMG:A/B   Click")) << colon.out;
  // JSON names the kind.
  ScopedTempDir dir;
  ASSERT_TRUE(write_file("DISK.IMG", volume));
  const ToolResult r = run_tool(BRISONEL_EXE, {"--json", "-N", "DISK.IMG"});
  EXPECT_NE(std::string::npos, r.out.find("{\"type\":\"file\",\"path\":\"DISK.IMG:System\","
                                          "\"kind\":\"mfs\",\"inside\":\"System\"}"))
      << r.out;
}

// An MFS partition of a map, beside an HFS one; and the MacBinary download of a DiskCopy image
// of a floppy, after DiskCopy's own fork.
TEST(Mfs, InsideAPartitionMapAndAMacBinaryDownload) {
  const Bytes volume = build_mfs_volume(sample_files());
  Bytes disk = build_partitioned_disk(
      {build_hfs_volume({{"Other", one_sound_fork("Pop", tone(99, 3)), {}, 1}}), volume});
  // The second partition's type: Apple_MFS.
  const std::string mfs_type = "Apple_MFS";
  std::copy(mfs_type.begin(), mfs_type.end() + 1, disk.begin() + 1024 + 48);
  ToolResult r;
  converted_files("CD.TOAST", disk, {"-N"}, &r);
  EXPECT_NE(std::string::npos, r.out.find("\nFile: CD.TOAST:Other   Pop")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("\nFile: CD.TOAST:Frag/Sound   Big")) << r.out;

  ForkDesc dc;
  dc.resources.push_back({"vers", 1, false, "", {1, 2, 3}});
  dc.resources.push_back({"snd ", 5, true, "Own", simple_snd(tone(200, 1))});
  const Bytes bin = wrap_macbinary(build_fork(dc), 2, wrap_diskcopy42(volume));
  converted_files("FLOPPY.BIN", bin, {"-N"}, &r);
  EXPECT_EQ(std::string(kBanner) +
                "\nFile: FLOPPY.BIN     Own                    "
                "\nFile: FLOPPY.BIN:System   Boing                  "
                "\nFile: FLOPPY.BIN:Frag/Sound   Big                    "
                "\nFile: FLOPPY.BIN:Clic\xC3\xA4k   Click                  \n",
            r.out);
  EXPECT_EQ(0, r.status);
  // Without a resource fork of its own, and with a bare volume as its data.
  converted_files("FLOPPY.BIN", wrap_macbinary({}, 2, volume), {"-N"}, &r);
  EXPECT_NE(std::string::npos, r.out.find("\nFile: FLOPPY.BIN:System   Boing")) << r.out;
  EXPECT_EQ(0, r.status);
  // A download cut inside the image: neither fork is read.
  Bytes cut = wrap_macbinary({}, 2, volume);
  cut.resize(cut.size() / 2);
  converted_files("FLOPPY.BIN", cut, {"-N"}, &r);
  EXPECT_EQ(kBanner, r.out);
  // A volume of data forks only says so.
  ScopedTempDir dir;
  ASSERT_TRUE(write_file("DATA.IMG", build_mfs_volume({{"Text", {}, tone(900, 1), false}})));
  r = run_tool(BRISONEL_EXE, {"-N", "DATA.IMG"});
  EXPECT_EQ("brisonel: DATA.IMG: an MFS disk image without resource forks\n", r.err);
  // A data fork that isn't a disk changes nothing.
  converted_files("X.BIN", wrap_macbinary(build_fork(dc), 2, tone(5000, 1)), {"-N"}, &r);
  EXPECT_EQ(std::string(kBanner) + "\nFile: X.BIN          Own                    \n", r.out);
}

TEST(Mfs, DamagedVolumesAreReportedOnce) {
  MfsLayout at;
  const Bytes good = build_mfs_volume(sample_files(), {}, &at);
  auto edited = [&](const std::function<void(Bytes&)>& f) {
    Bytes b = good;
    f(b);
    return b;
  };
  const uint16_t boing = at.first_blocks[0], big = at.first_blocks[2], click = at.first_blocks[4];
  const size_t big_entry = at.entries[2];
  // What is still read: every fork, none, or all but the one damaged.
  const std::string all = "System Frag/Sound Clic\xC3\xA4k", none = "";
  const struct {
    const char* name;
    Bytes image;
    std::string read;
  } cases[] = {
      {"a block size of 0", edited([](Bytes& b) { put_be32(b, 1024 + 20, 0); }), "not a disk"},
      {"a block size of 1000", edited([](Bytes& b) { put_be32(b, 1024 + 20, 1000); }),
       "not a disk"},
      {"65,535 blocks", edited([](Bytes& b) { put_be16(b, 1024 + 18, 0xFFFF); }), "not a disk"},
      {"a 200-byte volume name", edited([](Bytes& b) { b[1024 + 36] = 200; }), "not a disk"},
      {"no directory", edited([](Bytes& b) { put_be16(b, 1024 + 16, 0); }), none},
      {"the directory past the volume", edited([](Bytes& b) { put_be16(b, 1024 + 14, 900); }),
       none},
      {"the directory at block 1", edited([](Bytes& b) { put_be16(b, 1024 + 14, 1); }), none},
      {"the map into the directory", edited([](Bytes& b) { put_be16(b, 1024 + 14, 2); }), none},
      {"the allocation area at block 1", edited([](Bytes& b) { put_be16(b, 1024 + 28, 1); }), none},
      {"a chain that loops", edited([&](Bytes& b) { set_mfs_map_entry(b, big, big); }),
       "System Clic\xC3\xA4k"},
      {"a chain that leaves the map", edited([&](Bytes& b) { set_mfs_map_entry(b, big, 393); }),
       "System Clic\xC3\xA4k"},
      {"a chain that meets a free block", edited([&](Bytes& b) { set_mfs_map_entry(b, big, 0); }),
       "System Clic\xC3\xA4k"},
      {"a chain that meets the directory mark",
       edited([&](Bytes& b) { set_mfs_map_entry(b, big, 0xFFF); }), "System Clic\xC3\xA4k"},
      {"a first block of 0xFFE", edited([&](Bytes& b) { put_be16(b, big_entry + 32, 0xFFE); }),
       "System Clic\xC3\xA4k"},
      {"a first block of 1", edited([&](Bytes& b) { put_be16(b, big_entry + 32, 1); }),
       "System Clic\xC3\xA4k"},
      {"a first block one past the map",
       edited([&](Bytes& b) { put_be16(b, at.entries[4] + 32, 393); }), "System Frag/Sound"},
      {"a length two blocks past the chain", edited([&](Bytes& b) {
         put_be32(b, big_entry + 34, be32(b.data() + big_entry + 34) + 2048);
         put_be32(b, big_entry + 38, be32(b.data() + big_entry + 38) + 2048);
       }),
       "System Clic\xC3\xA4k"},
      {"a length past its physical length",
       edited([&](Bytes& b) { put_be32(b, big_entry + 38, 1024); }), "System Clic\xC3\xA4k"},
      {"a block of two forks", edited([&](Bytes& b) { put_be16(b, at.entries[4] + 32, boing); }),
       "System Frag/Sound"},
      {"an entry across its block's end", edited([&](Bytes& b) { b[at.entries[4] + 50] = 255; }),
       "System Frag/Sound"},
      {"a flags byte without its use bit", edited([&](Bytes& b) { b[at.entries[2]] = 0x7F; }),
       "System"},
      {"cut inside a fork",
       Bytes(good.begin(),
             good.begin() + static_cast<long>(at.allocation_area + (click - 2u) * 1024 + 100)),
       "System Frag/Sound"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ToolResult r;
    converted_files("DISK.IMG", c.image, {"-N"}, &r);
    std::string read;
    for (const std::string name : {"System", "Frag/Sound", "Clic\xC3\xA4k"})
      if (r.out.find("File: DISK.IMG:" + name + " ") != std::string::npos)
        read += (read.empty() ? "" : " ") + name;
    if (c.read == "not a disk") {
      EXPECT_EQ(kBanner, r.out);
      EXPECT_EQ(0, r.status);
      continue;
    }
    EXPECT_EQ(c.read, read) << r.out;
    EXPECT_EQ(1u, count_of(r.out, "** Damaged disk image DISK.IMG")) << r.out;
    EXPECT_EQ(2, r.status);
  }
  (void)all;
}

// A volume of the most blocks, and a chain that loops back from its 3,999th block: read in
// bounded time; the flat directory of the most entries its blocks hold.
TEST(Mfs, LargestShapes) {
  std::vector<MfsFile> files;
  for (int k = 0; k < 9 * 46; ++k)
    files.push_back({"F" + std::to_string(k), one_sound_fork("Pop", tone(40, 3)), {}, false});
  MfsLayout at;
  Bytes v = build_mfs_volume(files, {512, 4093, 46, "Many"}, &at);
  ToolResult r;
  converted_files("MANY.IMG", v, {"-N"}, &r);
  EXPECT_EQ(files.size(), count_of(r.out, "\nFile: MANY.IMG:F"));
  EXPECT_EQ(0, r.status);
  // One fork of every block, its chain looping at the end.
  Bytes huge(4093 * 512 - 200, 0);
  const Bytes fork = one_sound_fork("Long", tone(4000, 2));
  std::copy(fork.begin(), fork.end(), huge.begin());
  v = build_mfs_volume({{"Long", huge, {}, false}}, {512, 4093, 46, "Full"}, &at);
  set_mfs_map_entry(v, 4000, 2);  // back to the start
  put_be32(v, at.entries[0] + 34, 4093 * 512);
  put_be32(v, at.entries[0] + 38, 4093 * 512);
  converted_files("FULL.IMG", v, {"-N"}, &r);
  EXPECT_EQ(1u, count_of(r.out, "** Damaged disk image FULL.IMG")) << r.out;
}

}  // namespace
