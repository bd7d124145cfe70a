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
#include <vector>

#include "fork_reader.h"

// What the walk does with the resources of one type: `type_met` (if any) is called once
// for each entry of the type in the map; `read` (if any) with each of its resources, its
// name (control bytes shown as '?'), ID, attribute byte, and where its bytes start in the
// fork (after the 4-byte length), short output names coming from `naming_path`. With --json,
// the resources of a `listed` type are objects of their own, which say what `unwraps` (if
// set) takes off them. A `decoded` type is read only with `decode_compressed` (-C); without
// it, `passed_over` (if any) gives how many sounds -C would have converted in a resource.
struct ResourceReader {
  char type[4];
  bool listed;
  bool decoded;
  const char* unwraps;
  void (*type_met)();
  void (*read)(ForkReader& fork, const char* name, int16_t id, uint8_t attributes,
               const std::string& naming_path, uint32_t data_start);
  uint64_t (*passed_over)(ForkReader& fork, uint8_t attributes, uint32_t data_start);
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
// resource's name, possibly empty, `id` its ID; `naming_path` names the outputs. With
// `decode_compressed`, a resource stored compressed (dcmp.h) is decompressed first, and
// Beatnik's format 3 (MPEG data) is reported as an encoding not read.
void convert_snd_resource(ForkReader& file, const char* name, int16_t id, uint8_t attributes,
                          const std::string& naming_path, uint32_t resource_start);

// Reads SoundMusicSys's 'esnd' and 'csnd' resources (soundmusicsys.h): each is decoded to the
// 'snd ' it wraps, then listed and converted as convert_snd_resource does (its outputs named
// with their type where the names show types); one that doesn't decode is reported as
// damaged, with its type and ID, and nothing written.
void convert_esnd_resource(ForkReader& file, const char* name, int16_t id, uint8_t attributes,
                           const std::string& naming_path, uint32_t resource_start);
void convert_csnd_resource(ForkReader& file, const char* name, int16_t id, uint8_t attributes,
                           const std::string& naming_path, uint32_t resource_start);
// How many sounds -C would convert in an 'esnd' or 'csnd' resource (0 for one that doesn't
// decode). Prints nothing.
uint64_t esnd_sounds(ForkReader& file, uint8_t attributes, uint32_t resource_start);
uint64_t csnd_sounds(ForkReader& file, uint8_t attributes, uint32_t resource_start);

// Decodes the 'HSND' resource (hsnd.h) whose bytes start at `resource_start` and hands its
// sound to write_wav, listing it as a 'snd ' sound is listed ("HSND" and its version where a
// 'snd ' shows its command); damaged data is reported as such, and nothing written.
void convert_hsnd_resource(ForkReader& file, const char* name, int16_t id, uint8_t attributes,
                           const std::string& naming_path, uint32_t resource_start);

// One resource of a file that holds resources without being a fork (a Beatnik file): its
// type, its ID, where its Pascal name lies (if it has one) and where its 4-byte length lies,
// its bytes right after it.
struct LooseResource {
  char type[4];
  int16_t id;
  bool named;
  uint32_t name_at;
  uint32_t data_at;
};

// Walks `resources` of the reader's file as walk_fork walks a fork's map: prints the "File:"
// line showing `shown_path`, lists them by type (the types in order of first appearance,
// each type's resources in file order) and hands them to `readers` as a fork's are; with
// --json the objects of the file (of `kind`) and its resources.
void walk_resources(ForkReader& reader, const std::string& shown_path,
                    const std::string& naming_path, const char* kind,
                    const std::vector<LooseResource>& resources, const ResourceReaders& readers);

#endif  // BRISONEL_RESFORK_H
