// The golden-output test: the tool is run on a corpus generated from a fixed seed under a
// table of switch combinations, and a digest of its standard output and error, its exit
// status and every file it wrote is compared with the digests committed in golden_digests.txt. Any
// change of behaviour shows here; a deliberate one updates that file in the same commit
// (the test writes the digests it saw next to the build, to be read and copied).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "corpus.h"
#include "run_tool.h"

namespace {

constexpr uint32_t kCorpusSeed = 1986;

struct GoldenRun {
  const char* name;
  std::vector<std::string> args;
};

const GoldenRun kRuns[] = {
    {"plain", {"in"}},
    {"verbose", {"-V", "in"}},
    {"verbose-quiet", {"-N", "-V", "in"}},
    {"short", {"-S", "in"}},
    {"short-verbose", {"-S", "-V", "in"}},
    {"decode-verbose", {"-C", "-V", "in"}},
    {"decode-exact-short", {"-C", "-E", "-S", "in"}},
    {"overwrite-decode", {"-O", "-C", "-V", "in"}},
    {"quiet-decode-exact", {"-N", "-V", "-C", "-E", "in"}},
    {"quiet", {"-N", "in"}},
    {"quiet-decode", {"-N", "-C", "in"}},
    {"wildcards", {"-V", "in/forks/*.RSC", "-C", "in/containers/._*", "in/other/*.*", "none*"}},
    {"ids-utf8-verbose", {"-I", "-U", "-V", "-C", "in"}},
    {"ids-short-utf8", {"-I", "-S", "-U", "in"}},
    {"output-folder", {"--output-dir=outdir", "-V", "in", "--", "in/forks/f001.rsc"}},
    {"json", {"--json", "in"}},
    {"json-quiet-decode", {"--json", "-N", "-C", "-V", "in"}},
    {"json-ids-utf8-short", {"--json", "-I", "-U", "-S", "-C", "in"}},
};

// What one run left: its output, status and files, reduced to one line.
std::string run_digest(const GoldenRun& run, const std::vector<CorpusFile>& corpus) {
  ScopedTempDir dir;
  for (const CorpusFile& f : corpus) {
    mkdir("in", 0755);
    for (size_t cut = f.path.find('/'); cut != std::string::npos; cut = f.path.find('/', cut + 1))
      mkdir(("in/" + f.path.substr(0, cut)).c_str(), 0755);
    EXPECT_TRUE(write_file("in/" + f.path, f.bytes)) << f.path;
  }
  // A file from before the run: numbered around by default, replaced with -O.
  write_file("Boing.WAV", {'o', 'l', 'd'});
  mkdir("outdir", 0755);
  const ToolResult r = run_tool(BRISONEL_EXE, run.args);
  uint64_t files = fnv1a(nullptr, 0);
  size_t count = 0;
  auto snapshot = directory_snapshot();
  for (const auto& [name, bytes] : directory_snapshot("outdir")) snapshot["outdir/" + name] = bytes;
  for (const auto& [name, bytes] : snapshot) {
    files = fnv1a(name.data(), name.size() + 1, files);  // the terminator separates
    // The size as 8 bytes, least significant first, whatever the machine's order.
    uint8_t size[8];
    for (int k = 0; k < 8; ++k) size[k] = static_cast<uint8_t>(uint64_t{bytes.size()} >> (8 * k));
    files = fnv1a(size, sizeof size, files);
    files = fnv1a(bytes.data(), bytes.size(), files);
    ++count;
  }
  char line[200];
  snprintf(line, sizeof line, "%s status=%d out=%016llx err=%016llx files=%zu:%016llx", run.name,
           r.status, static_cast<unsigned long long>(fnv1a(r.out.data(), r.out.size())),
           static_cast<unsigned long long>(fnv1a(r.err.data(), r.err.size())), count,
           static_cast<unsigned long long>(files));
  return line;
}

std::string corpus_digest(const std::vector<CorpusFile>& corpus) {
  uint64_t digest = fnv1a(nullptr, 0);
  for (const CorpusFile& f : corpus) {
    digest = fnv1a(f.path.data(), f.path.size() + 1, digest);
    digest = fnv1a(f.bytes.data(), f.bytes.size(), digest);
  }
  char line[80];
  snprintf(line, sizeof line, "corpus files=%zu:%016llx", corpus.size(),
           static_cast<unsigned long long>(digest));
  return line;
}

TEST(GoldenOutput, EveryRunAsCommitted) {
  const std::vector<CorpusFile> corpus = golden_corpus(kCorpusSeed);
  std::vector<std::string> got = {corpus_digest(corpus)};
  for (const GoldenRun& run : kRuns) got.push_back(run_digest(run, corpus));

  std::ifstream committed(BRISONEL_SOURCE_DIR "/tests/golden_digests.txt");
  std::vector<std::string> want;
  for (std::string line; std::getline(committed, line);)
    if (!line.empty() && line[0] != '#') want.push_back(line);

  std::ostringstream seen;
  for (const std::string& line : got) seen << line << "\n";
  const std::string actual = "golden_digests.actual.txt";
  std::ofstream(BRISONEL_BINARY_DIR "/" + actual) << seen.str();
  // The corpus line says whether the fixture kit changed; each run's line which run differs.
  for (size_t k = 0; k < got.size(); ++k)
    EXPECT_EQ(k < want.size() ? want[k] : "(missing)", got[k]);
  EXPECT_EQ(want.size(), got.size());
  if (HasFailure()) ADD_FAILURE() << "the digests seen are in " BRISONEL_BINARY_DIR "/" << actual;
}

}  // namespace
