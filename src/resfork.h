// Reading a Macintosh resource fork: the fork walker, which validates the header and lists
// the map, and the 'snd ' parser, which locates each sampled sound and hands it to the WAV
// writer. Both report only by printing.
//
// All fields are big-endian. Fork header, at offset 0:
//   0  4  data area offset        8  4  data area length
//   4  4  map offset             12  4  map length
// Map, at the map offset:
//   24 2  type list offset (from the map)   26 2  name list offset (from the map)
//   28 2  number of types minus one
// Type entry j, at map + type list offset + 2 + 8*j:
//   0 4 type characters   4 2 resources minus one   6 2 reference list offset (from type list)
// Reference entry i, at map + type list offset + reference list offset + 12*i:
//   0 2 id   2 2 name offset (from the name list; 0xFFFF: no name)
//   4 4 attributes (top byte) and data entry offset (low 24 bits, from the data area)
// Name: a length byte and that many characters. Data entry: a 4-byte length, then the bytes.
//
// 'snd ' resource, format 1: 0 2 format, 2 2 N, 4 6*N data-format entries, then 2 command
// count and 8-byte commands. Format 2: 0 2 format, 2 2 reference count, 4 2 command count,
// then the commands. Command: 0 2 code, 2 2 first parameter, 4 4 second parameter (for
// 0x8050 and 0x8051 the offset of a sound header from the resource start).
// Sound header: 0 4 sample pointer, 4 4 length, 8 4 rate (16.16 fixed point), 20 1 encoding
// (0: standard, 8-bit mono samples), then the samples at 22.
// Extended (encoding 0xFF) and compressed (0xFE) headers, read with `decode_compressed`:
//   4 4 channels, 22 4 frames (compressed: packets per channel); the data at 64 + sample
//   pointer, channels * frames * packet bytes long. Extended: 48 2 sample size in bits.
//   Compressed: 40 4 format, 56 2 compression ID (signed), 62 2 sample size.
//
// A fork found inside a container, decoded from BinHex or on a disk image (inputs.h) is read
// through the same reader, within its own bounds, its offsets taken from its start.
//
// Offsets and sums are unsigned 32-bit and wrap; the 16-bit counts and the running entry
// offsets 8*j and 12*i wrap at 16 bits. A field read past the end of the fork gives 0xFF for
// each missing byte.
#ifndef BRISONEL_RESFORK_H
#define BRISONEL_RESFORK_H

#include <cstdint>
#include <string>

#include "fork_reader.h"

// What the walk does with the resources of one type: `type_met` (if any) is called once
// for each entry of the type in the map; `read` (if any) with each of its resources, its
// name (control bytes shown as '?'), ID, and where its bytes start in the fork (after the
// 4-byte length), short output names coming from `naming_path`. With --json, the resources
// of a `listed` type are objects of their own.
struct ResourceReader {
  char type[4];
  bool listed;
  bool decoded;  // read only with `decode_compressed` (-C); otherwise a type as any other
  void (*type_met)();
  void (*read)(ForkReader& fork, const char* name, int16_t id, const std::string& naming_path,
               uint32_t data_start);
};

// The types a walk reads, and by what.
struct ResourceReaders {
  const ResourceReader* rows;
  size_t count;
};

// Reads the fork header at the start of the reader's fork; if it describes the fork, prints
// the "File:" line showing `shown_path` and (with `verbose`) the listing of every type and
// resource, hands the resources of each type `readers` has to its reader (short output names
// from `naming_path`) and returns true. With --json it prints the objects of the file (of
// `kind`, and for a fork on a disk image the path `inside` it), its listed resources and
// what their readers print instead. Returns false, having printed nothing, for a fork whose
// header doesn't describe it: not a resource fork. A quiet walk reads the references of the
// types with a reader only.
bool walk_fork(ForkReader& reader, const std::string& shown_path, const std::string& naming_path,
               const char* kind, const std::string& inside, const ResourceReaders& readers);

// How many sounds with extended or compressed headers that -C would decode were passed over
// so far, for want of -C.
uint64_t encoded_sounds_passed_over();

// Interprets the 'snd ' resource whose bytes start at `resource_start` in the reader's fork,
// lists its commands and sample ranges, and hands each standard sound inside the fork (and,
// with `decode_compressed`, each extended or compressed one) to write_wav. `name` is the
// resource's name, possibly empty, `id` its ID; `naming_path` names the outputs.
void convert_snd_resource(ForkReader& file, const char* name, int16_t id,
                          const std::string& naming_path, uint32_t resource_start);

// Decodes the 'HSND' resource (hsnd.h) whose bytes start at `resource_start` and hands its
// sound to write_wav, listing it as a 'snd ' sound is listed ("HSND" and its version where a
// 'snd ' shows its command); damaged data is reported as such, and nothing written.
void convert_hsnd_resource(ForkReader& file, const char* name, int16_t id,
                           const std::string& naming_path, uint32_t resource_start);

#endif  // BRISONEL_RESFORK_H
