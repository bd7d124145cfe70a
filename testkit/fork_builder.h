// Builds Macintosh resource forks and 'snd ' resources in memory from a description, for
// the tests, the bundled sample, the benchmarks and the fuzz seeds. The results are byte
// images; damage is done afterwards by patching them with put_be16/put_be32 or resizing.
#ifndef BRISONEL_FORK_BUILDER_H
#define BRISONEL_FORK_BUILDER_H

#include <cstdint>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

// Ends the program with "fixture kit: `why`" on standard error: the kit never writes a
// fixture other than the one described, and a description past a format's limit is refused.
[[noreturn]] void kit_refuse(const char* why);

// Stores `v` big-endian at `pos`, growing `b` if needed.
void put_be16(Bytes& b, size_t pos, uint16_t v);
void put_be32(Bytes& b, size_t pos, uint32_t v);

// One sampled-sound header with its samples: a standard header of 22 bytes, or with
// `long_header` the 64 bytes of an extended (encoding 0xFF) or compressed (0xFE) one, whose
// `samples` are then its data as stored.
struct SndHeader {
  Bytes samples;
  uint32_t rate = 22254u << 16 | 0x8BA3;  // 22254.54 Hz, the classic Macintosh rate
  uint8_t encoding = 0;
  uint32_t sample_pointer = 0;
  bool override_length = false;  // store `length` instead of the sample count
  uint32_t length = 0;
  bool long_header = false;
  uint32_t channels = 1;
  uint32_t frames = 0;  // sample frames, or packets per channel
  std::string format;   // compressed: four characters, or empty for 0
  int16_t compression_id = 0;
  uint16_t packet_size = 0;
  uint16_t sample_size = 8;
  uint32_t loop_start = 0, loop_end = 0;  // the header's loop points
  uint8_t base_frequency = 60;            // the header's base note
};

// A compressed (or, with encoding 0xFF, extended) header holding `data` as `format`.
SndHeader compressed_header(const std::string& format, uint32_t channels, uint32_t frames,
                            const Bytes& data, uint16_t sample_size = 16);

// One sound command; `header` >= 0 makes the second parameter that header's offset.
struct SndCommand {
  uint16_t code = 0x8051;
  int header = -1;
  uint32_t param2 = 0;
};

// A 'snd ' resource: format 1 (with `entries` data-format entries) or 2 (with `entries` as
// the reference count), its commands, then its sound headers in order.
struct SndDesc {
  uint16_t format = 1;
  uint16_t entries = 1;
  std::vector<SndCommand> commands;
  std::vector<SndHeader> headers;
};

// The bytes of the 'snd ' resource described by `d`.
Bytes build_snd(const SndDesc& d);
// A resource of `format` 1 or 2 with one buffer command and one sound.
Bytes simple_snd(const Bytes& samples, uint16_t format = 1, uint32_t rate = 22254u << 16);

// One resource of a fork. A resource without a name has `named` false. `attributes` goes
// into the top byte of the reference's data offset word, as the Resource Manager keeps it.
struct Resource {
  std::string type = "snd ";
  int16_t id = 128;
  bool named = true;
  std::string name;
  Bytes data;
  uint8_t attributes = 0;
};

// A fork: its resources, grouped by type in order of first appearance. The data area starts
// at 256 and the map follows it, or precedes it with `map_first`.
struct ForkDesc {
  std::vector<Resource> resources;
  bool map_first = false;
};

// The bytes of the fork described by `d`. Refuses a fork whose map the format can't hold:
// more than 65,536 types or resources of a type, or offsets (reference lists, the name list,
// a name) past 65,535.
Bytes build_fork(const ForkDesc& d);
// A fork holding one 'snd ' resource named `name`, a format-1 sound of `samples`.
Bytes one_sound_fork(const std::string& name, const Bytes& samples);

// Deterministic bytes that look like nothing in particular, from a seed: for codec data.
Bytes noise(size_t count, uint32_t seed);

// Deterministic 8-bit samples: a tone of `period` bytes with a slow sweep.
Bytes tone(size_t count, unsigned period, unsigned seed = 0);

// Writes `b` to `path`; returns false on failure.
bool write_file(const std::string& path, const Bytes& b);

#endif  // BRISONEL_FORK_BUILDER_H
