// libFuzzer target: the bytes are an input file, walked and converted the way the tool
// does for every match, in three modes (quiet conversion; verbose with short names and
// overwriting; verbose listing without output), with the WAVs going to a scratch directory.
// Every WAV left behind must be well formed and hold only bytes taken from the input.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common.h"
#include "resfork.h"

namespace {

const char kInput[] = "IN.RSC";

bool enter_scratch_directory() {
  char dir[] = "/tmp/brisonel-fuzz-XXXXXX";
  if (!mkdtemp(dir) || chdir(dir) != 0) abort();
  return true;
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

// Checks and removes every file the walk left, the input excepted.
void check_outputs(const uint8_t* data, size_t size) {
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
    if (wav.size() > 44 &&
        std::search(data, data + size, wav.begin() + 44, wav.end()) == data + size)
      abort();
    unlink(name.c_str());
  }
}

// The references the map claims, counted as the walker counts them (16-bit counts that
// wrap, 0xFF for bytes past the end). A map may claim billions, which the walker goes
// through in linear time (the benchmarks measure it); here they would only slow the search.
uint64_t claimed_references(const uint8_t* data, size_t size) {
  ByteView v{data, size};
  const uint32_t map = read_be32(v, 4);
  const uint32_t types = map + read_be16(v, uint32_t(map + 24));
  const uint16_t type_count = static_cast<uint16_t>(read_be16(v, uint32_t(map + 28)) + 1);
  uint64_t refs = 0;
  for (uint16_t j = 0; j < type_count; ++j)
    refs += static_cast<uint16_t>(read_be16(v, uint32_t(types + 2 + uint16_t(8 * j) + 4)) + 1);
  return refs + type_count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = enter_scratch_directory();
  (void)ready;
  if (claimed_references(data, size) > 20000) return 0;
  FILE* f = fopen(kInput, "wb");
  if (!f || (size && fwrite(data, 1, size, f) != size) || fclose(f) != 0) abort();

  const int16_t modes[3][4] = {
      // verbose, short_names, no_output, avoid_collisions
      {0, 0, 0, 1},
      {1, 1, 0, 0},
      {1, 0, 1, 1},
  };
  std::string out;
  for (const auto& m : modes) {
    verbose = m[0];
    short_names = m[1];
    no_output = m[2];
    avoid_collisions = m[3];
    out.clear();
    capture_output(&out);
    process_resource_fork(kInput, kInput);
    finish_output();
    capture_output(nullptr);
    check_outputs(data, size);
  }
  return 0;
}
