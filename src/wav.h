// WAV output: choosing the output names, writing the file through "TEMPWAV.$$$" in the
// current directory, and moving it to its final name. Reports only by printing.
//
// The file written, all numbers little-endian, 44 bytes of header and then the samples:
//   0 "RIFF"  4 36 + length  8 "WAVEfmt "  16 16  20 1 (PCM)  22 1 (mono)  24 rate
//   28 rate (bytes per second)  32 1 (block alignment)  34 8 (bits)  36 "data"  40 length
#ifndef BRISONEL_WAV_H
#define BRISONEL_WAV_H

#include <cstdint>
#include <string>

// The two candidate names of one sound, as chosen for the current directory.
struct OutputNames {
  std::string long_name;   // from the resource's name
  std::string short_name;  // from the input file's name
};

// The temporary file a sound is written to: "TEMPWAV.$$$", or, where the system has them
// and no file of that name is there, a file without a name that takes the final name
// directly (one directory change instead of two; the result is the same).
struct TempFile {
  int fd = -1;
  bool unnamed = false;
};

// Replaces, in place, every byte that may not stand in a long file name by '_'.
void sanitize_long_name(std::string& text);

// Fills `names` for the resource `name` of the input at `path`, numbering each name away
// from existing files unless overwriting is on. Returns false, after printing "No free
// name", when every candidate is taken for the name the file would be placed under.
bool choose_output_names(const char* name, const std::string& path, OutputNames* names);

// Moves the finished temporary file to its final name; prints a message if that fails, and
// the sound then stays in "TEMPWAV.$$$". An unnamed `temp` must still be open.
void place_output_file(const OutputNames& names, const TempFile& temp);

// The rate written to the WAV for a header rate: 44100 divided by the nearest whole number
// to 44100/rate, halves rounding up. Precondition: rate is not 0.
uint16_t snap_rate(uint16_t rate);

// Writes the `length` sample bytes at position `sample_start` of the open input `file` as a
// WAV named after the resource `name` and the input `path`. Does nothing with `no_output`.
void write_wav(int file, uint64_t sample_start, uint32_t length, uint16_t rate, const char* name,
               const std::string& path);

#endif  // BRISONEL_WAV_H
