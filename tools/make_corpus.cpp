// Writes the golden-output corpus of a seed into a folder, for the tests that run the tool on
// it from outside the test program.
// Usage: make_corpus SEED DIR
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "corpus.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: make_corpus SEED DIR\n");
    return 1;
  }
  const std::string root = argv[2];
  mkdir(root.c_str(), 0755);
  for (const CorpusFile& f : golden_corpus(static_cast<uint32_t>(strtoul(argv[1], nullptr, 10)))) {
    for (size_t cut = f.path.find('/'); cut != std::string::npos; cut = f.path.find('/', cut + 1))
      mkdir((root + "/" + f.path.substr(0, cut)).c_str(), 0755);
    if (!write_file(root + "/" + f.path, f.bytes)) {
      perror(f.path.c_str());
      return 1;
    }
  }
  return 0;
}
