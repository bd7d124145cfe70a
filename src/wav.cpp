#include "wav.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "common.h"
#include "platform.h"

namespace {

const char kTempName[] = "TEMPWAV.$$$";
constexpr size_t kCopyBufferSize = 30000;
constexpr int kMaxCandidate = 99;
// The long-name buffer holds 99 characters: room for ".WAV", or for ".99.WAV".
constexpr size_t kLongBaseMax = 95;
constexpr size_t kNumberedBaseMax = 92;

bool forbidden_in_long_name(unsigned char c) {
  return c >= 0x7F || (c != 0 && strchr("?*\\/'@\":;<>|=", c) != nullptr);
}

// Names starting with '.' are hidden on POSIX, so an empty or dotted base gets a '_' there.
void keep_visible(std::string& base) {
  if (base.empty())
    base = "_";
  else if (base[0] == '.')
    base[0] = '_';
}

std::string numbered_long_name(const std::string& base, int i) {
  char number[16];
  snprintf(number, sizeof number, ".%d.WAV", i);
  return base.substr(0, kNumberedBaseMax) + number;
}

std::string numbered_short_name(const std::string& base, int i) {
  char number[16];
  snprintf(number, sizeof number, "%02d.WAV", i);
  return base.substr(0, 6) + number;
}

void put_le16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

void put_le32(uint8_t* p, uint32_t v) {
  put_le16(p, static_cast<uint16_t>(v));
  put_le16(p + 2, static_cast<uint16_t>(v >> 16));
}

void make_header(uint8_t* h, uint32_t length, uint16_t rate) {
  memcpy(h, "RIFF", 4);
  put_le32(h + 4, 36 + length);  // wraps like the 32-bit field it fills
  memcpy(h + 8, "WAVEfmt ", 8);
  put_le32(h + 16, 16);
  put_le16(h + 20, 1);
  put_le16(h + 22, 1);
  put_le32(h + 24, rate);
  put_le32(h + 28, rate);
  put_le16(h + 32, 1);
  put_le16(h + 34, 8);
  memcpy(h + 36, "data", 4);
  put_le32(h + 40, length);
}

// Writes the header and the samples to `out`. Prints the failure and returns false on the
// first failed write or short read; the caller then discards the temporary file.
bool copy_sound(int file, int out, uint8_t* buffer, uint64_t sample_start, uint32_t length,
                uint16_t rate) {
  uint8_t header[44];
  make_header(header, length, rate);
  uint64_t pos = sample_start;
  // A sound that fits the buffer goes out with its header in one write: most sounds are
  // small, and a conversion of many costs its system calls.
  if (length <= kCopyBufferSize) {
    size_t got = 0;
    g_files->read_at(file, buffer, length, pos, &got);
    if (got != length) {
      say_failure("Error reading input file.");
      return false;
    }
    if (g_files->write_two(out, header, sizeof header, buffer, length) != 0) {
      say_failure("Error writing output file.");
      return false;
    }
    return true;
  }
  // Allocating the whole file at once is much cheaper than block by block as it grows. It
  // is only a hint: where it fails, the writes below still succeed or fail on their own.
  g_files->reserve(out, sizeof header + uint64_t{length});
  if (g_files->write_all(out, header, sizeof header) != 0) {
    say_failure("Error writing output file.");
    return false;
  }
  uint32_t left = length;
  // The kernel copies without passing the bytes through us where it can. Whatever it
  // leaves, after an error or a short input, goes through the buffer, whose reads and
  // writes then tell which side failed.
  size_t copied = 0;
  g_files->copy_range(file, pos, out, left, &copied);
  pos += copied;
  left -= static_cast<uint32_t>(copied);
  while (left > 0) {
    size_t block = left < kCopyBufferSize ? left : kCopyBufferSize;
    size_t got = 0;
    g_files->read_at(file, buffer, block, pos, &got);
    if (got != block) {
      say_failure("Error reading input file.");
      return false;
    }
    if (g_files->write_all(out, buffer, block) != 0) {
      say_failure("Error writing output file.");
      return false;
    }
    pos += block;
    left -= static_cast<uint32_t>(block);
  }
  return true;
}

}  // namespace

void sanitize_long_name(std::string& text) {
  for (char& c : text)
    if (forbidden_in_long_name(static_cast<unsigned char>(c))) c = '_';
}

bool choose_output_names(const char* name, const std::string& path, OutputNames* names) {
  std::string long_base = name;
  sanitize_long_name(long_base);
  keep_visible(long_base);
  names->long_name = long_base.substr(0, kLongBaseMax) + ".WAV";

  std::string short_base = path.substr(file_name_part(path));
  size_t dot = short_base.rfind('.');
  if (dot != std::string::npos) short_base.erase(dot);
  keep_visible(short_base);
  names->short_name = short_base + ".WAV";

  // A search that runs out keeps the plain name. That is harmless for the name the file is
  // not placed under, but placing onto a taken name would replace a user's file.
  const bool placed_short = short_names || !long_name_service();
  if (avoid_collisions && !short_names && long_name_exists(names->long_name)) {
    int i = 1;
    while (i <= kMaxCandidate && long_name_exists(numbered_long_name(long_base, i))) ++i;
    if (i > kMaxCandidate) {
      say_failure("  No free name for %s.", names->long_name.c_str());
      return false;
    }
    names->long_name = numbered_long_name(long_base, i);
  }
  if (avoid_collisions && short_name_exists(names->short_name) == 0) {
    int i = 1;
    while (i <= kMaxCandidate && short_name_exists(numbered_short_name(short_base, i)) == 0) ++i;
    if (i <= kMaxCandidate) {
      names->short_name = numbered_short_name(short_base, i);
    } else if (placed_short) {
      say_failure("  No free name for %s.", names->short_name.c_str());
      return false;
    }
  }
  return true;
}

void place_output_file(const OutputNames& names, const TempFile& temp) {
  // The delete is what lets overwriting replace a file. When collisions are avoided the
  // chosen name is free, and a file that appeared there since must survive: the rename then
  // fails rather than replace it.
  bool placed = true;
  if (short_names) {
    if (!avoid_collisions) short_name_delete(names.short_name);
    if ((temp.unnamed ? short_name_link(temp.fd, names.short_name)
                      : short_name_rename(kTempName, names.short_name)) != 0) {
      say_failure("  Could not rename to %s (%d)", names.short_name.c_str(),
                  static_cast<int16_t>(g_os_error));
      placed = false;
    }
  } else {
    if (!avoid_collisions) long_name_delete(names.long_name, names.short_name);
    if ((temp.unnamed ? long_name_link(temp.fd, names.long_name, names.short_name)
                      : long_name_rename(kTempName, names.long_name, names.short_name)) != 0) {
      say_failure("  Could not rename to %s [or %s] (%d)", names.long_name.c_str(),
                  names.short_name.c_str(), static_cast<int16_t>(g_os_error));
      placed = false;
    }
  }
  // A sound that could not be placed stays in "TEMPWAV.$$$", as it does when written there.
  if (!placed && temp.unnamed) g_files->link_unnamed(temp.fd, kTempName);
}

uint16_t snap_rate(uint16_t rate) {
  const int divisor = static_cast<int>(44100.0 / rate + 0.5);
  return static_cast<uint16_t>(44100 / divisor);
}

void write_wav(int file, uint64_t sample_start, uint32_t length, uint16_t rate, const char* name,
               const std::string& path) {
  if (no_output) return;
  OutputNames names;
  if (!choose_output_names(name, path, &names)) return;
  // A rate of 0 has no nearest divisor of 44100; no rate could be written for it.
  if (rate == 0) {
    say("  Invalid sample rate.");
    return;
  }
  const uint16_t out_rate = snap_rate(rate);
  if (verbose) {
    if (short_names)
      say("\nWriting %s at %uhz.\n", names.short_name.c_str(), out_rate);
    else
      say("\nWriting %s (or %s) at %uhz.\n", names.long_name.c_str(), names.short_name.c_str(),
          out_rate);
  }
  // A "TEMPWAV.$$$" already there (left by a failed rename) is used and replaced, as ever;
  // otherwise an unnamed file saves creating and renaming a name.
  TempFile temp;
  temp.unnamed = g_files->exists(kTempName) != 0 && g_files->create_unnamed(".", &temp.fd) == 0;
  if (!temp.unnamed && g_files->create_file(kTempName, &temp.fd) != 0) {
    say_failure("Error opening output file.");
    return;
  }
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kCopyBufferSize]);
  if (!buffer) {
    say_failure("Error allocating memory.");
    if (temp.unnamed) g_files->link_unnamed(temp.fd, kTempName);  // left empty, as ever
    g_files->close_file(temp.fd);
    return;
  }
  bool ok = copy_sound(file, temp.fd, buffer.get(), sample_start, length, out_rate);
  buffer.reset();
  if (temp.unnamed) {
    // Named while still open; a failed write leaves nothing behind. Local file systems,
    // the only ones with unnamed files, report write errors at the write, not at close.
    if (ok) place_output_file(names, temp);
    g_files->close_file(temp.fd);
    return;
  }
  if (g_files->close_file(temp.fd) != 0 && ok) {
    say_failure("Error writing output file.");
    ok = false;
  }
  if (!ok) {
    g_files->remove_file(kTempName);
    return;
  }
  place_output_file(names, temp);
}
