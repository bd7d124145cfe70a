// Beatnik's IREZ files (.rmf songs, .hsb, .bsn and .gm banks): resources in a flat list, not
// a resource fork. All fields are big-endian.
//   0 4 "IREZ" · 4 4 version (1) · 8 4 number of entries · the entries from 12, each found at
//   the one before's "next" offset:
//   0 4 next entry's offset (from the file's start) · 4 4 type · 8 4 ID (signed) · 12 a Pascal
//   name (a length byte, that many characters) · then 4 the data length and the data.
// Entries of type 'CACH' (an index of the others) and 'TRSH' (deleted) are passed over.
#ifndef BRISONEL_BEATNIK_H
#define BRISONEL_BEATNIK_H

#include <string>
#include <vector>

#include "fork_reader.h"
#include "resfork.h"

// The most entries read from one file: far more than any real one holds (a few thousand),
// and a bound on what the listing keeps.
constexpr uint32_t kMaxBeatnikEntries = 1 << 16;

// What read_beatnik found.
struct BeatnikFile {
  std::vector<LooseResource> resources;  // in file order
  uint32_t wide_ids = 0;                 // entries passed over for an ID past 16 bits
  const char* damage = nullptr;          // why the entries stop before their count, or null
};

// Reads the entries of the IREZ file the reader holds into `out`, up to the first that its
// checks refuse (an entry or its name or data past the end of the file or past 4 GiB, a next offset
// before the entry's end, more than kMaxBeatnikEntries), which `out->damage` then names.
// Returns false, with `out` empty, for a file that isn't one (no "IREZ" at its start); a
// version other than 1 is damage at the first entry. Prints nothing.
bool read_beatnik(ForkReader& reader, BeatnikFile* out);

#endif  // BRISONEL_BEATNIK_H
