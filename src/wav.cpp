#include "wav.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "common.h"
#include "console.h"
#include "fork_reader.h"
#include "names.h"
#include "platform.h"

namespace {

constexpr size_t kCopyBufferSize = 30000;

// Decoding reads this many bytes of packet frames at a time (fewer when a frame doesn't
// divide it), and writes what they decode to.
constexpr size_t kDecodeInput = 64 * 1024;

// Reads `len` bytes from `offset` of the sound's stored bytes into `buf`, across its runs.
// False on a short read.
bool read_stored(const Sound& sound, uint64_t offset, uint8_t* buf, size_t len) {
  for (const FileRun& run : sound.runs) {
    if (len == 0) break;
    if (offset >= run.length) {
      offset -= run.length;
      continue;
    }
    const size_t n = static_cast<size_t>(std::min<uint64_t>(len, run.length - offset));
    size_t got = 0;
    read_at(sound.fd, buf, n, run.pos + offset, &got);
    if (got != n) return false;
    buf += n;
    len -= n;
    offset = 0;
  }
  return len == 0;
}

// What went wrong while writing a sound, for the caller to report.
enum class Failure { kNone, kRead, kWrite };

// The errno of the last failed write of an output file, for the user.
int g_write_error = 0;

Failure write_failed(int err) {
  g_write_error = err;
  return Failure::kWrite;
}

// Copies one run of the sound to the end of `out`.
Failure copy_run(const Sound& sound, const FileRun& run, int out, uint8_t* buffer) {
  // The kernel copies without passing the bytes through us where it can. Whatever it
  // leaves, after an error or a short input, goes through the buffer, whose reads and
  // writes then tell which side failed.
  size_t copied = 0;
  if (!is_source(sound.fd))
    g_files->copy_range(sound.fd, run.pos, out, static_cast<size_t>(run.length), &copied);
  uint64_t pos = run.pos + copied;
  uint64_t left = run.length - copied;
  while (left > 0) {
    const size_t block = left < kCopyBufferSize ? static_cast<size_t>(left) : kCopyBufferSize;
    size_t got = 0;
    read_at(sound.fd, buffer, block, pos, &got);
    if (got != block) {
      return Failure::kRead;
    }
    if (int err = g_files->write_all(out, buffer, block)) return write_failed(err);
    pos += block;
    left -= block;
  }
  return Failure::kNone;
}

// Writes the header and the samples to `out`, copied unchanged. Stops at the first failed
// write or short read; the caller then reports it and discards the temporary file.
Failure copy_sound(const Sound& sound, int out, uint8_t* buffer, const uint8_t* header) {
  // A sound that fits the buffer goes out with its header in one write: most sounds are
  // small, and a conversion of many costs its system calls.
  if (sound.length <= kCopyBufferSize || sound.held) {
    const uint8_t* samples = sound.held;
    if (!samples) {
      if (!read_stored(sound, 0, buffer, sound.length)) return Failure::kRead;
      samples = buffer;
    }
    if (int err = g_files->write_two(out, header, 44, samples, sound.length))
      return write_failed(err);
    return Failure::kNone;
  }
  // Allocating the whole file at once is much cheaper than block by block as it grows. It
  // is only a hint: where it fails, the writes below still succeed or fail on their own.
  g_files->reserve(out, 44 + uint64_t{sound.length});
  if (int err = g_files->write_all(out, header, 44)) return write_failed(err);
  for (const FileRun& run : sound.runs)
    if (Failure f = copy_run(sound, run, out, buffer); f != Failure::kNone) return f;
  return Failure::kNone;
}

// Writes the header and the decoded samples to `out`, a block of packet frames at a time
// through `in` (kDecodeInput bytes) and `decoded` (what they decode to); stops as copy_sound
// does.
Failure decode_sound(const Sound& sound, int out, uint8_t* in, uint8_t* decoded,
                     const uint8_t* header, uint32_t wav_length) {
  g_files->reserve(out, 44 + uint64_t{wav_length});
  if (int err = g_files->write_all(out, header, 44)) return write_failed(err);
  const size_t frame_bytes = size_t{sound.channels} * codec_shape(sound.codec).packet_bytes;
  const size_t block = kDecodeInput / frame_bytes * frame_bytes;
  DecodeState state;
  uint64_t offset = 0;
  uint32_t left = sound.length;
  while (left > 0) {
    const size_t n = left < block ? left : block;
    if (!read_stored(sound, offset, in, n)) {
      return Failure::kRead;
    }
    const size_t made =
        decode_frames(sound.codec, state, sound.channels, in, n / frame_bytes, decoded);
    if (int err = g_files->write_all(out, decoded, made)) return write_failed(err);
    offset += n;
    left -= static_cast<uint32_t>(n);
  }
  return Failure::kNone;
}

// Room for what one block of kDecodeInput bytes of `sound` decodes to.
size_t decoded_block_bytes(const Sound& sound) {
  return static_cast<size_t>(wav_data_bytes(sound.codec, sound.channels, kDecodeInput));
}

// The named temporary file being written, for an interrupt to remove: a fixed buffer, as a
// signal handler can't use a string, as long as any path the system takes (a longer one
// can't have been created).
char g_temp_in_progress[kLongestPath + 1];

void track_temp(const std::string& name) {
  const size_t n = name.size() < sizeof g_temp_in_progress - 1 ? name.size() : 0;
  memcpy(g_temp_in_progress, name.data(), n);
  g_temp_in_progress[n] = '\0';
}

// Opens the file the sound is written to: an unnamed one where the system has them (one that
// is to replace a file gets a private name only for that rename), otherwise one with a
// unique name. 0, or the errno of the failed creation.
int open_temp(TempFile* temp) {
  // The first sound of the run clears the output folder of what killed runs left there.
  static bool swept = false;
  if (!swept) {
    swept = true;
    g_files->remove_orphans(output_dir());
  }
  if (g_files->create_unnamed(output_dir(), &temp->fd) == 0) return 0;
  temp->fd = -1;
  // An interrupt between creating the file and noting its name would leave the file behind.
  hold_interrupts();
  const int err = g_files->create_temp(output_dir(), &temp->fd, &temp->name);
  if (err == 0) track_temp(temp->name);
  release_interrupts();
  return err;
}

// A kTempName that is a regular file when a sound's writing begins is used up by it, as one
// the next conversion overwrites would be: it is removed once the sound is placed. Anything
// else there (a directory, a link, a FIFO, a device) is left alone and no sound written. The
// run looks once, and then keeps track of the kTempName it leaves and removes itself.
enum class Leftover { kUnknown, kAbsent, kFile, kOther };
Leftover g_leftover = Leftover::kUnknown;
EntryInfo g_leftover_file;      // which file it is, for kFile
std::string g_leftover_folder;  // the output folder it was looked for in

void look_for_leftover() {
  EntryInfo info;
  g_leftover_folder = g_options.output_folder;
  if (!g_files->stat_entry(output_path(kTempName), &info))
    g_leftover = Leftover::kAbsent;
  else if (info.kind == EntryKind::kFile)
    g_leftover = Leftover::kFile, g_leftover_file = info;
  else
    g_leftover = Leftover::kOther;
}

bool leftover_allows_writing() {
  if (g_leftover == Leftover::kUnknown || g_leftover_folder != g_options.output_folder)
    look_for_leftover();
  return g_leftover != Leftover::kOther;
}

// A sound placed uses up the left-over kTempName, if it is still the same file.
void use_up_leftover() {
  if (g_leftover != Leftover::kFile) return;
  EntryInfo now;
  if (g_files->stat_entry(output_path(kTempName), &now) && now.kind == EntryKind::kFile &&
      now.device == g_leftover_file.device && now.inode == g_leftover_file.inode)
    g_files->remove_file(output_path(kTempName));
  g_leftover = Leftover::kAbsent;
}

// This run has just left a sound in kTempName.
void leftover_made() { g_leftover = Leftover::kUnknown; }

WavOutcome g_outcome;

// The names of the sound expect_sound began naming, and what choose_output_names returned;
// kept for each sound, for the next.
struct ExpectedSound {
  QuickName quick;  // begun the quick way, where it is for that
  bool chosen = false;
  OutputNames names;
};
ExpectedSound g_expected;

}  // namespace

TempFile::~TempFile() {
  close();
  if (!name.empty()) g_files->remove_file(name);
  g_temp_in_progress[0] = '\0';
}

int TempFile::close() {
  if (fd < 0) return 0;
  const int err = g_files->close_file(fd);
  fd = -1;
  return err;
}

void forget_run_state() {
  forget_placed_names();
  g_leftover = Leftover::kUnknown;
}

void remove_temp_in_progress() {
  if (g_temp_in_progress[0]) remove_now(g_temp_in_progress);
}

uint64_t wav_data_bytes(Codec codec, uint16_t channels, uint64_t length) {
  const CodecShape shape = codec_shape(codec);
  const uint64_t frames = length / (uint64_t{channels} * shape.packet_bytes);
  return frames * channels * shape.samples_per_packet * (shape.wav_bits / 8);
}

SoundLoop loop_of_header(uint32_t start, uint32_t end, uint8_t base, uint64_t frames) {
  SoundLoop l;
  l.base_note = base >= 1 && base <= 127 ? base : 60;
  l.start = start;
  l.end = end;
  if (end <= start) {
    l.reason = start == 0 && end == 0 ? "none" : "ends before it starts";
  } else if (end - start <= 2) {
    l.reason = "degenerate";
  } else if (start >= frames) {
    l.reason = "starts past the sound";
  } else if (end > frames && end - frames >= 64) {
    l.reason = "ends past the sound";
  } else {
    l.present = true;
    if (end > frames) {
      l.end = static_cast<uint32_t>(frames);
      l.reason = "end cut to the sound's";
    }
  }
  return l;
}

size_t make_smpl_chunk(uint8_t* out, const SoundLoop& loop, uint32_t rate) {
  const size_t size = loop.present ? 36 + 24 : 36;
  memset(out, 0, 8 + size);
  memcpy(out, "smpl", 4);
  put_le32(out + 4, static_cast<uint32_t>(size));
  put_le32(out + 8 + 8, rate ? 1000000000u / rate : 0);  // nanoseconds a frame
  put_le32(out + 8 + 12, loop.base_note);
  if (loop.present) {
    put_le32(out + 8 + 28, 1);
    uint8_t* record = out + 8 + 36;  // cue 0, forward, start, last frame, fraction 0, count
    put_le32(record + 8, loop.start);
    put_le32(record + 12, loop.end - 1);
    put_le32(record + 20, loop.play_count);
  }
  return 8 + size;
}

void make_wav_header(uint8_t* h, uint32_t length, uint16_t rate, uint16_t channels, uint16_t bits,
                     uint32_t after_data) {
  const uint16_t block_align = static_cast<uint16_t>(channels * (bits / 8));
  memcpy(h, "RIFF", 4);
  put_le32(h + 4, 36 + length + after_data);  // wraps like the 32-bit field it fills
  memcpy(h + 8, "WAVEfmt ", 8);
  put_le32(h + 16, 16);
  put_le16(h + 20, 1);
  put_le16(h + 22, channels);
  put_le32(h + 24, rate);
  put_le32(h + 28, uint32_t{rate} * block_align);
  put_le16(h + 32, block_align);
  put_le16(h + 34, bits);
  memcpy(h + 36, "data", 4);
  put_le32(h + 40, length);
}

uint16_t snap_rate(uint16_t rate) {
  const int divisor = static_cast<int>(44100.0 / rate + 0.5);
  return static_cast<uint16_t>(44100 / divisor);
}

const WavOutcome& last_wav_outcome() { return g_outcome; }

void expect_sound(const char* name, int16_t id, const std::string& naming_path,
                  const char* type_tag) {
  ExpectedSound& e = g_expected;
  if (begin_quick_name(name, &e.quick)) return;
  // The searches wait (where they can) for list_would_write; their first lookup is fetched.
  e.chosen = choose_output_names(name, id, naming_path, &e.names, true, type_tag);
  if (e.chosen && !e.names.settled) prefetch_listed_name(e.names);
}

namespace {

// With -N and --json: what would be written, each name taken in its turn. Names first, then
// the rate, as a run that writes checks them.
void list_would_write(const Sound& sound, const char* name, const std::string& naming_path) {
  ExpectedSound& e = g_expected;
  const bool quick = sound.named_ahead && e.quick.ready;
  e.quick.ready = false;
  if (!sound.named_ahead)
    e.chosen = choose_output_names(name, sound.id, naming_path, &e.names, true, sound.type_tag);
  const bool named = quick ? find_quick_name(&e.quick) : e.chosen && settle_output_names(&e.names);
  if (!named) {
    g_outcome.reason = "no free name";
  } else if (sound.rate == 0) {
    g_outcome.reason = "invalid sample rate";
  } else {
    if (quick) {
      reserve_quick_name(e.quick, &g_outcome.file);
    } else {
      reserve_listed_name(e.names);
      g_outcome.file = output_path(placed_name(e.names));
    }
    g_outcome.rate = g_options.exact_rates ? sound.rate : snap_rate(sound.rate);
  }
}

// Opens the file the sound is written to (see open_temp); false after reporting why not.
bool open_output(OutputNames& names, TempFile* temp) {
  if (!leftover_allows_writing()) {
    if (!settle_output_names(&names)) return false;
    say_failure("Error opening output file.");
    note_output_failure(placed_name(names),
                        std::string(kTempName) + " is in the way: not a regular file");
    g_outcome.reason = std::string("write failed: ") + kTempName + " is in the way";
    return false;
  }
  if (int err = open_temp(temp)) {
    if (!settle_output_names(&names)) return false;
    say_failure("Error opening output file.");
    note_output_failure(placed_name(names), strerror(err));
    g_outcome.reason = std::string("write failed: ") + strerror(err);
    return false;
  }
  return true;
}

// Reports a sound whose reading or writing failed (had every name been taken, that would
// have been the report instead, and nothing written).
void report_failure(Failure failure, OutputNames& names) {
  if (!settle_output_names(&names)) return;
  if (failure == Failure::kRead) {
    say_failure("Error reading input file.");
    say_note("%s: its samples could not be read", printable(placed_name(names)).c_str());
    g_outcome.reason = "read failed";
  } else {
    say_failure("Error writing output file.");
    note_output_failure(placed_name(names), strerror(g_write_error));
    g_outcome.reason = std::string("write failed: ") + strerror(g_write_error);
  }
}

// Gives the finished sound in `temp` its name; the outcome says what became of it.
void place(OutputNames& names, TempFile& temp, uint16_t out_rate, uint32_t wav_length) {
  // Once moved, a named file is no longer the interrupt's to remove; an unnamed one that
  // replaces a file is named privately for that rename, and isn't cut off in between.
  const bool named = !temp.name.empty() || !g_options.avoid_collisions;
  if (named) hold_interrupts();
  const Placement placed = place_output_file(names, temp.fd, &temp.name);
  if (named) {
    // What wasn't placed, named privately on the way, is the interrupt's to remove again.
    if (temp.name.empty())
      g_temp_in_progress[0] = '\0';
    else
      track_temp(temp.name);
    release_interrupts();
  }
  if (placed == Placement::kPlaced) {
    progress_sound(44 + uint64_t{wav_length});
    use_up_leftover();
    g_outcome.file = output_path(placed_name(names));
    g_outcome.rate = out_rate;
    g_outcome.reason.clear();
  } else if (placed == Placement::kKept) {
    leftover_made();
    g_outcome.reason = std::string("write failed: could not rename: ") + strerror(g_os_error);
  }
}

}  // namespace

void write_wav(const Sound& sound, const char* name, const std::string& naming_path) {
  g_outcome = WavOutcome();
  if (g_options.no_output) {
    if (json_output()) list_would_write(sound, name, naming_path);
    return;
  }
  output_folder_changes();
  OutputNames names;
  g_outcome.reason = "no free name";
  // Without the "Writing" line nothing shows the names before the file is placed, so taken
  // names are only looked for when placing onto the plain one fails (or a message needs them).
  if (!choose_output_names(name, sound.id, naming_path, &names,
                           !g_options.verbose && !json_output(), sound.type_tag))
    return;
  // A rate of 0 has no nearest divisor of 44100; no rate could be written for it.
  if (sound.rate == 0) {
    if (settle_output_names(&names)) {
      say("  Invalid sample rate.");
      g_outcome.reason = "invalid sample rate";
    }
    return;
  }
  const uint16_t out_rate = g_options.exact_rates ? sound.rate : snap_rate(sound.rate);
  if (g_options.verbose) {
    if (g_options.short_names)
      say("\nWriting %s at %uhz.\n", printable(names.short_name).c_str(), out_rate);
    else
      say("\nWriting %s (or %s) at %uhz.\n", names.long_name.c_str(),
          printable(names.short_name).c_str(), out_rate);
  }
  TempFile temp;
  if (!open_output(names, &temp)) return;
  const CodecShape shape = codec_shape(sound.codec);
  const size_t buffer_size =
      shape.copied ? kCopyBufferSize : kDecodeInput + decoded_block_bytes(sound);
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[buffer_size]);
  if (!buffer) {
    if (!settle_output_names(&names)) return;
    say_failure("Error allocating memory.");
    note_output_failure(placed_name(names), strerror(ENOMEM));
    g_outcome.reason = std::string("write failed: ") + strerror(ENOMEM);
    // The empty temporary file stays in kTempName, as the sound would after a failed rename.
    keep_as_leftover(temp.fd, &temp.name);
    leftover_made();
    return;
  }
  const uint32_t wav_length =
      static_cast<uint32_t>(wav_data_bytes(sound.codec, sound.channels, sound.length));
  // With --loops, a sound's loop and base note follow the samples in a 'smpl' chunk, after
  // the byte that pads the data to an even length.
  uint8_t smpl[1 + 8 + 60];
  size_t smpl_bytes = 0;
  if (g_options.loops && (sound.loop.present || sound.loop.base_note != 60)) {
    const size_t pad = wav_length % 2;
    smpl[0] = 0;
    smpl_bytes = pad + make_smpl_chunk(smpl + pad, sound.loop, out_rate);
  }
  uint8_t header[44];
  make_wav_header(header, wav_length, out_rate, sound.channels, shape.wav_bits,
                  static_cast<uint32_t>(smpl_bytes));
  // A copy can take long: a terminal sees what was printed before it starts.
  sync_console();
  Failure failure = shape.copied ? copy_sound(sound, temp.fd, buffer.get(), header)
                                 : decode_sound(sound, temp.fd, buffer.get(),
                                                buffer.get() + kDecodeInput, header, wav_length);
  buffer.reset();
  if (failure == Failure::kNone && smpl_bytes > 0) {
    if (int err = g_files->write_all(temp.fd, smpl, smpl_bytes)) failure = write_failed(err);
  }
  if (failure == Failure::kNone && !temp.name.empty()) {
    // A named file is closed first, so that a write error reported only at close is caught;
    // an unnamed one is named while still open (the local file systems that have them report
    // write errors at the write). It was made readable by its owner only; placed, it is the
    // user's like any new file.
    g_files->publish_mode(temp.fd);
    if (int err = temp.close()) failure = write_failed(err);
  }
  if (failure != Failure::kNone) return report_failure(failure, names);
  place(names, temp, out_rate, wav_length);
}
