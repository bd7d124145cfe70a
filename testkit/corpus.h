// A generated corpus of inputs for the golden-output test: a few hundred files made by the
// fixture kit from one seed, covering what a real collection holds and what a damaged one
// does. The result depends only on the seed, on every machine.
#ifndef BRISONEL_CORPUS_H
#define BRISONEL_CORPUS_H

#include <string>
#include <vector>

#include "fork_builder.h"

struct CorpusFile {
  std::string path;  // relative, '/' between folders
  Bytes bytes;
};

// The corpus of `seed`: bare forks with sounds of every codec and layout, names and types
// holding zero, control and high bytes, duplicate names, hostile and truncated maps; the
// same forks in AppleSingle, AppleDouble, MacBinary and BinHex files; HFS disk images (bare,
// DiskCopy 4.2, partitioned) and HFS Plus ones (bare, wrapped, HFSX, in a GPT, with a hard
// link), one in a .dmg; and files that are no fork at all.
std::vector<CorpusFile> golden_corpus(uint32_t seed);

// The 64-bit FNV-1a digest of `n` bytes at `p`, continuing from `digest`.
uint64_t fnv1a(const void* p, size_t n, uint64_t digest = 14695981039346656037ull);

#endif  // BRISONEL_CORPUS_H
