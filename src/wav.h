// WAV output: the RIFF WAVE header, and the copy (or decoding) of one sound's samples into
// the temporary file, which names then gives its final name. Reports only by printing.
//
// The file written, all numbers little-endian, 44 bytes of header and then the samples:
//   0 "RIFF"  4 36 + length  8 "WAVEfmt "  16 16  20 1 (PCM)  22 channels  24 rate
//   28 rate * channels * bytes per sample (bytes per second)
//   32 channels * bytes per sample (block alignment)  34 bits per sample  36 "data"  40 length
// A standard sound is 8-bit mono: channels 1, 8 bits, bytes per second = rate.
#ifndef BRISONEL_WAV_H
#define BRISONEL_WAV_H

#include <cstdint>
#include <string>

#include "codec.h"
#include "common.h"

// A sound's loop, in frames of the sound written, and its base note: what a sampler needs.
struct SoundLoop {
  bool present = false;
  uint32_t start = 0, end = 0;  // frames [start, end)
  uint32_t play_count = 0;      // 0: endless
  uint8_t base_note = 60;       // MIDI; 60 is middle C
  const char* reason = "";      // why the header's loop was changed or dropped, or ""
};

// The loop of a sound header (`start`, `end`: its loop points, in frames; `base` its base
// frequency, a MIDI note) for a sound of `frames` frames: none where the end comes at or
// before the start, where it spans two frames or fewer (the last bytes some tools mark), or
// where it starts past the sound; an end past the sound by less than 64 frames is cut to it,
// by more drops the loop. A base note outside 1-127 is 60.
SoundLoop loop_of_header(uint32_t start, uint32_t end, uint8_t base, uint64_t frames);

// One located sampled sound: where its bytes lie in an open input, and how they are stored.
struct Sound {
  int fd = -1;                    // the open input: a file, or a source (fork_reader.h)
  std::vector<FileRun> runs;      // where its bytes lie in the input file, in order: one run,
                                  // or more for a fork scattered over a disk image
  uint32_t length = 0;            // bytes stored, all runs together: whole packet frames of `codec`
  const uint8_t* held = nullptr;  // the same bytes, where they are in memory already
  uint16_t rate = 0;              // the header's rate in Hz (integer part)
  Codec codec = Codec::kUnsigned8;
  uint16_t channels = 1;      // 1 or 2
  int16_t id = 0;             // the resource's ID, which an unnamed sound's file is named by
  const char* type_tag = "";  // its resource's type where that isn't 'snd ' (names.h)
  SoundLoop loop;             // written with `loops` as a 'smpl' chunk after the samples
  bool named_ahead = false;   // expect_sound began naming it, and nothing was named since
};

// The size of the WAV samples `length` stored bytes of `codec` in `channels` decode to.
uint64_t wav_data_bytes(Codec codec, uint16_t channels, uint64_t length);

// The file a sound is being written to, which no other process can open or reach: an unnamed
// file, or one this run created exclusively under a unique name (`name`). Going out of scope
// it closes the file, and removes the named one unless it has been moved away (`name`
// cleared).
struct TempFile {
  int fd = -1;
  std::string name;
  TempFile() = default;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();
  // Closes the file now: 0, or the errno of the failed close.
  int close();
};

// Starts afresh what a run remembers between sounds: the names it placed files under, and
// what it knows of kTempName. For tests that run the tool's parts in one process.
void forget_run_state();

// Removes the named temporary file of the sound being written, if there is one. Safe in a
// signal handler.
void remove_temp_in_progress();

// Fills the 44-byte header of a WAV holding `length` bytes of samples of `bits` (8 or 16)
// in `channels` at `rate`.
void make_wav_header(uint8_t* header, uint32_t length, uint16_t rate, uint16_t channels = 1,
                     uint16_t bits = 8, uint32_t after_data = 0);

// The 'smpl' chunk of `loop` for a sound at `rate` (68 bytes with a loop, 44 without), and
// whether one is written at all: with `loops`, for a sound with a loop or a base note other
// than 60. Its loop end is the last frame of the loop, as the chunk has it.
size_t make_smpl_chunk(uint8_t* out, const SoundLoop& loop, uint32_t rate);

// The rate written to the WAV for a header rate: 44100 divided by the nearest whole number
// to 44100/rate, halves rounding up. Precondition: rate is not 0.
uint16_t snap_rate(uint16_t rate);

// What write_wav made of the last sound it was given: the name of the file written (or, with
// `no_output` and --json, the one that would be), and the rate written; or why nothing was.
struct WavOutcome {
  std::string file;
  std::string reason;
  uint16_t rate = 0;
};
const WavOutcome& last_wav_outcome();

// With `no_output` and --json, for a sound write_wav will be given next (its Sound marked
// `named_ahead`): begins naming it, the sound of resource `name` and `id` of the file
// `naming_path` (of `type_tag`, as Sound has it), so that the lookups of its names are
// under way while its object is built. The names are the same, and anything naming them
// says is said at the same place of the output (before the sound's object).
void expect_sound(const char* name, int16_t id, const std::string& naming_path,
                  const char* type_tag);

// Writes `sound` as a WAV named after the resource `name` and the file-name part of
// `naming_path`, in the current directory, at the snapped rate (or, with `exact_rates`, its
// own). Does nothing with `no_output`. Prints the "Writing" line (verbose) and every failure.
// Precondition: the WAV's samples fit its 32-bit sizes.
void write_wav(const Sound& sound, const char* name, const std::string& naming_path);

#endif  // BRISONEL_WAV_H
