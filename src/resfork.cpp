#include "resfork.h"

#include <cstring>

#include "codec.h"
#include "common.h"
#include "console.h"
#include "hsnd.h"
#include "json.h"
#include "wav.h"

namespace {

// Sounds with extended or compressed headers that -C would have decoded, passed over.
uint64_t g_passed_over = 0;

// The input being walked as it is shown, for the --json objects (walk_fork's, while it runs).
const std::string* g_shown = nullptr;

// The exact value of a 16.16 fixed-point rate in decimal: each 1/65536 is a whole number of
// 10^-16 (5^16 of them), so 16 decimals hold it whole; trailing zeros are dropped.
std::string fixed_rate(uint32_t raw) {
  std::string text = std::to_string(raw >> 16);
  uint64_t fraction = uint64_t{raw & 0xFFFF} * 152587890625ull;
  if (fraction == 0) return text;
  std::string digits = std::to_string(fraction);
  digits.insert(0, 16 - digits.size(), '0');
  while (digits.back() == '0') digits.pop_back();
  return text + "." + digits;
}

// Starts the --json object of command `k` of resource `id`.
JsonLine sound_object(int16_t id, uint16_t k, uint16_t code) {
  JsonLine j;
  j.add("type", "sound")
      .add_path("file", *g_shown)
      .add("id", int{id})
      .add("command", unsigned{k} + 1u);
  j.add("code", unsigned{code});
  return j;
}

// Ends a sound's --json object with its outcome: the file written (or that would be), or
// why none was.
void say_sound_outcome(JsonLine& j, const char* reason) {
  if (reason) {
    j.add("output", "").add("reason", reason);
  } else {
    const WavOutcome& o = last_wav_outcome();
    j.add("output", o.file).add("reason", o.reason);
    if (!o.file.empty()) j.add("written_rate", unsigned{o.rate});
  }
  say_json(j.done());
}

// The header areas must lie inside the fork and not overlap (equal offsets pass). The sums
// are taken in 64 bits, so an area whose end wraps past 2^32 runs past the end and fails.
bool header_is_valid(uint64_t size, uint32_t data_offset, uint32_t map_offset, uint32_t data_length,
                     uint32_t map_length) {
  uint64_t data_end = uint64_t{data_offset} + data_length;
  uint64_t map_end = uint64_t{map_offset} + map_length;
  if (data_offset > size || map_offset > size || data_end > size || map_end > size) return false;
  if (map_offset > data_offset && data_end > map_offset) return false;
  if (map_offset < data_offset && map_end > data_offset) return false;
  return data_length != 0 && map_length != 0;
}

// A map that claims more than it holds is not a resource fork's: its type list (2 bytes and
// 8 a type) and each type's reference list (12 bytes a reference, at the type list plus the
// list's offset) must lie inside it, and all of them together take no more than its length.
// Files that only look like forks (executables, say) would otherwise claim billions of
// references; a real fork's listing is then linear in its size. Sums are taken in 64 bits.
bool map_holds_its_lists(ForkReader& r, uint32_t map, uint32_t map_length) {
  if (map_length < 30) return false;
  const ByteView head = fetch(r, uint32_t(map + 24), 6);
  const uint64_t type_list = read_be16(head, 0);
  const uint16_t type_count = static_cast<uint16_t>(read_be16(head, 4) + 1);  // 0xFFFF: none
  uint64_t claimed = 2 + 8 * uint64_t{type_count};
  if (type_list + claimed > map_length) return false;
  for (uint32_t j = 0; j < type_count; ++j) {
    const ByteView entry = fetch(r, map + type_list + 2 + 8 * uint64_t{j} + 4, 4);
    const uint16_t count = static_cast<uint16_t>(read_be16(entry, 0) + 1);
    const uint64_t list = type_list + read_be16(entry, 2);
    const uint64_t bytes = 12 * uint64_t{count};
    claimed += bytes;
    if (list + bytes > map_length || claimed > map_length) return false;
  }
  return true;
}

void walk_map(ForkReader& r, const std::string& naming_path, uint32_t data_offset, uint32_t map,
              const ResourceReaders& readers) {
  seek(r, uint32_t(map + 24));
  uint16_t type_list = read_be16(r);
  uint16_t name_list = read_be16(r);
  uint16_t type_count = static_cast<uint16_t>(read_be16(r) + 1);  // 0xFFFF wraps to none
  const uint32_t types = map + type_list;                         // 32-bit sum, wraps
  const bool json = json_output();

  for (uint16_t j = 0; j < type_count; ++j) {
    seek(r, uint32_t(types + 2 + uint16_t(8 * j)));  // the running offset wraps at 16 bits
    char type[5];
    ByteView tv = fetch(r, r.pos, 4);
    for (size_t k = 0; k < 4; ++k) type[k] = static_cast<char>(read_u8(tv, k));
    type[4] = '\0';
    r.pos += 4;
    const ResourceReader* reader = nullptr;
    for (size_t k = 0; k < readers.count && !reader; ++k)
      if (memcmp(type, readers.rows[k].type, 4) == 0) reader = &readers.rows[k];
    if (reader && reader->decoded && !g_options.decode_compressed) reader = nullptr;
    if (reader && reader->type_met) reader->type_met();
    const bool listed = json && reader && reader->listed;
    make_printable(type, 4);
    uint16_t count = static_cast<uint16_t>(read_be16(r) + 1);
    uint16_t ref_list = read_be16(r);
    if (g_options.verbose) say_type_line(type, static_cast<int16_t>(count));
    // A quiet walk does nothing with the references of other types, so it doesn't read
    // them: a hostile map may claim billions.
    if (!g_options.verbose && !(reader && reader->read)) continue;

    for (uint16_t i = 0; i < count; ++i) {
      const ByteView ref = fetch(r, uint32_t(types + ref_list + uint16_t(12 * i)), 8);
      const int16_t id = static_cast<int16_t>(read_be16(ref, 0));
      const uint16_t name_offset = read_be16(ref, 2);
      const uint32_t entry = read_be32(ref, 4) & 0x00FFFFFF;  // the top byte: attributes
      char name[256];
      name[0] = '\0';
      size_t name_len = 0;
      std::string raw;  // for --json: the name's bytes as stored
      if (name_offset != 0xFFFF) {
        seek(r, uint32_t(map + name_list + name_offset));
        name_len = read_name(r, name);
        if (listed) raw.assign(name, name_len);
        make_printable(name, name_len);  // on the console and in file names alike
      }
      const uint32_t data_at = data_offset + entry;
      if (listed) {
        JsonLine line;
        const std::string c_name(name, strnlen(name, name_len));
        line.add("type", "resource")
            .add_path("file", *g_shown)
            .add("resource_type", std::string(type, 4));
        line.add("id", int{id})
            .add("name", mac_roman_to_utf8(c_name))
            .add("name_hex", hex_bytes(raw));
        line.add("offset", uint64_t{r.base + data_at});
        say_json(line.done());
      }
      if (g_options.verbose && g_options.utf8_names) {
        const std::string shown = mac_roman_to_utf8(name, strnlen(name, name_len));
        say_resource_line(static_cast<int16_t>(i + 1), shown.c_str(), shown.size(),
                          r.base + data_at, g_options.with_ids ? &id : nullptr, true);
      } else if (g_options.verbose) {
        say_resource_line(static_cast<int16_t>(i + 1), name, name_len, r.base + data_at,
                          g_options.with_ids ? &id : nullptr);
      }
      if (reader && reader->read) reader->read(r, name, id, naming_path, data_at + 4);
    }
  }
}

// The encoding byte of the sound header at `header`, whose first 22 bytes are `h`: at
// header + 20 (a 32-bit sum, which wraps only for a header in the last 20 bytes of 4 GiB).
uint8_t encoding_at(ForkReader& file, uint32_t header, const ByteView& h) {
  return header <= 0xFFFFFFFFu - 20 ? read_u8(h, 20) : header_u8(file, uint32_t(header + 20));
}

// Where the samples of an extended or compressed header lie, and how they are stored.
struct ExtendedLayout {
  Codec codec = Codec::kUnsigned8;
  uint32_t channels = 0;
  uint64_t data_bytes = 0;  // channels * frames * packet bytes
};

constexpr uint32_t four_chars(const char* c) {
  return uint32_t{uint8_t(c[0])} << 24 | uint32_t{uint8_t(c[1])} << 16 |
         uint32_t{uint8_t(c[2])} << 8 | uint8_t(c[3]);
}

// The codec of a compressed header's format (or, for a format of 0, its compression ID) and
// sample size. False for one that isn't decoded.
bool compressed_codec(uint32_t format, int16_t compression_id, uint16_t sample_size, Codec* c) {
  if (format == four_chars("MAC3") || (format == 0 && compression_id == 3)) {
    *c = Codec::kMace3;
  } else if (format == four_chars("MAC6") || (format == 0 && compression_id == 4)) {
    *c = Codec::kMace6;
  } else if (format == four_chars("ima4")) {
    *c = Codec::kIma4;
  } else if (format == four_chars("ulaw")) {
    *c = Codec::kUlaw;
  } else if (format == four_chars("alaw")) {
    *c = Codec::kAlaw;
  } else if (format == four_chars("twos") || format == four_chars("NONE")) {
    if (sample_size != 8 && sample_size != 16) return false;
    *c = sample_size == 8 ? Codec::kSigned8 : Codec::kBigEndian16;
  } else if (format == four_chars("sowt")) {
    if (sample_size != 8 && sample_size != 16) return false;
    *c = sample_size == 8 ? Codec::kSigned8 : Codec::kLittleEndian16;
  } else if (format == four_chars("raw ")) {
    if (sample_size != 8) return false;
    *c = Codec::kUnsigned8;
  } else {
    return false;
  }
  return true;
}

// Reads the fields of the extended (0xFF) or compressed (0xFE) header at `header`. False for
// a layout that isn't decoded: a channel count other than 1 or 2, or an unknown format,
// compression or sample size.
//   Both: 4 4 channels, 22 4 frames (for a compressed header: packets per channel).
//   Extended: 48 2 sample size in bits (8: offset binary, 16: signed big-endian).
//   Compressed: 40 4 format, 56 2 compression ID (signed), 62 2 sample size.
bool read_extended_layout(ForkReader& r, uint32_t header, uint8_t encoding, ExtendedLayout* l) {
  // Each field's position is a 32-bit sum, which wraps.
  l->channels = header_be32(r, uint32_t(header + 4));
  const uint32_t frames = header_be32(r, uint32_t(header + 22));
  if (encoding == 0xFF) {
    const uint16_t sample_size = header_be16(r, uint32_t(header + 48));
    if (sample_size != 8 && sample_size != 16) return false;
    l->codec = sample_size == 8 ? Codec::kUnsigned8 : Codec::kBigEndian16;
  } else {
    const uint32_t format = header_be32(r, uint32_t(header + 40));
    const int16_t compression_id = static_cast<int16_t>(header_be16(r, uint32_t(header + 56)));
    const uint16_t sample_size = header_be16(r, uint32_t(header + 62));
    if (!compressed_codec(format, compression_id, sample_size, &l->codec)) return false;
  }
  if (l->channels != 1 && l->channels != 2) return false;
  l->data_bytes = uint64_t{l->channels} * frames * codec_shape(l->codec).packet_bytes;
  return true;
}

// The loop and base note of the sound header at `header` (its loop start at 12, end at 16,
// base frequency at 21, in frames of the decoded sound) for a sound of `frames` frames; with
// --json added to `j`: what is written (null for no loop), what the header holds, and why
// they differ.
SoundLoop header_loop(ForkReader& file, uint32_t header, uint64_t frames, JsonLine* j) {
  const ByteView h = fetch_header(file, header, 22);
  const uint32_t start = read_be32(h, 12), end = read_be32(h, 16);
  const uint8_t base = read_u8(h, 21);
  const SoundLoop loop = loop_of_header(start, end, base, frames);
  if (j) {
    if (loop.present) {
      j->add("loop_start", loop.start).add("loop_end", loop.end);
    } else {
      j->add_raw("loop_start", "null").add_raw("loop_end", "null");
    }
    j->add("base_note", unsigned{loop.base_note});
    j->add("header_loop_start", start)
        .add("header_loop_end", end)
        .add("header_base_note", unsigned{base});
    j->add("loop_reason", loop.reason);
  }
  return loop;
}

// Lists, checks and converts the sound of the extended or compressed header at `header`,
// laid out as `layout` says.
void convert_extended(ForkReader& file, uint32_t header, uint32_t sample_pointer, uint16_t rate,
                      const ExtendedLayout& layout, const char* name, int16_t id,
                      const std::string& naming_path, JsonLine& j) {
  const uint32_t data_start = header + 64 + sample_pointer;  // 32-bit sums, wrap
  const CodecShape shape = codec_shape(layout.codec);
  j.add("start", uint64_t{file.base + data_start})
      .add("end", uint64_t{file.base + uint32_t(data_start + layout.data_bytes)});
  j.add("codec", shape.label)
      .add("channels", layout.channels)
      .add("bits", unsigned{shape.wav_bits});
  const uint64_t frames = layout.data_bytes / (uint64_t{layout.channels} * shape.packet_bytes) *
                          shape.samples_per_packet;
  j.add("frames", frames);
  const SoundLoop loop = header_loop(file, header, frames, json_output() ? &j : nullptr);
  if (g_options.verbose)
    say("        %08llx - %08llx at %uhz (%s%s)",
        static_cast<unsigned long long>(file.base + data_start),
        static_cast<unsigned long long>(file.base + uint32_t(data_start + layout.data_bytes)), rate,
        codec_shape(layout.codec).label, layout.channels == 2 ? ", stereo" : "");
  // A WAV's sizes are 32-bit: samples that decode to more than it can hold can't be written.
  const uint64_t wav_bytes =
      wav_data_bytes(layout.codec, static_cast<uint16_t>(layout.channels), layout.data_bytes);
  if (uint64_t{data_start} + layout.data_bytes > file.size || wav_bytes > 0xFFFFFFFFu - 36) {
    say("  Impossible data size.");
    if (json_output()) say_sound_outcome(j, "impossible data size");
    return;
  }
  if (g_options.no_output && !json_output()) return;
  Sound sound;
  sound.fd = file.fd;
  sound.runs = fork_runs(file, data_start, layout.data_bytes);
  sound.length = static_cast<uint32_t>(layout.data_bytes);
  sound.rate = rate;
  sound.codec = layout.codec;
  sound.channels = static_cast<uint16_t>(layout.channels);
  sound.id = id;
  sound.loop = loop;
  write_wav(sound, name, naming_path);
  if (json_output()) say_sound_outcome(j, nullptr);
}

}  // namespace

uint64_t encoded_sounds_passed_over() { return g_passed_over; }

bool walk_fork(ForkReader& r, const std::string& shown_path, const std::string& naming_path,
               const char* kind, const std::string& inside, const ResourceReaders& readers) {
  seek(r, 0);
  uint32_t data_offset = read_be32(r);
  uint32_t map_offset = read_be32(r);
  uint32_t data_length = read_be32(r);
  uint32_t map_length = read_be32(r);
  if (!header_is_valid(r.size, data_offset, map_offset, data_length, map_length)) return false;
  load_map(r, map_offset);
  if (!map_holds_its_lists(r, map_offset, map_length)) return false;
  say("\nFile: ");
  say_text(printable(shown_path), 12);
  say("   ");
  progress_fork();
  g_shown = &shown_path;
  if (json_output()) {
    JsonLine j;
    j.add("type", "file").add_path("path", shown_path).add("kind", kind);
    if (!inside.empty()) j.add("inside", inside);
    say_json(j.done());
  }
  walk_map(r, naming_path, data_offset, map_offset, readers);
  g_shown = nullptr;
  return true;
}

namespace {

// The name column of the quiet listing: 20 characters (counted in characters in UTF-8).
void say_name_column(const char* name) {
  if (g_options.utf8_names) {
    const std::string shown = mac_roman_to_utf8(name, strlen(name));
    say("%-*s   ", static_cast<int>(20 + shown.size() - utf8_length(shown.data(), shown.size())),
        shown.c_str());
  } else {
    say("%-20s   ", name);
  }
}

void report_unrecognized_format(int16_t id, uint16_t format, bool json) {
  say("Unrecognized format.");
  if (!json) return;
  JsonLine j;
  j.add("type", "sound")
      .add_path("file", *g_shown)
      .add("id", int{id})
      .add("format", unsigned{format});
  j.add("output", "").add("reason", "unrecognized format");
  say_json(j.done());
}

// Lists, checks and converts the sound of a 0x8050 or 0x8051 command whose header lies
// `param2` bytes into the resource at `resource_start`; `j` is the command's --json object.
void convert_sound_command(ForkReader& file, uint32_t resource_start, uint32_t param2,
                           const char* name, int16_t id, const std::string& naming_path, bool json,
                           JsonLine& j) {
  const uint32_t header = resource_start + param2;  // 32-bit sums, wrap
  // The first three fields are read one after the other from the header, the encoding at
  // header + 20 (a 32-bit sum, which wraps only for a header in the last 20 bytes of 4 GiB).
  const ByteView h = fetch_header(file, header, 22);
  const uint32_t sample_pointer = read_be32(h, 0);
  const uint32_t length = read_be32(h, 4);
  const uint16_t rate = read_be16(h, 8);  // integer part of the 16.16 rate
  if (json) {
    j.add("encoding", unsigned{encoding_at(file, header, h)});
    j.add_raw("header_rate", fixed_rate(read_be32(h, 8))).add("rate", unsigned{rate});
  }
  const uint8_t encoding = encoding_at(file, header, h);
  const bool extended = g_options.decode_compressed && (encoding == 0xFE || encoding == 0xFF);
  ExtendedLayout layout;
  if (!g_options.decode_compressed && (encoding == 0xFE || encoding == 0xFF) &&
      read_extended_layout(file, header, encoding, &layout))
    ++g_passed_over;
  if (extended && read_extended_layout(file, header, encoding, &layout)) {
    convert_extended(file, header, sample_pointer, rate, layout, name, id, naming_path, j);
    return;
  }
  const uint32_t sample_start = header + 22 + sample_pointer;
  const uint32_t sample_end = sample_start + length;
  // Printed positions are the input file's, also for a fork inside a container, in as many
  // digits as they take.
  if (g_options.verbose) say_sound_location(file.base + sample_start, file.base + sample_end, rate);
  if (json) {
    j.add("start", uint64_t{file.base + sample_start}).add("end", uint64_t{file.base + sample_end});
    if (encoding == 0)
      j.add("codec", "8-bit").add("channels", 1).add("bits", 8).add("frames", length);
  }
  const SoundLoop loop = header_loop(file, header, length, json && encoding == 0 ? &j : nullptr);
  const char* reason = nullptr;
  if (extended) {
    say("  Unsupported encoding.");
    reason = "unsupported encoding";
  } else if (uint64_t{sample_start} + length > file.size) {
    // Tested unwrapped: samples whose true end passes 2^32 run past the fork.
    say("  Impossible data size.");
    reason = "impossible data size";
  } else if (encoding != 0) {
    reason = (encoding == 0xFE || encoding == 0xFF) && !g_options.decode_compressed
                 ? "passed over without -C"
                 : "unsupported encoding";
  } else if (!g_options.no_output || json) {
    Sound sound;
    sound.fd = file.fd;
    sound.runs = fork_runs(file, sample_start, length);
    sound.length = length;
    // A small sound is usually in the block just read for its header: no need to read it
    // again.
    sound.held = cached_bytes(file, sample_start, length);
    sound.rate = rate;
    sound.id = id;
    sound.loop = loop;
    write_wav(sound, name, naming_path);
  }
  if (json) say_sound_outcome(j, reason);
}

}  // namespace

void convert_snd_resource(ForkReader& file, const char* name, int16_t id,
                          const std::string& naming_path, uint32_t resource_start) {
  const bool json = json_output();  // read once: a resource may hold 65,535 commands
  if (!g_options.verbose) say_name_column(name);
  seek(file, resource_start);
  uint16_t format = read_be16(file);
  if (format != 1 && format != 2) return report_unrecognized_format(id, format, json);
  uint16_t n = read_be16(file);  // data-format entries, or format 2's reference count
  if (format == 1) seek(file, file.pos + uint16_t(6 * n));  // the product wraps at 16 bits
  uint16_t commands = read_be16(file);

  JsonLine j;  // the --json object of the command at hand
  for (uint16_t k = 0; k < commands; ++k) {
    const ByteView command = fetch(file, file.pos, 8);  // missing bytes read as 0xFF
    file.pos += 8;
    const uint16_t code = read_be16(command, 0);
    const uint32_t param2 = read_be32(command, 4);  // the first parameter is not used
    if (g_options.verbose) say_command_line(code);
    if (json) j = sound_object(id, k, code);
    if (code != 0x8051 && code != 0x8050) {
      say("Unrecognized sound command.  %04X", code);
      if (json) say_sound_outcome(j, "unrecognized command");
      continue;
    }
    const uint64_t after_command = file.pos;
    convert_sound_command(file, resource_start, param2, name, id, naming_path, json, j);
    seek(file, after_command);
  }
}

void convert_hsnd_resource(ForkReader& file, const char* name, int16_t id,
                           const std::string& naming_path, uint32_t resource_start) {
  const bool json = json_output();
  if (!g_options.verbose) say_name_column(name);
  // The resource whole, its length before it: at most what the largest sound could need.
  constexpr uint32_t kMaxBytes = 4 << 20;
  const uint32_t length = read_be32(fetch(file, uint32_t(resource_start - 4), 4), 0);
  HsndSound h;
  std::vector<uint8_t> bytes;
  bool ok = length <= kMaxBytes && uint64_t{resource_start} + length <= file.size;
  if (ok) {
    bytes.resize(length);
    ok = read_fork(file, resource_start, bytes.data(), length) == length &&
         decode_hsnd(bytes.data(), bytes.size(), &h);
  }
  const uint64_t start = file.base + resource_start + h.data_offset;
  const uint64_t end = file.base + resource_start + length;
  if (ok && g_options.verbose) {
    say("\n      HSND %u", h.version);
    say_sound_location(start, end, h.rate);
  }
  JsonLine j;
  if (json) {
    j.add("type", "sound").add_path("file", *g_shown).add("id", int{id}).add("codec", "hsnd");
    if (ok) {
      j.add("channels", 1).add("bits", 8).add("frames", uint64_t{h.samples.size()});
      j.add_raw("base_rate", fixed_rate(h.base_rate)).add("rate", h.rate);
      j.add("start", start).add("end", end);
      j.add("loop_start", h.loop_start)
          .add("loop_end", h.loop_end)
          .add("loop_count", int64_t{h.loop_count});
    }
  }
  if (!ok) {
    say("  Damaged HSND resource %d.", id);
    if (json) say_sound_outcome(j, "damaged HSND resource");
    return;
  }
  if (g_options.no_output && !json) return;
  Sound sound;
  sound.fd = file.fd;
  sound.held = h.samples.data();
  sound.length = static_cast<uint32_t>(h.samples.size());
  sound.rate = static_cast<uint16_t>(h.rate);
  sound.id = id;
  sound.type_tag = "HSND";
  // The game loops a sound of count 0 only when it asks to: written as no loop. A negative
  // count loops for ever.
  if (h.loop_start < h.loop_end && h.loop_count != 0) {
    sound.loop.present = true;
    sound.loop.start = h.loop_start;
    sound.loop.end = h.loop_end;
    sound.loop.play_count = h.loop_count > 0 ? static_cast<uint32_t>(h.loop_count) : 0;
  }
  write_wav(sound, name, naming_path);
  if (json) say_sound_outcome(j, nullptr);
}
