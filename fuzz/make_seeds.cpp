// Writes the seed corpus for the fuzz targets into a directory: forks of every shape the
// tests build (both sound formats, every encoding, several sounds in one resource, name
// collisions, the map before the data, unnamed and long names, damaged headers), bare and
// inside AppleSingle, AppleDouble, MacBinary and BinHex files; a few name pairs for the name
// target; HFS disk images (bare, DiskCopy 4.2, partitioned, a fork in many extents) for the
// image target and the fork target. The output depends only on the arguments.
//
// Usage: make_seeds FORK_DIR NAME_DIR IMAGE_DIR
#include <cstdio>
#include <cstring>
#include <string>

#include "fork_builder.h"
#include "hfs_image.h"
#include "hfsplus_image.h"
#include "hsnd_builder.h"
#include "sound_wrappers.h"
#include "udif_image.h"
#include "wrappers.h"

namespace {

int g_count = 0;

void seed(const std::string& dir, const Bytes& b) {
  char name[32];
  snprintf(name, sizeof name, "/seed-%03d", g_count++);
  if (!write_file(dir + name, b)) perror((dir + name).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: make_seeds FORK_DIR NAME_DIR IMAGE_DIR\n");
    return 1;
  }
  const std::string forks = argv[1], names = argv[2], images = argv[3];

  {
    ForkDesc d;
    d.resources.push_back({"snd ", 128, true, "Boing", simple_snd(tone(700, 10), 1)});
    const Bytes fork = build_fork(d);
    const Bytes volume = build_hfs_volume({{"Sounds:Effects", fork, {}, 1},
                                           {"Sounds:Deep:Split", fork, tone(200, 3), 7},
                                           {"Readme", {}, tone(50, 2), 1}});
    for (const std::string& dir : {images, forks}) {
      seed(dir, volume);
      seed(dir, wrap_diskcopy42(volume));
      seed(dir, build_partitioned_disk({volume, build_hfs_volume({{"One", fork, {}, 1}})}));
    }
  }

  for (bool map_first : {false, true}) {
    ForkDesc d;
    d.map_first = map_first;
    d.resources.push_back({"snd ", 128, true, "Boing", simple_snd(tone(300, 10), 1)});
    d.resources.push_back({"snd ", 129, false, "", simple_snd(tone(200, 7), 2, 11025u << 16)});
    d.resources.push_back({"snd ", 130, true, "Boing", simple_snd(tone(64, 3), 1, 0)});
    d.resources.push_back({"STR ", 128, true, "Text", {2, 'h', 'i'}});
    const Bytes fork = build_fork(d);
    seed(forks, fork);
    if (!map_first) {
      seed(forks, wrap_binhex(fork));
      seed(forks, wrap_binhex(fork, {false, "\r\n", 20, false}, tone(50, 3)));
      seed(forks, wrap_apple_single(fork, true));
      seed(forks, wrap_apple_single(fork, false, 1, tone(100, 3)));
      for (int version = 1; version <= 3; ++version)
        seed(forks, wrap_macbinary(fork, version, tone(300, 5), version > 1 ? 64 : 0));
    }
  }
  // Extended and compressed headers of every decoded kind, mono and stereo, and a few that
  // aren't decoded.
  for (uint32_t channels : {1u, 2u, 3u}) {
    SndDesc s;
    for (const char* format : {"ima4", "MAC3", "MAC6", "ulaw", "alaw", "twos", "sowt", "raw "}) {
      s.commands.push_back({0x8051, static_cast<int>(s.headers.size()), 0});
      s.headers.push_back(compressed_header(format, channels, 3, noise(channels * 3 * 34, channels),
                                            format[0] == 'r' ? 8 : 16));
    }
    for (uint16_t bits : {8, 16}) {
      SndHeader h = compressed_header("", channels, 20, noise(channels * 40, bits), bits);
      h.encoding = 0xFF;
      s.commands.push_back({0x8051, static_cast<int>(s.headers.size()), 0});
      s.headers.push_back(h);
    }
    ForkDesc d;
    d.resources.push_back({"snd ", 1, true, "Packed", build_snd(s)});
    seed(forks, build_fork(d));
  }
  {
    // Avara's 'HSND' sounds, one of each count width and one of a single symbol.
    Bytes seven;
    for (uint8_t b : tone(3000, 37)) seven.push_back(static_cast<uint8_t>(b >> 1));
    Bytes longer;
    for (uint8_t b : tone(70000, 41)) longer.push_back(static_cast<uint8_t>(b >> 1));
    ForkDesc d;
    d.resources.push_back({"HSND", 1, true, "Blast", build_hsnd({seven, 2, 10, 900, -1, 66144})});
    d.resources.push_back(
        {"HSND", 2, false, "", build_hsnd({Bytes(300, 64), 1, 0, 0, 0, 0x10000})});
    d.resources.push_back({"HSND", 3, true, "Long", build_hsnd({longer, 2, 0, 0, 0, 0x8000})});
    seed(forks, build_fork(d));
  }
  {
    // Sounds in wrappings: each decompressor, the SoundMusicSys types, a Beatnik file.
    const Bytes snd = simple_snd(tone(600, 13));
    ForkDesc d;
    d.resources.push_back({"snd ", 1, true, "Zero", dcmp_compress(0, snd), 1});
    d.resources.push_back({"snd ", 2, true, "One", dcmp_compress(1, snd), 1});
    d.resources.push_back({"snd ", 3, true, "Two", dcmp2_compress(snd, true, true), 1});
    d.resources.push_back({"esnd", 4, true, "Cipher", encipher_esnd(snd), 0});
    d.resources.push_back({"csnd", 5, true, "Packed", csnd_compress(snd, 2), 0});
    seed(forks, build_fork(d));
    DcmpStream all;
    dcmp_literal(all, tone(8, 1), true);
    dcmp_recall(all, 0);
    dcmp0_word_run(all, 0x1234, 3);
    dcmp0_deltas16(all, 7, {1, -2});
    dcmp0_deltas32(all, 7, {1, -2});
    dcmp0_jump_table(all, 1, 0x20, {8});
    dcmp_end(all);
    ForkDesc tokens;
    tokens.resources.push_back(
        {"snd ", 1, true, "T", dcmp_resource(0, all.codes, uint32_t(all.plain.size())), 1});
    seed(forks, build_fork(tokens));
    seed(forks, build_irez({d.resources[0], d.resources[3], {"CACH", 0, false, "", {}, 0}}));
  }
  for (uint8_t encoding : {0x00, 0x01, 0xFE, 0xFF}) {
    SndDesc s;
    s.format = encoding & 1 ? 2 : 1;
    s.entries = 2;
    s.commands = {{0x8051, 0, 0}, {0x8050, 1, 0}, {0x0051, -1, 0}, {0x1234, -1, 7}};
    s.headers.resize(2);
    s.headers[0].samples = tone(100, 5);
    s.headers[0].encoding = encoding;
    s.headers[1].samples = tone(50, 9);
    s.headers[1].sample_pointer = 4;
    ForkDesc d;
    d.resources.push_back({"snd ", 1, true, std::string(255, 'x'), build_snd(s)});
    d.resources.push_back({"snd ", 2, true, "a/b:c\\..", build_snd(s)});
    seed(forks, build_fork(d));
  }
  {
    ForkDesc d;
    d.resources.push_back({"snd ", 1, true, "Big", simple_snd(tone(70000, 11))});
    Bytes fork = build_fork(d);
    seed(forks, fork);
    Bytes cut(fork.begin(), fork.begin() + 40000);
    put_be32(cut, 8, 40000 - 256);
    seed(forks, cut);
  }
  // Hostile images: folders nested 2,000 deep, two files whose forks share blocks, and a
  // partition map whose 2,000 entries all name one volume.
  {
    const Bytes fork = one_sound_fork("Pop", tone(40, 3));
    std::string deep;
    for (int k = 0; k < 2000; ++k) deep += "F:";
    seed(images, build_hfs_volume({{deep + "Bottom", fork, {}, 1}}));
    Bytes map = build_partitioned_disk({build_hfs_volume({{"One", fork, {}, 1}})});
    const uint32_t entries = 2000;
    Bytes grown(map.begin(), map.begin() + 1024);
    for (uint32_t k = 1; k < entries; ++k)
      grown.insert(grown.end(), map.begin() + 1024, map.begin() + 1024 + 512);
    const size_t volume_at = (size_t{map[1024 + 8]} << 24 | size_t{map[1024 + 9]} << 16 |
                              size_t{map[1024 + 10]} << 8 | map[1024 + 11]) *
                             512;
    const uint32_t moved = (1 + entries + 1) * 512;
    grown.resize(moved, 0);
    grown.insert(grown.end(), map.begin() + static_cast<long>(volume_at), map.end());
    for (uint32_t k = 1; k <= entries; ++k) {
      put_be32(grown, 512 * size_t{k} + 4, entries);
      if (k > 1) put_be32(grown, 512 * size_t{k} + 8, moved / 512);
    }
    put_be32(grown, 512 + 12, entries);
    seed(images, grown);
  }
  {
    const Bytes fork = one_sound_fork("Pop", tone(40, 3));
    const std::vector<PlusFile> files = {
        {"Sounds:Pop", fork, {}, 10, ""}, {"Other", fork, {}, 1, ""}, {"Link", {}, {}, 1, "Other"}};
    PlusOptions small;
    small.block_size = 512;
    small.node_size = 512;
    small.hfsx = true;
    for (const std::string& dir : {images, forks}) {
      seed(dir, build_hfsplus_volume(files));
      seed(dir, wrap_in_hfs(build_hfsplus_volume(files, small)));
      seed(dir, build_gpt_disk(build_hfsplus_volume(files, small)));
      seed(dir, build_mbr_disk(build_hfsplus_volume(files, small)));
    }
    UdifOptions dmg;
    dmg.kinds = {"zlib", "adc", "bzip2", "raw"};
    dmg.chunk_sectors = 8;
    dmg.tables = 2;
    seed(forks, wrap_udif(build_gpt_disk(build_hfsplus_volume(files, small)), dmg));
    // The shapes that once took minutes or gigabytes: a fork over many chunks, chunks out of
    // order, LZMA and LZFSE chunks, many tables, forks sharing blocks on a volume that claims
    // far more blocks than the image holds.
    for (const std::string& dir : {images, forks}) {
      UdifOptions scattered;
      scattered.kinds = {"zlib", "lzma", "adc", "lzfse"};
      scattered.chunk_sectors = 2;
      scattered.tables = 4;
      scattered.shuffled = true;
      seed(dir, wrap_udif(build_gpt_disk(build_hfsplus_volume(files, small)), scattered));
      std::vector<PlusFile> sharing = files;
      sharing.push_back({"Again", fork, {}, 1, ""});
      sharing.back().same_blocks_as = "Other";
      PlusOptions huge = small;
      huge.claimed_blocks = 1u << 27;
      UdifOptions claimed;
      claimed.claimed_sectors = uint64_t{1} << 27;
      seed(dir, wrap_udif(build_hfsplus_volume(sharing, huge), claimed));
    }
  }
  seed(forks, Bytes(16, 0));
  seed(forks, Bytes{'n', 'o', 't', ' ', 'a', ' ', 'f', 'o', 'r', 'k'});

  const char* pairs[] = {"*.RSC\0BEEPS.RSC", "B?EPS.*\0beeps", "Beep/1\0C:\\SND\\BEEPS.RSC",
                         ".Hidden\0.x.rsc", "*.*\0NODOT"};
  for (const char* p : pairs) {
    std::string s(p, strlen(p) + 1 + strlen(p + strlen(p) + 1));
    seed(names, Bytes(s.begin(), s.end()));
  }
  return 0;
}
