// HFS disk images, end to end: every file with a resource fork is listed and converted exactly
// as the same fork stored bare; damaged images are reported once, never crash or hang.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "common.h"
#include "fork_builder.h"
#include "hfs_image.h"
#include "run_tool.h"
#include "wrappers.h"

namespace {

const Bytes kBoing = one_sound_fork("Boing", tone(3000, 10));
const Bytes kBig = one_sound_fork("Big", tone(20000, 7));  // split into 9 pieces below
const Bytes kClick = one_sound_fork("Click", tone(500, 4));

std::vector<ImageFile> sample_files() {
  return {
      {"Sounds:Effects", kBoing, {}, 1},
      {"Sounds:Deep:Frag", kBig, tone(700, 3), 9},
      {"Readme", {}, tone(100, 2), 1},  // no resource fork
      {"Notes", {'n', 'o', 't', ' ', 'a', ' ', 'f', 'o', 'r', 'k'}, {}, 1},
      {"Top", kClick, {}, 1},
  };
}

// What converting the image's forks bare gives, in catalog order.
std::map<std::string, Bytes> bare_conversions(const std::vector<std::string>& switches) {
  ScopedTempDir dir;
  EXPECT_TRUE(write_file("Top", kClick));
  EXPECT_TRUE(write_file("Effects", kBoing));
  EXPECT_TRUE(write_file("Frag", kBig));
  std::vector<std::string> args = switches;
  args.insert(args.end(), {"Top", "Effects", "Frag"});
  run_tool(BRISONEL_EXE, args);
  auto files = directory_snapshot();
  for (const char* input : {"Top", "Effects", "Frag"}) files.erase(input);
  return files;
}

TEST(DiskImages, ConvertLikeTheBareForks) {
  const Bytes volume = build_hfs_volume(sample_files());
  const struct {
    const char* name;
    Bytes image;
  } cases[] = {
      {"HFS volume", volume},
      {"DiskCopy 4.2", wrap_diskcopy42(volume)},
      {"partition map", build_partitioned_disk({volume})},
  };
  const auto bare = bare_conversions({});
  const auto bare_short = bare_conversions({"-S"});
  ASSERT_EQ(3u, bare.size());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ToolResult r;
    EXPECT_TRUE(same_files(bare, converted_files("GAME.DSK", c.image, {}, &r)));
    EXPECT_EQ(std::string(kBanner) +
                  "\nFile: GAME.DSK:Top   Click                  "
                  "\nFile: GAME.DSK:Sounds:Effects   Boing                  "
                  "\nFile: GAME.DSK:Sounds:Deep:Frag   Big                    \n",
              r.out);
    EXPECT_EQ(0, r.status);
    EXPECT_TRUE(same_files(bare_short, converted_files("GAME.DSK", c.image, {"-S"}, &r)));
    // Offsets are the fork's own.
    converted_files("GAME.DSK", c.image, {"-V", "-N"}, &r);
    EXPECT_NE(std::string::npos,
              r.out.find("File: GAME.DSK:Sounds:Deep:Frag   \n  Resource type: snd ;  Items: 1"
                         "\n    1. Name: Big                             Data at offset 00000100"
                         "\n      Command: 8051        0000012e - 00004f4e at 22254hz"))
        << r.out;
  }

  // Every HFS partition of a map is read.
  ToolResult r;
  const Bytes two = build_partitioned_disk(
      {volume, build_hfs_volume({{"Other", one_sound_fork("Pop", tone(99, 3)), {}, 2}}, "Two")});
  converted_files("CD.TOAST", two, {"-N"}, &r);
  EXPECT_NE(std::string::npos, r.out.find("\nFile: CD.TOAST:Other   Pop")) << r.out;
}

// A DiskCopy 4.2 header that says its disk is empty holds no image.
TEST(DiskImages, AnEmptyDiskCopyImageIsNone) {
  Bytes empty_diskcopy = wrap_diskcopy42(build_hfs_volume(sample_files()));
  put_be32(empty_diskcopy, 64, 0);
  ToolResult r;
  EXPECT_TRUE(converted_files("X.IMAGE", empty_diskcopy, {"-V"}, &r).empty());
  EXPECT_EQ(kBanner, r.out);
  EXPECT_EQ(0, r.status);
}

// hfsutils runs here (its commands answer --version).
bool have_hfsutils() {
  return system("hformat --version >/dev/null 2>&1 && hmount --version >/dev/null 2>&1") == 0;
}

// A volume of 12,000 files: a catalog of some 3,000 nodes, whose node map goes on past the
// header node. Every file is read, and hfsutils (where installed) reads the image too.
TEST(DiskImages, ManyFiles) {
  const Bytes fork = one_sound_fork("Pop", tone(40, 3));
  std::vector<ImageFile> files;
  for (int k = 0; k < 12000; ++k) files.push_back({"F" + std::to_string(k), fork, {}, 1});
  ScopedTempDir dir;
  ASSERT_TRUE(write_file("MANY.DSK", build_hfs_volume(files)));
  const ToolResult r = run_tool(BRISONEL_EXE, {"-N", "MANY.DSK"});
  EXPECT_EQ(0, r.status);
  size_t listed = 0;
  for (size_t at = r.out.find("\nFile: MANY.DSK:F"); at != std::string::npos;
       at = r.out.find("\nFile: MANY.DSK:F", at + 1))
    ++listed;
  EXPECT_EQ(12000u, listed);
  if (have_hfsutils()) {
    setenv("HOME", dir.path.c_str(), 1);  // hfsutils keeps its current volume in ~/.hcwd
    EXPECT_EQ(0, system("hmount MANY.DSK >/dev/null && [ \"$(hls -1 | wc -l)\" = 12000 ] && "
                        "humount >/dev/null"));
  }
}

// Hostile images read in bounded memory and time: folders nested 3,000 deep (the path of
// each is built when a file in it is reached, never kept for all), and a partition map of
// 30,000 entries that all name one volume (read once; the rest is damage).
TEST(DiskImages, HostileShapesStayBounded) {
  const Bytes fork = one_sound_fork("Pop", tone(40, 3));
  std::string deep;
  for (int k = 0; k < 3000; ++k) deep += "Folder:";
  const Bytes nested = build_hfs_volume({{deep + "Bottom", fork, {}, 1}, {"Top", fork, {}, 1}});
  Bytes map = build_partitioned_disk({build_hfs_volume({{"One", fork, {}, 1}})});
  {
    // More entries, each a copy of the volume's: one block each, the map grown to hold them.
    const size_t volume_at = size_t{read_be32(ByteView{map.data() + 1024, 512}, 8)} * 512;
    Bytes grown(map.begin(), map.begin() + 1024 + 512);
    Bytes entry(map.begin() + 1024, map.begin() + 1024 + 512);
    const uint32_t entries = 30000;
    const uint32_t moved = (1 + entries + 1) * 512;
    put_be32(entry, 8, moved / 512);
    grown.resize(1024);
    for (uint32_t k = 1; k < entries; ++k) grown.insert(grown.end(), entry.begin(), entry.end());
    grown.resize(moved, 0);
    grown.insert(grown.end(), map.begin() + static_cast<long>(volume_at), map.end());
    for (uint32_t k = 1; k <= entries; ++k) put_be32(grown, 512 * size_t{k} + 4, entries);
    put_be32(grown, 512 + 8, 1);  // the map's own entry
    put_be32(grown, 512 + 12, entries);
    map = grown;
  }
  ScopedTempDir dir;
  ASSERT_TRUE(write_file("DEEP.DSK", nested));
  ASSERT_TRUE(write_file("MANY.TOAST", map));
  // Under a limit of 16 MiB of address space where the tool's memory is its own.
  RunOptions bounded;
  if (memory_is_measured()) bounded.memory_limit = 16 << 20;
  ToolResult r = run_tool(BRISONEL_EXE, {"-N", "DEEP.DSK"}, bounded);
  std::string path;
  for (int k = 0; k < 3000; ++k) path += "Folder:";
  EXPECT_EQ(std::string(kBanner) +
                "\nFile: DEEP.DSK:Top   Pop                    \nFile: DEEP.DSK:" + path +
                "Bottom   Pop                    \n",
            r.out);
  EXPECT_EQ(0, r.status);
  r = run_tool(BRISONEL_EXE, {"-N", "MANY.TOAST"}, bounded);
  EXPECT_EQ(
      std::string(kBanner) +
          "\nFile: MANY.TOAST:One   Pop                    \n** Damaged disk image MANY.TOAST\n",
      r.out);
  EXPECT_EQ(2, r.status);
}

// Where the catalog's header node lies in a volume made by build_hfs_volume.
size_t catalog_at(const Bytes& v) {
  const ByteView mdb{v.data() + 1024, 162};
  return read_be16(mdb, 28) * size_t{512} + read_be16(mdb, 150) * size_t{512};
}

// Sets the parent folder in every catalog key of `name` in folder `parent` to `to`.
void set_key_parent(Bytes& v, uint32_t parent, const std::string& name, uint32_t to) {
  Bytes key;
  put_be32(key, 0, parent);
  key.push_back(static_cast<uint8_t>(name.size()));
  key.insert(key.end(), name.begin(), name.end());
  int found = 0;
  for (auto at = std::search(v.begin(), v.end(), key.begin(), key.end()); at != v.end();
       at = std::search(at + 1, v.end(), key.begin(), key.end())) {
    put_be32(v, static_cast<size_t>(at - v.begin()), to);
    ++found;
  }
  ASSERT_GT(found, 0) << name;
}

TEST(DiskImages, DamagedOnesAreReportedOnce) {
  const Bytes volume = build_hfs_volume(sample_files());
  const size_t catalog = catalog_at(volume);
  const ByteView header{volume.data() + catalog + 14, 106};
  const uint32_t root = read_be32(header, 2);
  const uint32_t first_leaf = read_be32(header, 10);
  ASSERT_NE(root, first_leaf);  // the catalog has an index node
  // "Sounds" (folder 16) and "Sounds:Deep" (17) made each other's parent.
  Bytes parents_loop = volume;
  set_key_parent(parents_loop, 2, "Sounds", 17);
  // The first leaf's last record ending one byte into the node's offset table.
  Bytes past_offsets = volume;
  const size_t leaf = catalog + size_t{first_leaf} * 512;
  const size_t records = read_be16(ByteView{&volume[leaf], 512}, 10);
  put_be16(past_offsets, leaf + 512 - 2 * (records + 1),
           static_cast<uint16_t>(512 - 2 * (records + 1) + 1));
  Bytes leaf_is_index = volume;
  put_be32(leaf_is_index, catalog + 14 + 10, root);
  Bytes leaf_marked_index = volume;  // leaf records in a node that says it is an index node
  leaf_marked_index[leaf + 8] = 0x00;
  Bytes leaf_is_header = volume;
  put_be32(leaf_is_header, catalog + 14 + 10, 0);
  // The second file's fork in the blocks of the first's: read once, then damage.
  Bytes shared = build_hfs_volume({{"A", kClick, {}, 1}, {"B", kClick, {}, 1}});
  {
    const size_t cat = catalog_at(shared);
    const ByteView h{shared.data() + cat + 14, 106};
    const size_t first = cat + size_t{read_be32(h, 10)} * 512;
    // The file records of A and B, found by their resource fork extents (data offset 86).
    std::vector<size_t> extents;
    for (size_t at = first; at + 4 < first + 512; ++at)
      if (memcmp(&shared[at], "rsrcRSED", 8) == 0) extents.push_back(at - 4 + 86);
    ASSERT_EQ(2u, extents.size());
    memcpy(&shared[extents[1]], &shared[extents[0]], 12);
  }
  // B's key says its name is longer than the key.
  Bytes name_past_key = build_hfs_volume({{"A", kClick, {}, 1}, {"B", kClick, {}, 1}});
  {
    const size_t cat = catalog_at(name_past_key);
    const ByteView h{name_past_key.data() + cat + 14, 106};
    const size_t first = cat + size_t{read_be32(h, 10)} * 512;
    size_t at = first;
    while (at + 8 < first + 512 &&
           !(name_past_key[at + 6] == 1 && name_past_key[at + 7] == 'B' && name_past_key[at] >= 7))
      ++at;
    ASSERT_LT(at + 8, first + 512);
    name_past_key[at + 6] = 20;
  }
  Bytes more_nodes = volume;  // one node more than the catalog file holds
  put_be32(more_nodes, catalog + 14 + 22, read_be32(header, 22) + 1);
  const Bytes long_name =
      build_hfs_volume({{"Top", kClick, {}, 1}, {std::string(32, 'n'), kBoing, {}, 1}});
  const Bytes odd_blocks = build_hfs_volume(sample_files(), "Test", 0, 1000);
  Bytes looping = volume;
  put_be32(looping, catalog + 512, 1);  // the first leaf links to itself
  Bytes catalog_past_end = volume;
  put_be16(catalog_past_end, 1024 + 150, 0xFFF0);
  Bytes no_depth = volume;
  put_be16(no_depth, catalog + 14, 0);
  Bytes no_block_size = volume;
  put_be32(no_block_size, 1024 + 20, 0);
  Bytes huge_nodes = volume;
  put_be16(huge_nodes, catalog + 32, 0xFFFE);
  const struct {
    const char* name;
    Bytes image;
  } cases[] = {
      {"catalog node links looping", looping},
      {"catalog extents past the end of the image", catalog_past_end},
      {"catalog depth 0", no_depth},
      {"allocation block size 0", no_block_size},
      {"node size larger than the catalog", huge_nodes},
      {"folders whose parents loop", parents_loop},
      {"a record ending inside the offset table", past_offsets},
      {"the first leaf is an index node", leaf_is_index},
      {"the first leaf is the header node", leaf_is_header},
      {"the first leaf marked as an index node", leaf_marked_index},
      {"more nodes than the catalog holds", more_nodes},
      {"a catalog name of 32 bytes", long_name},
      {"allocation blocks of 1000 bytes", odd_blocks},
      {"two files' forks in the same blocks", shared},
      {"a name longer than its key", name_past_key},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ToolResult r;
    converted_files("BAD.DSK", c.image, {}, &r);
    const std::string tail = "\n** Damaged disk image BAD.DSK\n";
    ASSERT_GE(r.out.size(), tail.size());
    EXPECT_EQ(tail, r.out.substr(r.out.size() - tail.size())) << r.out;
    EXPECT_EQ(2, r.status);
  }
}

// Cut at every sector and at a few bytes around, an image is not one (skipped silently), or
// reported as damaged with whatever could be read converted, or (cut only in its free space
// at the end) read whole.
TEST(DiskImages, TruncatedAtManyOffsets) {
  const Bytes volume = build_hfs_volume(sample_files());
  ToolResult whole;
  converted_files("CUT.DSK", volume, {"-N"}, &whole);
  ScopedTempDir dir;
  for (size_t len = 0; len < volume.size(); len += len < 2048 ? 97 : 509) {
    SCOPED_TRACE(len);
    ASSERT_TRUE(write_file("CUT.DSK", Bytes(volume.begin(), volume.begin() + len)));
    ToolResult r = run_tool(BRISONEL_EXE, {"-N", "CUT.DSK"});
    const bool skipped = r.out == kBanner && r.status == 0;
    const bool damaged =
        r.out.find("\n** Damaged disk image CUT.DSK\n") != std::string::npos && r.status == 2;
    EXPECT_TRUE(skipped || damaged || (r.out == whole.out && r.status == 0)) << r.out;
  }
}

// An image made by hfsutils: a disk filled with small files, every other one deleted, and
// then a large fork written, which the gaps split into some hundred extents (so that the
// extents overflow file holds most of them).
TEST(DiskImages, ReadLikeHfsutilsWroteThem) {
  if (!have_hfsutils()) GTEST_SKIP() << "hfsutils is not installed";
  ScopedTempDir dir;
  setenv("HOME", dir.path.c_str(), 1);  // hfsutils keeps its current volume in ~/.hcwd
  const Bytes big = one_sound_fork("Big", tone(200000, 7));
  ASSERT_TRUE(write_file("big.bin", wrap_macbinary(big, 2, {}, 0, "Big File")));
  ASSERT_TRUE(write_file("boing.bin", wrap_macbinary(kBoing, 2, {}, 0, "Boing")));
  ASSERT_TRUE(write_file("MADE.DSK", Bytes(1440 * 1024, 0)));
  const std::string script =
      "hformat -l Made MADE.DSK >/dev/null && hmkdir :Sounds && "
      "i=1; while hcopy -m boing.bin :s$i 2>/dev/null; do i=$((i+1)); done; "
      "j=2; while [ $j -lt $i ]; do hdel :s$j; j=$((j+2)); done; "
      "hcopy -m big.bin :Sounds: && humount";
  ASSERT_EQ(0, system(script.c_str()));
  ToolResult r = run_tool(BRISONEL_EXE, {"-S", "MADE.DSK"});
  EXPECT_EQ(0, r.status);
  EXPECT_NE(std::string::npos, r.out.find("\nFile: MADE.DSK:s1    Boing                  "));
  EXPECT_NE(std::string::npos,
            r.out.find("\nFile: MADE.DSK:Sounds:Big File   Big                    \n"));
  Bytes wav, boing;
  ASSERT_TRUE(read_file("Big File.WAV", &wav));
  ASSERT_TRUE(read_file("s1.WAV", &boing));
  ASSERT_EQ(0, unlink("MADE.DSK"));
  // The same forks bare give the same files.
  ScopedTempDir bare;
  ASSERT_TRUE(write_file("Big File", big));
  ASSERT_TRUE(write_file("s1", kBoing));
  run_tool(BRISONEL_EXE, {"-S", "Big File", "s1"});
  Bytes want;
  ASSERT_TRUE(read_file("Big File.WAV", &want));
  EXPECT_TRUE(same_bytes(want, wav));
  ASSERT_TRUE(read_file("s1.WAV", &want));
  EXPECT_TRUE(same_bytes(want, boing));
}

}  // namespace
