#include "corpus.h"

#include <cstdio>
#include <random>

#include "hfs_image.h"
#include "hfsplus_image.h"
#include "sound_wrappers.h"
#include "udif_image.h"
#include "wrappers.h"

namespace {

// Draws from one fixed generator; only its raw outputs are used, which are the same on
// every machine (the library's distributions are not).
struct Draw {
  std::mt19937 random;
  explicit Draw(uint32_t seed) : random(seed) {}
  uint32_t next() { return static_cast<uint32_t>(random()); }
  uint32_t below(uint32_t n) { return next() % n; }
  bool chance(uint32_t one_in) { return below(one_in) == 0; }
  uint8_t byte() { return static_cast<uint8_t>(next()); }
};

// A resource name: mostly ordinary and often shared, sometimes any bytes at all (zero,
// control and high bytes, characters not allowed in file names), sometimes the longest.
std::string random_name(Draw& d) {
  static const char* const kShared[] = {"Boing",    "Beep",     "boing",  "Click",
                                        "Wild Eep", "a/b:c\\d", "Sosumi", "Quack"};
  switch (d.below(6)) {
    case 0:
    case 1:
      return kShared[d.below(8)];
    case 2: {
      std::string s(d.below(40), '\0');
      for (char& c : s) c = static_cast<char>(d.byte());
      return s;
    }
    case 3: {
      std::string s = kShared[d.below(8)];
      const char kOdd[] = {'\0', '\x01', '\x1F', '\x7F', '\x80', '\x8A', '\xFF', '?', '*', '|'};
      s.insert(s.begin() + d.below(static_cast<uint32_t>(s.size() + 1)), kOdd[d.below(10)]);
      return s;
    }
    case 4:
      return std::string(90 + d.below(166), static_cast<char>('A' + d.below(26)));
    default:
      return "Sound " + std::to_string(d.below(400));
  }
}

std::string random_type(Draw& d) {
  static const char* const kTypes[] = {"STR ", "SND ",    "snd",
                                       "ICN#", "\x01snd", "\x80\xFF\x7F\x1F"};
  if (!d.chance(3)) return "snd ";
  if (d.chance(4)) {
    std::string s(4, '\0');
    for (char& c : s) c = static_cast<char>(d.byte());
    return s;
  }
  std::string s = kTypes[d.below(6)];
  s.resize(4, '\0');  // "snd" gets a zero byte as its fourth character
  return s;
}

uint32_t random_rate(Draw& d) {
  static const uint32_t kRates[] = {22254u << 16 | 0x8BA3,
                                    11127u << 16 | 0x45D1,
                                    22050u << 16,
                                    44100u << 16,
                                    29400u << 16,
                                    65535u << 16,
                                    1u << 16,
                                    0x0000FFFF,
                                    7418u << 16};
  return d.chance(12) ? d.next() : kRates[d.below(9)];
}

// One sound header of any kind: standard, extended or compressed in every codec, with
// channel counts and sizes that are and aren't decoded.
SndHeader random_header(Draw& d) {
  SndHeader h;
  h.rate = random_rate(d);
  const uint32_t kind = d.below(10);
  if (kind < 4) {
    h.samples = noise(d.below(700), d.next());
    if (d.chance(8)) h.encoding = static_cast<uint8_t>(d.chance(2) ? 0x01 : d.byte());
    if (d.chance(10)) h.sample_pointer = d.below(40);
    if (d.chance(10)) {
      h.override_length = true;
      h.length = d.chance(2) ? static_cast<uint32_t>(h.samples.size()) + d.below(3) : d.next();
    }
    return h;
  }
  static const char* const kFormats[] = {"ima4", "MAC3", "MAC6", "ulaw", "alaw",
                                         "twos", "sowt", "raw ", "NONE", "ima2"};
  const uint32_t channels = d.chance(8) ? 3 : 1 + d.below(2);
  const uint32_t frames = d.below(40);
  if (kind == 9) {
    const uint16_t bits = d.chance(6) ? 24 : d.chance(2) ? 8 : 16;
    h = compressed_header("", channels, frames, noise(channels * frames * (bits / 8), d.next()),
                          bits);
    h.encoding = 0xFF;
  } else {
    const char* format = kFormats[d.below(10)];
    const uint32_t packet = format[0] == 'i' ? 34 : format[0] == 'M' ? 2 : 2;
    const uint16_t size = d.chance(5) ? 8 : 16;
    h = compressed_header(d.chance(12) ? "" : format, channels, frames,
                          noise(channels * frames * packet, d.next()), size);
    if (h.format.empty()) h.compression_id = static_cast<int16_t>(d.below(6));
  }
  h.rate = random_rate(d);
  if (d.chance(10)) h.frames += d.below(5);  // data claimed past what is stored
  return h;
}

Bytes random_snd(Draw& d) {
  SndDesc s;
  s.format = d.chance(5) ? 2 : d.chance(20) ? 3 : 1;
  s.entries = static_cast<uint16_t>(s.format == 1 ? d.below(3) : d.below(2));
  const uint32_t headers = 1 + d.below(3);
  for (uint32_t k = 0; k < headers; ++k) {
    s.commands.push_back(
        {static_cast<uint16_t>(d.chance(2) ? 0x8051 : 0x8050), static_cast<int>(k), 0});
    s.headers.push_back(random_header(d));
  }
  if (d.chance(5)) s.commands.push_back({0x0051, -1, 0});
  if (d.chance(8)) s.commands.push_back({static_cast<uint16_t>(d.next()), -1, d.next()});
  if (d.chance(10)) s.commands.push_back({0x8051, -1, d.next()});  // a header anywhere
  return build_snd(s);
}

Bytes random_fork(Draw& d) {
  ForkDesc f;
  f.map_first = d.chance(6);
  const uint32_t count = 1 + d.below(8);
  for (uint32_t k = 0; k < count; ++k) {
    Resource r;
    r.type = random_type(d);
    r.id = static_cast<int16_t>(d.chance(4) ? d.next() : 128 + k);
    r.named = !d.chance(5);
    if (r.named) r.name = random_name(d);
    if (r.type == "snd ") {
      r.data = random_snd(d);
    } else {
      r.data = noise(d.below(64), d.next());
    }
    r.attributes = d.chance(4) ? d.byte() : 0;
    f.resources.push_back(r);
  }
  return build_fork(f);
}

// Damage of the kinds a real disk or transfer does: a cut, flipped bytes in the map or
// anywhere, counts and offsets pointing far away.
Bytes damaged(Draw& d, Bytes fork) {
  const uint32_t map = uint32_t{fork[4]} << 24 | fork[5] << 16 | fork[6] << 8 | fork[7];
  switch (d.below(6)) {
    case 0:
      fork.resize(d.below(static_cast<uint32_t>(fork.size())));
      break;
    case 1:
      for (int k = 0; k < 4; ++k)
        fork[map + d.below(static_cast<uint32_t>(fork.size() - map))] ^= d.byte();
      break;
    case 2:
      put_be16(fork, map + 28, static_cast<uint16_t>(d.below(12)));
      break;
    case 3:
      put_be16(fork, map + 24, static_cast<uint16_t>(d.next()));
      put_be16(fork, map + 26, static_cast<uint16_t>(d.next()));
      break;
    case 4:
      put_be16(fork, map + 28 + 2 + 4, static_cast<uint16_t>(d.below(300)));  // a type's count
      break;
    default:
      for (int k = 0; k < 6; ++k) fork[d.below(static_cast<uint32_t>(fork.size()))] ^= d.byte();
      break;
  }
  return fork;
}

// How many references a walk of `fork`'s map would list, read as the walker reads it. A map
// damaged into claiming millions would make the corpus's listing gigabytes long.
uint64_t claimed_references(const Bytes& fork) {
  auto be16 = [&fork](uint64_t at) -> uint32_t {
    return at + 1 < fork.size() ? uint32_t{fork[at]} << 8 | fork[at + 1] : 0xFFFF;
  };
  if (fork.size() < 16) return 0;
  const uint64_t map = uint64_t{fork[4]} << 24 | fork[5] << 16 | fork[6] << 8 | fork[7];
  const uint64_t types = map + be16(map + 24);
  const uint32_t type_count = (be16(map + 28) + 1) & 0xFFFF;
  uint64_t total = type_count;
  for (uint32_t j = 0; j < type_count; ++j) total += (be16(types + 2 + 8 * j + 4) + 1) & 0xFFFF;
  return total;
}

std::string numbered(const char* pattern, int k) {
  char name[64];
  snprintf(name, sizeof name, pattern, k);
  return name;
}

}  // namespace

uint64_t fnv1a(const void* p, size_t n, uint64_t digest) {
  const uint8_t* b = static_cast<const uint8_t*>(p);
  for (size_t k = 0; k < n; ++k) {
    digest ^= b[k];
    digest *= 1099511628211ull;
  }
  return digest;
}

std::vector<CorpusFile> golden_corpus(uint32_t seed) {
  Draw d(seed);
  std::vector<CorpusFile> files;
  std::vector<Bytes> forks;
  for (int k = 0; k < 200; ++k) {
    forks.push_back(random_fork(d));
    // Some share their first six characters, so that short names are numbered too.
    files.push_back(
        {numbered(k % 7 == 0 ? "forks/SOUNDS%03d.RSC" : "forks/f%03d.rsc", k), forks.back()});
  }
  for (int k = 0; k < 40; ++k) {
    Bytes hostile;
    do hostile = damaged(d, forks[d.below(200)]);
    while (claimed_references(hostile) > 3000);
    files.push_back({numbered("hostile/h%02d", k), hostile});
  }
  for (int k = 0; k < 12; ++k) {
    const Bytes& fork = forks[d.below(200)];
    const std::string base = numbered("Item%02d", k);
    files.push_back({"containers/" + base + ".as", wrap_apple_single(fork, false, 1 + k % 2)});
    files.push_back({"containers/._" + base, wrap_apple_single(fork, true)});
    files.push_back({"containers/" + base + ".bin",
                     wrap_macbinary(fork, 1 + k % 3, noise(d.below(300), k), k % 3 ? 64 : 0)});
    BinHexStyle style;
    style.comment = k % 2 == 0;
    style.eol = k % 3 == 0 ? "\r\n" : k % 3 == 1 ? "\r" : "\n";
    style.line_length = 20 + d.below(60);
    style.compress_runs = k % 4 != 0;
    files.push_back({"containers/" + base + ".hqx", wrap_binhex(fork, style)});
  }
  std::vector<ImageFile> disk;
  for (int k = 0; k < 12; ++k) {
    const std::string folder = k % 3 == 0   ? ""
                               : k % 3 == 1 ? "Sounds:"
                                            : "Sounds:D\x8A"
                                              "j\x88 vu:";
    disk.push_back({folder + numbered(k % 2 ? "Par\x8Are%02d" : "Effect %02d", k),
                    k % 4 == 3 ? Bytes{} : forks[d.below(200)], noise(d.below(600), k),
                    1 + static_cast<int>(d.below(6))});
  }
  const Bytes volume = build_hfs_volume(disk, "Golden");
  files.push_back({"images/golden.dsk", volume});
  files.push_back({"images/golden.image", wrap_diskcopy42(volume, "Golden")});
  files.push_back({"images/golden.toast",
                   build_partitioned_disk({volume, build_hfs_volume({disk[1], disk[2]}, "Two")})});
  Bytes cut = volume;
  cut.resize(volume.size() / 2);
  files.push_back({"images/cut.dsk", cut});
  std::vector<PlusFile> plus;
  for (int k = 0; k < 8; ++k)
    plus.push_back(
        {(k % 2 ? "Sons:" : "") + numbered(k % 3 ? "D\xC3\xA9j\xC3\xA0 %02d" : "Snd %02d", k),
         forks[d.below(200)],
         {},
         1 + static_cast<int>(d.below(10)),
         ""});
  plus.push_back({"Alias", {}, {}, 1, plus[2].path});
  PlusOptions hfsx;
  hfsx.hfsx = true;
  hfsx.block_size = 512;
  hfsx.node_size = 512;
  files.push_back({"images/plus.dmg", build_hfsplus_volume(plus)});
  files.push_back({"images/wrapped.img", wrap_in_hfs(build_hfsplus_volume(plus, hfsx))});
  files.push_back({"images/gpt.cdr", build_gpt_disk(build_hfsplus_volume(plus))});
  UdifOptions dmg;
  dmg.kinds = {"zlib", "adc", "bzip2", "raw"};
  dmg.chunk_sectors = 32;
  dmg.tables = 2;
  files.push_back({"images/game.dmg", wrap_udif(build_gpt_disk(build_hfsplus_volume(plus)), dmg)});
  // Damaged images: a volume cut short, a chunk of a fork whose compressed data is damaged
  // (the files before it read).
  Bytes cut_plus = build_hfsplus_volume(plus);
  cut_plus.resize(cut_plus.size() * 2 / 3);
  files.push_back({"images/cut-plus.img", cut_plus});
  Bytes broken = wrap_udif(build_gpt_disk(build_hfsplus_volume(plus)), dmg);
  for (size_t k = 0; k < 64; ++k) broken[broken.size() * 4 / 5 + k] ^= 0x5A;
  files.push_back({"images/broken.dmg", broken});
  // Names -U makes longer than a file name may be: 100 daggers and 90 curly quotes, each
  // three bytes in UTF-8.
  files.push_back({"forks/daggers.rsc", one_sound_fork(std::string(100, '\xA0'), tone(300, 9))});
  files.push_back({"forks/quotes.rsc", one_sound_fork(std::string(90, '\xD2'), tone(300, 11))});
  // Sounds in wrappings: System 7 compression of each decompressor (and one not read),
  // SoundMusicSys's enciphered and compressed types, a damaged one, and a Beatnik file
  // holding them with an MPEG sound of its own.
  const Bytes plain = simple_snd(tone(700, 5));
  Bytes mpeg(126 + 64, 0);
  put_be16(mpeg, 0, 3);
  put_be32(mpeg, 2, 0x6D706761);  // 'mpga': 40 kbit/s
  put_be32(mpeg, 6, 11025u << 16);
  put_be32(mpeg, 18, 64);
  mpeg[87] = 1, mpeg[88] = 16;
  ForkDesc wrapped;
  wrapped.resources = {{"snd ", 1, true, "Zero", dcmp_compress(0, plain), 0x01},
                       {"snd ", 2, true, "One", dcmp_compress(1, plain), 0x21},
                       {"snd ", 3, true, "Two", dcmp2_compress(plain, true, true), 0x01},
                       {"snd ", 4, true, "Three", dcmp_resource(3, {0xFF}, 700), 0x01},
                       {"snd ", 5, true, "Plain", plain, 0x01},
                       {"esnd", 6, true, "Cipher", encipher_esnd(plain), 0},
                       {"csnd", 7, false, "", csnd_compress(plain, 0), 0},
                       {"csnd", 8, true, "Bad", Bytes{9, 0, 0, 4, 0xFF, 1, 2, 3, 4}, 0}};
  files.push_back({"forks/wrapped.rsc", build_fork(wrapped)});
  files.push_back({"forks/song.rmf", build_irez({wrapped.resources[4],
                                                 wrapped.resources[5],
                                                 {"snd ", 9, true, "Mpeg", mpeg, 0},
                                                 {"CACH", 0, false, "", Bytes(16, 0), 0}})});
  files.push_back({"other/empty", {}});
  files.push_back({"other/readme.txt", {'n', 'o', 't', ' ', 'a', ' ', 'f', 'o', 'r', 'k', '\n'}});
  files.push_back({"other/zeros", Bytes(4096, 0)});
  return files;
}
