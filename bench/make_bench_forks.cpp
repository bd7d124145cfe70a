// Writes the benchmark inputs, made by the project's fork builder. The output depends only
// on the arguments.
//
// Usage: make_bench_forks CASE DIR
//   bulk     16 forks BULKnn.RSC, each with 4 sounds of 4 MiB
//   many     4 forks MANYn.RSC, each with 5,000 sounds of 512 bytes, all named differently
//   listing  200 forks LISTnnn.RSC, each with 5,000 named resources in 8 types
//   hostile  HOSTILE.RSC, the largest claim a map that holds its lists can make: 64 types
//            of 65,535 references each (4.2 million), their lists all in one 50 MB map
//   claims   CLAIMS.RSC, a map of 10 KB claiming 1,024 types of 65,535 references each
//   huge     HUGE.RSC, one sound of 1 GiB
//   commands COMMANDS.RSC, 100 references to one 'snd ' resource of 65,535 commands, all
//            pointing at one sound header after the command table
//   image    IMAGE.DSK, an HFS volume of 2,000 files in 20 folders, one small sound each
//   folders  TREE/, 20,000 empty folders in one folder, and one fork at its end
//   plus     PLUS.IMG, the files of "image" on an HFS Plus volume; PLUS.DMG, that volume with
//            a 60 MiB file more, in a GPT disk in a 64 MiB .dmg of zlib chunks (and
//            one of bzip2 chunks)
//   codecs   IMA.RSC and MACE.RSC, one stereo IMA 4:1 and one mono MACE 3:1 sound of 64 MiB,
//            and IMA.AIFC and MACE.AIFC, the same data as AIFF-C files
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "fork_builder.h"
#include "hfs_image.h"
#include "hfsplus_image.h"
#include "udif_image.h"
#include "wrappers.h"

namespace {

bool bulk(const std::string& dir) {
  for (int f = 0; f < 16; ++f) {
    ForkDesc d;
    for (int s = 0; s < 4; ++s)
      d.resources.push_back({"snd ", int16_t(128 + s), true, "Bulk " + std::to_string(f * 4 + s),
                             simple_snd(tone(4 << 20, 20 + s, f))});
    char name[32];
    snprintf(name, sizeof name, "/BULK%02d.RSC", f);
    if (!write_file(dir + name, build_fork(d))) return false;
  }
  return true;
}

bool many(const std::string& dir) {
  for (int f = 0; f < 4; ++f) {
    ForkDesc d;
    for (int s = 0; s < 5000; ++s)
      d.resources.push_back({"snd ", int16_t(s), true,
                             "Sound " + std::to_string(f) + "-" + std::to_string(s),
                             simple_snd(tone(512, 8 + s % 13, s))});
    char name[32];
    snprintf(name, sizeof name, "/MANY%d.RSC", f);
    if (!write_file(dir + name, build_fork(d))) return false;
  }
  return true;
}

bool listing(const std::string& dir) {
  const char* types[8] = {"snd ", "STR ", "ICON", "PICT", "DLOG", "MENU", "CODE", "DATA"};
  for (int f = 0; f < 200; ++f) {
    ForkDesc d;
    for (int r = 0; r < 5000; ++r) {
      const int t = r % 8;
      Bytes data = t == 0 ? simple_snd(tone(16, 4)) : Bytes(8, static_cast<uint8_t>(r));
      d.resources.push_back({types[t], int16_t(r), true, "Item " + std::to_string(r), data});
    }
    char name[32];
    snprintf(name, sizeof name, "/LIST%03d.RSC", f);
    if (!write_file(dir + name, build_fork(d))) return false;
  }
  return true;
}

// A fork whose map claims `types` types of 65,535 references each, every type's list at the
// same place just after the type list, with `lists` bytes of references there (no names).
Bytes claiming_fork(size_t types, size_t lists) {
  const size_t map = 256;
  const size_t map_len = 28 + 2 + 8 * types + lists;
  Bytes fork(map + map_len, 0);
  put_be32(fork, 0, 16);
  put_be32(fork, 4, map);
  put_be32(fork, 8, map - 16);
  put_be32(fork, 12, static_cast<uint32_t>(map_len));
  put_be16(fork, map + 24, 28);
  put_be16(fork, map + 26, 0xFFFF);
  put_be16(fork, map + 28, static_cast<uint16_t>(types - 1));
  for (size_t t = 0; t < types; ++t) {
    const size_t at = map + 30 + 8 * t;
    memcpy(&fork[at], "TEST", 4);
    put_be16(fork, at + 4, 0xFFFE);
    put_be16(fork, at + 6, static_cast<uint16_t>(2 + 8 * types));
  }
  for (size_t at = map + 30 + 8 * types; at + 12 <= fork.size(); at += 12)
    put_be16(fork, at + 2, 0xFFFF);  // references without names
  return fork;
}

// 64 types of 65,535 references, each type's list 786,420 bytes long and all of them at the
// same place: the map is as long as all the lists together, so a walk reads it as a fork.
bool hostile(const std::string& dir) {
  return write_file(dir + "/HOSTILE.RSC", claiming_fork(64, 64 * 12 * size_t{65535}));
}

// 1,024 types of 65,535 references each (67 million) in a map of 10 KB that holds none of
// their lists: no fork's, passed over at once.
bool claims(const std::string& dir) {
  return write_file(dir + "/CLAIMS.RSC", claiming_fork(1024, 1024));
}

bool huge(const std::string& dir) {
  SndDesc s;
  s.commands = {{0x8051, 0, 0}};
  s.headers.resize(1);
  s.headers[0].samples = tone(1u << 30, 30);
  ForkDesc d;
  d.resources.push_back({"snd ", 1, true, "Huge", build_snd(s)});
  return write_file(dir + "/HUGE.RSC", build_fork(d));
}

bool commands(const std::string& dir) {
  SndDesc s;
  s.format = 2;
  s.entries = 0;
  s.commands.assign(65535, {0x8051, 0, 0});
  s.headers.resize(1);
  s.headers[0].samples = tone(64, 5);
  ForkDesc d;
  d.resources.push_back({"snd ", 0, true, "Many commands", build_snd(s)});
  for (int k = 1; k < 100; ++k) d.resources.push_back({"snd ", int16_t(k), true, "Again", {}});
  Bytes fork = build_fork(d);
  // Every reference names the first resource's data.
  const size_t map = size_t{fork[4]} << 24 | size_t{fork[5]} << 16 | size_t{fork[6]} << 8 | fork[7];
  const size_t refs = map + 28 + 2 + 8;
  for (size_t k = 0; k < 100; ++k) put_be32(fork, refs + 12 * k + 4, 0);
  return write_file(dir + "/COMMANDS.RSC", fork);
}

bool image(const std::string& dir) {
  std::vector<ImageFile> files;
  for (int k = 0; k < 2000; ++k) {
    ForkDesc d;
    d.resources.push_back(
        {"snd ", 128, true, "Sound " + std::to_string(k), simple_snd(tone(512, 8 + k % 13, k))});
    files.push_back(
        {"Folder " + std::to_string(k / 100) + ":File " + std::to_string(k), build_fork(d), {}, 1});
  }
  return write_file(dir + "/IMAGE.DSK", build_hfs_volume(files, "Bench"));
}

// The same 2,000 files on an HFS Plus volume, and that volume in a GPT disk in a .dmg of
// zlib chunks, with a 60 MiB file of noise beside them so that the image is 64 MiB.
bool plus(const std::string& dir) {
  std::vector<PlusFile> files;
  for (int k = 0; k < 2000; ++k) {
    ForkDesc d;
    d.resources.push_back(
        {"snd ", 128, true, "Sound " + std::to_string(k), simple_snd(tone(512, 8 + k % 13, k))});
    files.push_back({"Folder " + std::to_string(k / 100) + ":File " + std::to_string(k),
                     build_fork(d),
                     {},
                     1,
                     ""});
  }
  if (!write_file(dir + "/PLUS.IMG", build_hfsplus_volume(files))) return false;
  files.push_back({"Movie", {}, noise(60 << 20, 5), 1, ""});
  UdifOptions zlib;
  zlib.chunk_sectors = 2048;  // 1 MiB a chunk, as real images have
  const Bytes disk = build_gpt_disk(build_hfsplus_volume(files));
  if (!write_file(dir + "/PLUS.DMG", wrap_udif(disk, zlib))) return false;
  // The same disk in bzip2 chunks, whose decoder needs the most memory of any.
  UdifOptions bzip2 = zlib;
  bzip2.kinds = {"bzip2"};
  return write_file(dir + "/PLUS-BZ2.DMG", wrap_udif(disk, bzip2));
}

bool codecs(const std::string& dir) {
  const uint32_t kData = 64u << 20;
  struct Kind {
    const char* name;
    const char* format;
    uint32_t channels;
    uint32_t packet;
  };
  for (const Kind& k : {Kind{"IMA", "ima4", 2, 34}, Kind{"MACE", "MAC3", 1, 2}}) {
    const uint32_t frames = kData / (k.channels * k.packet);
    Bytes data = noise(size_t{frames} * k.channels * k.packet, 11);
    // Step indexes above 88 are clamped by us and dropped by some decoders: keep to 0-88.
    if (k.packet == 34)
      for (size_t at = 0; at < data.size(); at += 34)
        data[at + 1] = static_cast<uint8_t>((data[at + 1] & 0x80) | (data[at + 1] & 0x7F) % 89);
    SndDesc s;
    s.commands = {{0x8051, 0, 0}};
    s.headers = {compressed_header(k.format, k.channels, frames, data)};
    s.headers[0].rate = 22050u << 16;
    ForkDesc d;
    d.resources.push_back({"snd ", 1, true, k.name, build_snd(s)});
    if (!write_file(dir + "/" + k.name + ".RSC", build_fork(d))) return false;
    const Bytes aifc = wrap_aifc(data, k.format, static_cast<uint16_t>(k.channels), frames, 22050);
    if (!write_file(dir + "/" + k.name + ".AIFC", aifc)) return false;
  }
  return true;
}

bool folders(const std::string& dir) {
  const std::string tree = dir + "/TREE";
  if (mkdir(tree.c_str(), 0755) != 0) return false;
  for (int k = 0; k < 20000; ++k) {
    char name[32];
    snprintf(name, sizeof name, "/F%05d", k);
    if (mkdir((tree + name).c_str(), 0755) != 0) return false;
  }
  return write_file(tree + "/F19999/LAST.RSC", one_sound_fork("Last", tone(100, 3)));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr,
            "usage: make_bench_forks "
            "bulk|many|listing|hostile|claims|huge|codecs|image|commands|folders|plus DIR\n");
    return 1;
  }
  const std::string which = argv[1], dir = argv[2];
  bool ok = which == "bulk"       ? bulk(dir)
            : which == "many"     ? many(dir)
            : which == "listing"  ? listing(dir)
            : which == "hostile"  ? hostile(dir)
            : which == "claims"   ? claims(dir)
            : which == "huge"     ? huge(dir)
            : which == "codecs"   ? codecs(dir)
            : which == "image"    ? image(dir)
            : which == "commands" ? commands(dir)
            : which == "folders"  ? folders(dir)
            : which == "plus"     ? plus(dir)
                                  : false;
  if (!ok) fprintf(stderr, "make_bench_forks: could not write %s into %s\n", argv[1], argv[2]);
  return ok ? 0 : 1;
}
