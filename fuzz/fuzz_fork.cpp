// libFuzzer target: the bytes are an input file, walked and converted the way the tool
// does for every match, in four modes (quiet conversion; verbose with short names and
// overwriting; verbose listing without output; decoding compressed sounds at exact rates),
// with the WAVs going to a scratch directory. Every WAV left behind must be well formed, and
// where nothing was decoded hold only bytes taken from the input.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "binhex.h"
#include "common.h"
#include "console.h"
#include "disk.h"
#include "inputs.h"
#include "names.h"
#include "platform.h"
#include "udif.h"
#include "wav.h"

namespace {

const char kInput[] = "IN.RSC";

// The scratch directory the outputs go to, and the directory libFuzzer runs in, which it
// needs back between inputs (its corpus paths may be relative).
int g_scratch = -1;
int g_home = -1;

char g_scratch_path[] = "/tmp/brisonel-fuzz-XXXXXX";

// At the process's end: the scratch directory goes, with whatever is in it.
void remove_scratch_directory() {
  if (DIR* d = opendir(g_scratch_path)) {
    while (dirent* e = readdir(d))
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
        unlinkat(dirfd(d), e->d_name, 0);
    closedir(d);
  }
  rmdir(g_scratch_path);
}

void enter_scratch_directory() {
  if (g_scratch < 0) {
    if (!mkdtemp(g_scratch_path)) abort();
    g_scratch = open(g_scratch_path, O_RDONLY | O_DIRECTORY);
    g_home = open(".", O_RDONLY | O_DIRECTORY);
    if (g_scratch < 0 || g_home < 0) abort();
    atexit(remove_scratch_directory);
  }
  if (fchdir(g_scratch) != 0) abort();
}

std::vector<uint8_t> slurp(const std::string& path) {
  std::vector<uint8_t> b;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) abort();
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) b.insert(b.end(), buf, buf + n);
  fclose(f);
  return b;
}

uint32_t le32(const std::vector<uint8_t>& b, size_t pos) {
  return uint32_t{b[pos]} | uint32_t{b[pos + 1]} << 8 | uint32_t{b[pos + 2]} << 16 |
         uint32_t{b[pos + 3]} << 24;
}

// Checks and removes every file the walk left, the input excepted; with `copied`, its
// samples must be bytes of the input or of the fork decoded from it.
void check_outputs(const uint8_t* data, size_t size, const std::vector<uint8_t>& decoded,
                   bool copied) {
  DIR* d = opendir(".");
  if (!d) abort();
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != ".." && name != kInput) names.push_back(name);
  }
  closedir(d);
  for (const std::string& name : names) {
    std::vector<uint8_t> wav = slurp(name);
    if (wav.size() < 44 || le32(wav, 4) != wav.size() - 8 || le32(wav, 40) != wav.size() - 44)
      abort();
    if (copied && wav.size() > 44 &&
        std::search(data, data + size, wav.begin() + 44, wav.end()) == data + size &&
        std::search(decoded.begin(), decoded.end(), wav.begin() + 44, wav.end()) == decoded.end())
      abort();
    unlink(name.c_str());
  }
}

// The work the map of a fork at `base` claims, counted as the walker counts it (16-bit
// counts that wrap, 0xFF for bytes past the end): its types, its references, and the sound
// commands of its 'snd ' resources. A map may claim billions of references, and each sound
// 65,535 commands, which the walker goes through in linear time (the benchmarks measure
// it); here they would only slow the search.
uint64_t claimed_work(ByteView v, uint64_t base) {
  if (base >= v.size) return 0;
  v = {v.data + base, v.size - static_cast<size_t>(base)};
  const uint32_t data = read_be32(v, 0);
  const uint32_t map = read_be32(v, 4);
  const uint32_t types = map + read_be16(v, uint32_t(map + 24));
  const uint16_t type_count = static_cast<uint16_t>(read_be16(v, uint32_t(map + 28)) + 1);
  uint64_t work = type_count;
  for (uint16_t j = 0; j < type_count && work <= 1000000; ++j) {
    const uint32_t entry = types + 2 + uint16_t(8 * j);
    const uint16_t count = static_cast<uint16_t>(read_be16(v, uint32_t(entry + 4)) + 1);
    work += count;
    if (read_be32(v, entry) != 0x736e6420) continue;  // 'snd '
    const uint32_t refs = types + read_be16(v, uint32_t(entry + 6));
    for (uint16_t i = 0; i < count && work <= 1000000; ++i) {
      const uint32_t start =
          data + (read_be32(v, uint32_t(refs + uint16_t(12 * i) + 4)) & 0xFFFFFF) + 4;
      const uint16_t format = read_be16(v, start);
      const uint16_t n = read_be16(v, uint32_t(start + 2));
      work += read_be16(v, uint32_t(start + (format == 1 ? 4 + uint16_t(6 * n) : 4)));
    }
  }
  return work;
}

// The most work claimed by any place a fork could be found at: the file's start, the
// resource fork entries of an AppleSingle or AppleDouble table, or after a MacBinary header.
uint64_t most_claimed_work(const uint8_t* data, size_t size) {
  ByteView v{data, size};
  uint64_t most = claimed_work(v, 0);
  const uint16_t entries = read_be16(v, 24);
  for (uint32_t k = 0; k < entries && 26 + 12 * uint64_t{k} < size; ++k)
    if (read_be32(v, 26 + 12 * k) == 2)
      most = std::max(most, claimed_work(v, read_be32(v, 26 + 12 * k + 4)));
  auto pad = [](uint64_t n) { return (n + 127) / 128 * 128; };
  for (uint64_t secondary : {uint64_t{0}, uint64_t{read_be16(v, 120)}})
    most = std::max(most, claimed_work(v, 128 + pad(secondary) + pad(read_be32(v, 83))));
  return most;
}

// A resource may hold 65,535 sound commands that each write a file, which the tool does in
// linear time but would slow the search to a crawl. So each run may write a few dozen files;
// after that, creating one fails (the tool reports "Error opening output file.") and the
// existence tests answer without a system call.
int g_file_budget = 0;

int budget_create_temp(const std::string& dir, int* fd, std::string* name) {
  if (--g_file_budget < 0) return EACCES;
  return kPosixFiles.create_temp(dir, fd, name);
}

int budget_create_unnamed(const std::string& dir, int* fd) {
  if (--g_file_budget < 0) return EACCES;
  return kPosixFiles.create_unnamed(dir, fd);
}

int budget_exists(const std::string& path) {
  if (g_file_budget < 0) return EACCES;
  return kPosixFiles.exists(path);
}

const FileServices* budget_files() {
  static FileServices table = [] {
    FileServices t = kPosixFiles;
    t.create_temp = budget_create_temp;
    t.create_unnamed = budget_create_unnamed;
    t.exists = budget_exists;
    t.long_exists = budget_exists;
    return t;
  }();
  return &table;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (most_claimed_work(data, size) > 20000) return 0;
  enter_scratch_directory();
  g_files = &kPosixFiles;
  FILE* f = fopen(kInput, "wb");
  if (!f || (size && fwrite(data, 1, size, f) != size) || fclose(f) != 0) abort();
  static ForkReader reader;
  // A BinHex file's fork is only seen decoded: its claims are counted there.
  if (open_fork(reader, kInput) != 0) abort();
  int decoded = -1;
  uint64_t decoded_size = 0;
  const char* damage = nullptr;
  int error = 0;
  const bool binhex = decode_binhex_fork(reader, &decoded, &decoded_size, &damage, &error) ==
                      BinHexResult::kDecoded;
  close_fork(reader);
  // The fork decoded from a BinHex file, or the forks of a disk image read through their
  // extents, which the WAVs' samples may come from too (a file may also be a bare fork with
  // BinHex text or an image inside).
  std::vector<uint8_t> source;
  auto collect_forks = [&source](ForkReader& image) {
    read_disk_image(image, [&](const HfsFork& fork) {
      if (fork.length > (16 << 20) || source.size() > (16 << 20)) return;
      std::vector<uint8_t> bytes(static_cast<size_t>(fork.length));
      rebase_extents(image, fork.extents, fork.length);
      bytes.resize(read_fork(image, 0, bytes.data(), bytes.size()));
      source.insert(source.end(), bytes.begin(), bytes.end());
    });
  };
  if (!binhex && open_fork(reader, kInput) == 0) {
    // A .dmg's forks lie on the disk it decodes to.
    UdifImage dmg;
    if (open_udif(reader.fd, reader.size, &dmg) == UdifResult::kOpened) {
      const int disk = open_source(read_udif, &dmg);
      if (disk == -1) abort();
      ForkReader inner;
      switch_input(inner, disk, dmg.size);
      collect_forks(inner);
      close_fork(inner);
    } else {
      collect_forks(reader);
    }
    close_fork(reader);
  }
  if (binhex) {
    source.assign(static_cast<size_t>(decoded_size), 0);
    const ssize_t got = pread(decoded, source.data(), source.size(), 0);
    close(decoded);
    if (got != static_cast<ssize_t>(source.size())) abort();
    if (claimed_work(ByteView{source.data(), source.size()}, 0) > 20000) {
      if (fchdir(g_home) != 0) abort();
      return 0;
    }
  }
  g_files = budget_files();

  const int16_t modes[4][6] = {
      // verbose, short_names, no_output, avoid_collisions, decode_compressed, exact_rates
      {0, 0, 0, 1, 0, 0},
      {1, 1, 0, 0, 0, 0},
      {1, 0, 1, 1, 0, 0},
      {1, 0, 0, 1, 1, 1},
  };
  const InputPaths paths = {kInput, kInput, kInput};
  std::string out;
  for (const auto& m : modes) {
    g_options.verbose = m[0];
    g_options.short_names = m[1];
    g_options.no_output = m[2];
    g_options.avoid_collisions = m[3];
    g_options.decode_compressed = m[4];
    g_options.exact_rates = m[5];
    out.clear();
    forget_run_state();
    g_file_budget = 40;
    capture_output(&out);
    process_resource_fork(reader, paths);
    finish_output();
    capture_output(nullptr);
    check_outputs(data, size, source, !g_options.decode_compressed);
  }
  if (fchdir(g_home) != 0) abort();
  return 0;
}
