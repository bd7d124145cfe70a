// Hostile HFS Plus, HFS and .dmg images read in linear time and bounded memory: trees whose
// searches or leaf walks loop, forks that share blocks on huge volumes, forks spread over
// more chunks than a small cache holds, folders that loop or lie deep with long names, many
// long folder names, and chunk tables of 150,000 chunks. Each runs under a limit of 16 MiB of
// address space (where the tool's memory is its own) and of 3 CPU seconds (some 30 times what
// it takes under the sanitizers: a hang, not a speed goal), and ends with the output it must
// give.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "common.h"
#include "dcmp.h"
#include "fork_builder.h"
#include "hfs_image.h"
#include "hfsplus_image.h"
#include "hsnd.h"
#include "hsnd_builder.h"
#include "run_tool.h"
#include "sound_wrappers.h"
#include "udif_image.h"

namespace {

const Bytes kPop = one_sound_fork("Pop", tone(40, 3));

// A fork of one resource "Boom", ID 1, of `type`.
Bytes fork_of_one(const std::string& type, const Bytes& data, uint8_t attributes) {
  ForkDesc d;
  d.resources.push_back({type, 1, true, "Boom", data, attributes});
  return build_fork(d);
}

RunOptions bounded() {
  RunOptions o;
  if (memory_is_measured()) o.memory_limit = 16 << 20;
  o.cpu_seconds_limit = 3;
  return o;
}

// Where the tree file of a volume made by build_hfsplus_volume lies (4 KiB blocks): the
// extents overflow file (`fork_at` 192) or the catalog (272).
size_t plus_tree_at(const Bytes& v, size_t fork_at) {
  return size_t{read_be32(ByteView{v.data() + 1024 + fork_at + 16, 4}, 0)} * 4096;
}

// Makes the tree at `tree` (nodes of `node_size`) claim `depth` levels, and its root's first
// record point back at the root itself.
void loop_the_root(Bytes& v, size_t tree, size_t node_size, uint16_t depth, bool big_keys) {
  put_be16(v, tree + 14, depth);
  const uint32_t root = read_be32(ByteView{&v[tree + 16], 4}, 0);
  const size_t node = tree + size_t{root} * node_size;
  ASSERT_EQ(0, v[node + 8]) << "the root is an index node";
  const uint16_t records = read_be16(ByteView{&v[node + 10], 2}, 0);
  for (size_t k = 0; k < records; ++k) {
    const size_t rec = node + read_be16(ByteView{&v[node + node_size - 2 * (k + 1)], 2}, 0);
    const size_t key =
        big_keys ? 2 + size_t{read_be16(ByteView{&v[rec], 2}, 0)} : size_t{v[rec]} + 1;
    put_be32(v, rec + ((key + 1) & ~size_t{1}), root);
  }
}

struct Shape {
  const char* name;
  std::string file;
  Bytes image;
  std::string out;  // what standard output ends with
  int status;
};

// The UTF-16 code units of the ASCII `text`, big-endian.
Bytes utf16_be(const std::string& text) {
  Bytes b;
  for (char c : text) b.insert(b.end(), {0, static_cast<uint8_t>(c)});
  return b;
}

// Sets the parent of the HFS Plus folder `name` (whose parent is `from`) to `to`, in its
// folder record's key and in its thread record.
void reparent_plus_folder(Bytes& v, const std::string& name, uint32_t from, uint32_t to) {
  Bytes key;
  put_be32(key, 0, from);
  put_be16(key, 4, static_cast<uint16_t>(name.size()));
  const Bytes units = utf16_be(name);
  key.insert(key.end(), units.begin(), units.end());
  Bytes thread = {0, 3, 0, 0};
  put_be32(thread, 4, from);
  put_be16(thread, 8, static_cast<uint16_t>(name.size()));
  thread.insert(thread.end(), units.begin(), units.end());
  for (const Bytes* pattern : {&key, &thread}) {
    auto at = std::search(v.begin(), v.end(), pattern->begin(), pattern->end());
    ASSERT_NE(at, v.end());
    put_be32(v, static_cast<size_t>(at - v.begin()) + (pattern == &key ? 0 : 4), to);
  }
}

TEST(BoundedShapes, HostileImagesEndWithTheirOutput) {
  std::vector<Shape> shapes;
  const std::string damaged = "\n** Damaged disk image ";
  {
    // 1,200 forks in 12 pieces each, their last four extents searched for in an overflow tree
    // whose root points at itself: with a depth beyond any tree's, and with one a tree may
    // have.
    std::vector<PlusFile> files;
    const Bytes fork = one_sound_fork("S", tone(48000, 3));
    for (int k = 0; k < 1200; ++k)
      files.push_back({"F" + std::to_string(1000 + k), fork, {}, 12, ""});
    const Bytes volume = build_hfsplus_volume(files);
    for (uint16_t depth : {uint16_t{65535}, uint16_t{20}}) {
      Bytes v = volume;
      loop_the_root(v, plus_tree_at(v, 192), 4096, depth, true);
      const std::string name = depth == 20 ? "LOOPING.IMG" : "DEEP.IMG";
      shapes.push_back({depth == 20 ? "searches through a root that points at itself"
                                    : "searches as deep as 65,535 levels",
                        name, v, damaged + name + "\n", 2});
    }
  }
  {
    // Classic HFS: 100 forks in 5 pieces each, their later extents searched for in an
    // overflow tree whose root points at itself.
    std::vector<ImageFile> files;
    for (int k = 0; k < 100; ++k)
      files.push_back({"F" + std::to_string(k), one_sound_fork("S", tone(3000, 3)), {}, 5});
    Bytes v = build_hfs_volume(files);
    const ByteView mdb{v.data() + 1024, 162};
    const size_t overflow = read_be16(mdb, 28) * size_t{512} + read_be16(mdb, 134) * size_t{512};
    loop_the_root(v, overflow, 512, 65535, false);
    shapes.push_back({"HFS overflow searches through a looping root", "FRAGS.DSK", v,
                      damaged + "FRAGS.DSK\n", 2});
  }
  {
    // Two catalog leaves that link to each other, in a .dmg whose catalog claims 67 million
    // nodes (zeros, where no chunk lies).
    std::vector<PlusFile> files;
    for (int k = 0; k < 60; ++k) files.push_back({"F" + std::to_string(k), {}, {}, 1, ""});
    PlusOptions huge;
    huge.claimed_blocks = 1u << 28;
    Bytes v = build_hfsplus_volume(files, huge);
    const size_t catalog = plus_tree_at(v, 272);
    const uint32_t first = read_be32(ByteView{&v[catalog + 24], 4}, 0);
    const uint32_t second = read_be32(ByteView{&v[catalog + size_t{first} * 4096], 4}, 0);
    ASSERT_NE(0u, second);
    put_be32(v, catalog + size_t{second} * 4096, first);
    put_be32(v, catalog + 36, 1u << 26);  // total nodes
    put_be32(v, 1024 + 272, 1u << 6);     // the catalog's length: 2^38 bytes
    put_be32(v, 1024 + 272 + 4, 0);
    put_be32(v, 1024 + 272 + 12, 1u << 26);
    put_be32(v, 1024 + 272 + 16 + 4, 1u << 26);  // its one extent's blocks
    UdifOptions dmg;
    dmg.claimed_sectors = uint64_t{1} << 31;
    shapes.push_back({"catalog leaves that loop, 67 million nodes claimed", "LOOP.DMG",
                      wrap_udif(v, dmg), damaged + "LOOP.DMG\n", 2});
  }
  {
    // 1,000 files whose forks name the first one's blocks, on a volume of 2^27 blocks: the
    // first is read, the others are damage.
    std::vector<PlusFile> files = {{"A000", one_sound_fork("Shared", tone(9000, 5)), {}, 1, ""}};
    for (int k = 1; k < 1000; ++k) {
      char name[8];
      snprintf(name, sizeof name, "A%03d", k);
      files.push_back({name, files[0].resource_fork, {}, 1, ""});
      files.back().same_blocks_as = "A000";
    }
    PlusOptions big;
    big.block_size = 512;
    big.node_size = 512;
    big.claimed_blocks = 1u << 27;
    UdifOptions dmg;
    dmg.claimed_sectors = uint64_t{1} << 27;
    shapes.push_back(
        {"1,000 forks in one extent chain of a huge volume", "SHARED.DMG",
         wrap_udif(build_hfsplus_volume(files, big), dmg),
         "\nFile: SHARED.DMG:A000   Shared                 " + damaged + "SHARED.DMG\n", 2});
  }
  {
    // Folders nested 12,000 deep with names of 255 characters, in a .dmg: a path of 3 MB,
    // longer than the reader builds; the file beside the top one is read.
    std::string deep;
    for (int k = 0; k < 12000; ++k) deep += std::string(250, 'd') + std::to_string(10000 + k) + ":";
    const Bytes v =
        build_hfsplus_volume({{deep + "Bottom", kPop, {}, 1, ""}, {"Top", kPop, {}, 1, ""}});
    shapes.push_back({"12,000 levels of long names", "DEEP.DMG", wrap_udif(v),
                      "\nFile: DEEP.DMG:Top   Pop                    " + damaged + "DEEP.DMG\n",
                      2});
  }
  {
    // Two folders of long names, each the other's parent, and a file inside.
    const std::string a(255, 'a'), b(255, 'b');
    Bytes v = build_hfsplus_volume({{a + ":" + b + ":In", kPop, {}, 1, ""}});
    reparent_plus_folder(v, a, 2, 17);  // "a" is folder 16, "b" inside it 17
    shapes.push_back({"folders that are each other's parent", "LOOP.IMG", v,
                      std::string(kBanner) + damaged + "LOOP.IMG\n", 2});
  }
  {
    // 20,000 folders of 255-character names, a file in the last.
    std::vector<PlusFile> files;
    std::string name;
    for (int k = 0; k < 20000; ++k) {
      name = std::string(250, 'f') + std::to_string(10000 + k);
      files.push_back({name + ":x", {}, {}, 1, ""});
    }
    files.push_back({name + ":Last", kPop, {}, 1, ""});
    shapes.push_back({"20,000 long folder names", "WIDE.IMG", build_hfsplus_volume(files),
                      ":Last   Pop                    \n", 0});
  }
  {
    // An Apple partition map of 20,000 entries, each naming the one volume (in a .dmg, 10 MB
    // of map in a few KB), and one of 5,000 partitions each holding a volume's header only.
    const Bytes volume = build_hfs_volume({{"Sounds:One", kPop, {}, 1}});
    const uint32_t entries = 20000;
    Bytes disk = build_partitioned_disk({volume});
    const size_t volume_at = 512 * 3;
    Bytes map(disk.begin() + 512, disk.begin() + 512 * 2);  // the map's own entry
    Bytes same(disk.begin() + 512 * 2, disk.begin() + 512 * 3);
    Bytes many(512, 0);
    many.insert(many.end(), map.begin(), map.end());
    for (uint32_t k = 0; k < entries; ++k) many.insert(many.end(), same.begin(), same.end());
    for (size_t k = 1; k <= entries + 1; ++k) put_be32(many, 512 * k + 4, entries + 1);
    for (size_t k = 2; k <= entries + 1; ++k) put_be32(many, 512 * k + 8, entries + 2);
    memcpy(many.data(), disk.data(), 512);
    many.insert(many.end(), disk.begin() + volume_at, disk.end());
    shapes.push_back(
        {"20,000 partitions naming one volume", "MANY.DMG", wrap_udif(many),
         "\nFile: MANY.DMG:Sounds:One   Pop                    " + damaged + "MANY.DMG\n", 2});
    std::vector<Bytes> headers(5000, Bytes(3 * 512, 0));
    for (Bytes& h : headers) put_be16(h, 1024, 0x4244);  // "BD", and nothing else
    shapes.push_back({"5,000 partitions of volume headers", "HEADERS.DMG",
                      wrap_udif(build_partitioned_disk(headers)),
                      std::string(kBanner) + damaged + "HEADERS.DMG\n", 2});
  }
  {
    // 150,000 chunks of one sector each after an HFS volume: a chunk table of 6 MB.
    Bytes disk = build_hfs_volume({{"Sounds:One", kPop, {}, 1}});
    disk.resize(disk.size() + 150000 * 512, 0x5A);
    UdifOptions dmg;
    dmg.kinds = {"raw"};
    dmg.chunk_sectors = 1;
    shapes.push_back(
        {"150,000 chunks", "CHUNKS.DMG", wrap_udif(disk, dmg),
         std::string(kBanner) + "\nFile: CHUNKS.DMG:Sounds:One   Pop                    \n", 0});
  }
  ScopedTempDir dir;
  for (const Shape& s : shapes) {
    SCOPED_TRACE(s.name);
    ASSERT_TRUE(write_file(s.file, s.image));
    const ToolResult r = run_tool(BRISONEL_EXE, {"-N", s.file}, bounded());
    EXPECT_EQ(0, r.signal);
    EXPECT_EQ(s.status, r.status) << r.err;
    EXPECT_EQ(s.out, r.out.substr(r.out.size() - std::min(r.out.size(), s.out.size())))
        << r.out.substr(0, std::min<size_t>(r.out.size(), 2000));
    ASSERT_EQ(0, remove(s.file.c_str()));
  }
}

// A fork spread over more chunks than the cache held before, read in and out of order: each
// chunk is decoded once, and the WAV is the one the bare fork gives. Chunks of bzip2, beside
// whose decoder the cache keeps fewer, too: of 512 KiB and of 1 MiB (the fork over three).
TEST(BoundedShapes, AForkOverManyChunks) {
  const Bytes fork = one_sound_fork("Long", tone(5 << 19, 9));
  const Bytes disk = build_hfsplus_volume({{"Long", fork, {}, 1, ""}});
  for (const auto& [kind, sectors] : std::vector<std::pair<const char*, size_t>>{
           {"zlib", 1024}, {"lzma", 1024}, {"bzip2", 1024}, {"bzip2", 2048}}) {
    SCOPED_TRACE(std::string(kind) + " " + std::to_string(sectors));
    UdifOptions dmg;
    dmg.kinds = {kind};
    dmg.chunk_sectors = sectors;  // 512 KiB or 1 MiB: the fork lies in three or more
    ToolResult bare, as_dmg;
    const auto want = converted_files("Long", fork, {}, &bare);
    const auto got = converted_files("LONG.DMG", wrap_udif(disk, dmg), {}, &as_dmg);
    EXPECT_EQ(0, as_dmg.status) << as_dmg.err;
    EXPECT_TRUE(same_files(want, got));
  }
}

}  // namespace

namespace {

// A local folder 10,000 levels deep, of names of 200 bytes (a path of 2 MB, past any the
// system takes): the fork at the bottom is read, in bounded memory and time. The tree is
// made and removed by stepping into each folder, as no path reaches the bottom.
TEST(BoundedShapes, ADeepLocalFolderOfLongNames) {
  ScopedTempDir dir;
  const std::string name(200, 'd');
  constexpr int kLevels = 10000;
  ASSERT_EQ(0, mkdir("top", 0755));
  ASSERT_EQ(0, chdir("top"));
  int made = 0;
  for (; made < kLevels; ++made)
    if (mkdir(name.c_str(), 0755) != 0 || chdir(name.c_str()) != 0) break;
  const bool built = made == kLevels && write_file("BOTTOM.RSC", kPop);
  for (int k = 0; k <= made; ++k) ASSERT_EQ(0, chdir(".."));
  ToolResult r;
  if (built) r = run_tool(BRISONEL_EXE, {"-N", "top"}, bounded());
  // Removed from the bottom up.
  ASSERT_EQ(0, chdir("top"));
  for (int k = 0; k < made; ++k) ASSERT_EQ(0, chdir(name.c_str()));
  unlink("BOTTOM.RSC");
  for (int k = 0; k < made; ++k) {
    ASSERT_EQ(0, chdir(".."));
    ASSERT_EQ(0, rmdir(name.c_str()));
  }
  ASSERT_EQ(0, chdir(".."));
  ASSERT_TRUE(built) << "the tree could not be made";
  EXPECT_EQ(0, r.signal);
  EXPECT_EQ(0, r.status) << r.err;
  const std::string tail = "/BOTTOM.RSC   Pop                    \n";
  ASSERT_GE(r.out.size(), tail.size());
  EXPECT_EQ(tail, r.out.substr(r.out.size() - tail.size()));
}

}  // namespace

namespace {

// 'HSND' sounds at the most samples a resource may hold: one of a single symbol (no code
// bits: 2 MiB from a few bytes), one of noise (every bit read), and one claiming more.
TEST(BoundedShapes, HsndAtTheirLargest) {
  Bytes noisy(kMaxHsndSamples);
  const Bytes t = noise(kMaxHsndSamples, 9);
  for (size_t k = 0; k < noisy.size(); ++k) noisy[k] = t[k] & 0x7F;
  Bytes claimed = build_hsnd({Bytes(1000, 64), 2, 0, 0, 0, 0x10000});
  put_be32(claimed, 24, 0xFFFFFFFF);  // the samples claimed, against a count of 1,000
  const struct {
    const char* name;
    Bytes resource;
    std::string tail;
  } cases[] = {
      {"one symbol", build_hsnd({Bytes(kMaxHsndSamples, 64), 2, 0, 0, 0, 0x10000}),
       "Boom                   \n"},
      {"noise", build_hsnd({noisy, 2, 0, 0, 0, 0x10000}), "Boom                   \n"},
      {"4 G samples claimed", claimed, "Boom                     Damaged HSND resource 1.\n"},
  };
  ScopedTempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ForkDesc d;
    d.resources.push_back({"HSND", 1, true, "Boom", c.resource});
    ASSERT_TRUE(write_file("BIG.RSC", build_fork(d)));
    for (const char* output : {"-N", "-N-"}) {
      const ToolResult r = run_tool(BRISONEL_EXE, {output, "-C", "-O", "BIG.RSC"}, bounded());
      EXPECT_EQ(0, r.signal);
      EXPECT_EQ(0, r.status) << r.err;
      ASSERT_GE(r.out.size(), c.tail.size());
      EXPECT_EQ(c.tail, r.out.substr(r.out.size() - c.tail.size()));
    }
  }
}

}  // namespace

namespace {

// Wrapped sounds and Beatnik files at their largest: a compressed stream that remembers
// millions of empty literals (only those a code can name are kept), runs that claim 2^31
// bytes, a resource decoded to 8 MiB (held once), a 'csnd' expanding 6 MiB from references,
// and Beatnik files of 100,000 entries and of 65,536 types; and one declaring 64 MiB where the
// memory isn't there, which is said and the run goes on.
TEST(BoundedShapes, WrappedSoundsAtTheirLargest) {
  DcmpStream flood;
  for (size_t k = 0; k < 3000000; ++k) flood.codes.insert(flood.codes.end(), {0x10, 0x00});
  dcmp_end(flood);
  DcmpStream bomb;
  bomb.codes = {0xFE, 0x03, 0x01};
  put_dcmp_var(bomb.codes, 0x7FFFFFFF);
  dcmp_end(bomb);
  DcmpStream big;
  dcmp0_word_run(big, 0x0101, (8 << 20) / 2 - 1);
  dcmp_end(big);
  // 6 MiB of 'csnd': a literal, then references of 18 bytes from one byte back.
  Bytes csnd = {0xFF, 0x60, 0x00, 0x00, 0x01, 0x01};
  for (int k = 0; k < 7; ++k) csnd.insert(csnd.end(), {0xFF, 0xFF});
  for (size_t made = 1 + 7 * 18; made < (6u << 20); made += 8 * 18) {
    csnd.push_back(0x00);
    for (int k = 0; k < 8; ++k) csnd.insert(csnd.end(), {0xFF, 0xFF});
  }
  std::vector<Resource> entries, types;
  for (size_t k = 0; k < 100000; ++k) entries.push_back({"INST", int16_t(k), false, "", {1}, 0});
  for (uint32_t k = 0; k < 65536; ++k) {
    const std::string type = {char('A' + k % 26), char('a' + k / 26 % 26), char('0' + k / 676 % 10),
                              char('0' + k / 6760)};
    types.push_back({type, 1, false, "", {}, 0});
  }
  const struct {
    const char* name;
    Bytes file;
    std::string out, err;
  } cases[] = {
      {"remembered empty literals", fork_of_one("snd ", dcmp_resource(0, flood.codes, 0), 1),
       "Boom                   Unrecognized format.\n", ""},
      {"a run of 2^31 words", fork_of_one("snd ", dcmp_resource(0, bomb.codes, 1 << 20), 1),
       "Boom                     Damaged snd resource 1.\n", ""},
      {"8 MiB decoded", fork_of_one("snd ", dcmp_resource(0, big.codes, 8 << 20), 1),
       "Boom                   Unrecognized format.\n", ""},
      {"6 MiB of csnd references", fork_of_one("csnd", csnd, 0),
       "Boom                   Unrecognized format.\n", ""},
      {"100,000 entries", build_irez(entries), "File: BIG.RSC",
       "brisonel: BIG.RSC: a damaged Beatnik file (more entries than are read); the entries "
       "before it were read\n"},
      {"65,536 types", build_irez(types), "File: BIG.RSC", ""},
  };
  ScopedTempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(write_file("BIG.RSC", c.file));
    const ToolResult r = run_tool(BRISONEL_EXE, {"-N", "-C", "BIG.RSC"}, bounded());
    EXPECT_EQ(0, r.signal);
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.out.find(c.out)) << r.out.substr(0, 500);
    EXPECT_EQ(c.err, r.err);
  }
  if (!memory_is_measured()) return;
  DcmpStream most;
  dcmp0_word_run(most, 0x0101, int32_t{kMaxDecompressed / 2 - 1});
  dcmp_end(most);
  ForkDesc two;
  two.resources = {{"snd ", 1, true, "Boom", dcmp_resource(0, most.codes, kMaxDecompressed), 1},
                   {"snd ", 2, true, "Pop", simple_snd(tone(40, 3)), 0}};
  ASSERT_TRUE(write_file("BIG.RSC", build_fork(two)));
  const ToolResult r = run_tool(BRISONEL_EXE, {"-N", "-C", "BIG.RSC"}, bounded());
  EXPECT_EQ(0, r.signal);
  EXPECT_EQ(2, r.status);
  EXPECT_NE(std::string::npos,
            r.out.find("Boom                   Error allocating memory.Pop                    \n"))
      << r.out;
  EXPECT_EQ("brisonel: BIG.RSC: 'snd ' 1: not enough memory to decode it\n", r.err);
}

}  // namespace
