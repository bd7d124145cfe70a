#include "resfork.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <new>
#include <unordered_map>

#include "codec.h"
#include "common.h"
#include "console.h"
#include "dcmp.h"
#include "hsnd.h"
#include "json.h"
#include "soundmusicsys.h"
#include "wav.h"

namespace {

// Sounds with extended or compressed headers that -C would have decoded, passed over.
uint64_t g_passed_over = 0;

// The input being walked as it is shown, for the --json objects (walk_fork's, while it runs).
const std::string* g_shown = nullptr;
// The first fields of its sounds' and its resources' objects, made once a file: their type
// and the file (the path as a JSON string and, where it isn't valid UTF-8, the "file_hex"
// field after it, as add_path writes them).
std::string g_sound_fields, g_resource_fields;

// The type of the resource a 'snd ' is being read from where that isn't 'snd ' ("esnd",
// "csnd"), which its objects and its outputs' names show; "" for a 'snd '.
const char* g_type_tag = "";

// Adds "key": the exact value of the 16.16 fixed-point rate `raw` in decimal: each 1/65536 is
// a whole number of 10^-16 (5^16 of them), so 16 decimals hold it whole; trailing zeros are
// dropped.
JsonLine& add_fixed_rate(JsonLine& j, const char* key, uint32_t raw) {
  // The sounds of a file mostly share a rate: the last one's text is kept.
  static uint32_t last_raw = 0;
  static char text[24] = "0";
  static size_t size = 1;
  if (raw != last_raw) {
    char* at = std::to_chars(text, text + 6, raw >> 16).ptr;
    uint64_t fraction = uint64_t{raw & 0xFFFF} * 152587890625ull;  // below 10^16
    if (fraction != 0) {
      *at++ = '.';
      for (int k = 15; k >= 0; --k, fraction /= 10) at[k] = static_cast<char>('0' + fraction % 10);
      size_t digits = 16;
      while (at[digits - 1] == '0') --digits;
      at += digits;
    }
    size = static_cast<size_t>(at - text);
    last_raw = raw;
  }
  return j.add_raw(key, text, size);
}

// Starts the --json object of command `k` of resource `id`.
JsonLine sound_object(int16_t id, uint16_t k, uint16_t code) {
  JsonLine j;
  j.add_fields(g_sound_fields).add("id", int{id});
  if (*g_type_tag) j.add("resource_type", g_type_tag);
  j.add("command", unsigned{k} + 1u).add("code", unsigned{code});
  return j;
}

// Ends a sound's --json object with its outcome: the file written (or that would be), or
// why none was.
void say_sound_outcome(JsonLine& j, const char* reason) {
  if (reason) {
    j.add_plain("output", "").add("reason", reason);
  } else {
    const WavOutcome& o = last_wav_outcome();
    j.add("output", o.file);
    if (o.reason.empty())
      j.add_fields(",\"reason\":\"\"");
    else
      j.add("reason", o.reason);
    if (!o.file.empty()) j.add("written_rate", unsigned{o.rate});
  }
  say_json(j.close());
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

// What a --json resource object says of how a resource is read: "" as stored, else the
// wrappings taken off it in order ("dcmp0", "esnd", "dcmp2+csnd", ...).
std::string unwrapping(ForkReader& r, const ResourceReader& reader, uint8_t attributes,
                       uint32_t data_start) {
  std::string how;
  if (g_options.decode_compressed && (attributes & 0x01)) {
    const ByteView head = fetch(r, data_start, 16);
    if (is_compressed_resource(attributes, head.data, head.size)) {
      const uint8_t version = read_u8(head, 6);
      const int16_t dcmp = static_cast<int16_t>(read_be16(head, version == 8 ? 14 : 12));
      how = version == 8 || version == 9 ? "dcmp" + std::to_string(dcmp) : "dcmp";
    }
  }
  if (reader.unwraps) how += (how.empty() ? "" : "+") + std::string(reader.unwraps);
  return how;
}

// One resource of type `type` met in a listing: its line with -V, its --json object where
// `listed`, and its bytes (from `data_at` + 4, after their length) handed to `reader`. Its
// name is the Pascal string at `name_at`, if it has one.
void visit_resource(ForkReader& r, const ResourceReader* reader, bool listed, const char* type,
                    uint16_t index, int16_t id, bool named, uint32_t name_at, uint8_t attributes,
                    uint32_t data_at, const std::string& naming_path) {
  char name[256];
  name[0] = '\0';
  size_t name_len = 0;
  char raw[256];  // for --json: the name's bytes as stored
  if (named) {
    seek(r, name_at);
    name_len = read_name(r, name);
    if (listed) memcpy(raw, name, name_len);
    make_printable(name, name_len);  // on the console and in file names alike
  }
  if (listed) {
    JsonLine line;
    line.add_fields(g_resource_fields).add("resource_type", type, 4).add("id", int{id});
    // A name of ASCII alone is the same in UTF-8.
    const size_t shown = strnlen(name, name_len);
    if (std::all_of(name, name + shown, [](char c) { return static_cast<uint8_t>(c) < 0x80; }))
      line.add("name", name, shown);
    else
      line.add("name", mac_roman_to_utf8(name, shown));
    line.add_hex("name_hex", raw, name_len);
    line.add("offset", uint64_t{r.base + data_at});
    // Most resources are stored as they are, in a type that wraps nothing.
    if (reader->unwraps || (g_options.decode_compressed && (attributes & 0x01)))
      line.add_plain("unwrapped", unwrapping(r, *reader, attributes, data_at + 4).c_str());
    else
      line.add_fields(",\"unwrapped\":\"\"");
    say_json(line.close());
  }
  if (g_options.verbose && g_options.utf8_names) {
    const std::string shown = mac_roman_to_utf8(name, strnlen(name, name_len));
    say_resource_line(static_cast<int16_t>(index), shown.c_str(), shown.size(), r.base + data_at,
                      g_options.with_ids ? &id : nullptr, true);
  } else if (g_options.verbose) {
    say_resource_line(static_cast<int16_t>(index), name, name_len, r.base + data_at,
                      g_options.with_ids ? &id : nullptr);
  }
  if (!reader) return;
  if (reader->read && (!reader->decoded || g_options.decode_compressed))
    reader->read(r, name, id, attributes, naming_path, data_at + 4);
  else if (reader->passed_over)
    g_passed_over += reader->passed_over(r, attributes, data_at + 4);
}

// The reader of resources of `type`: the row of `readers`, or nullptr. A row read only with
// -C is still returned without it, for what it counts as passed over.
const ResourceReader* reader_of(const char* type, const ResourceReaders& readers) {
  for (size_t k = 0; k < readers.count; ++k)
    if (memcmp(type, readers.rows[k].type, 4) == 0) return &readers.rows[k];
  return nullptr;
}

// Whether a reader reads this run's resources of its type (or counts them): false for none.
bool reads(const ResourceReader* reader) {
  if (!reader) return false;
  if (reader->decoded && !g_options.decode_compressed) return reader->passed_over != nullptr;
  return reader->read != nullptr;
}

// What a walk does with the resources of a type it meets: the reader that reads (or, without
// -C, counts) them, or nullptr; whether they are --json objects; whether they are visited at
// all (a quiet walk leaves the references of other types unread: a hostile map may claim
// billions).
struct TypeWalk {
  const ResourceReader* reader;
  bool listed;
  bool visited;
};

// Meets `type` of `count` resources: its reader is told, the type is made printable and with
// -V listed (its count in 16 bits, as a fork's map holds it).
TypeWalk meet_type(char type[5], uint32_t count, const ResourceReaders& readers, bool json) {
  const ResourceReader* reader = reader_of(type, readers);
  const bool active = reader && (!reader->decoded || g_options.decode_compressed);
  if (active && reader->type_met) reader->type_met();
  const bool listed = json && active && reader->listed;
  make_printable(type, 4);
  if (g_options.verbose) say_type_line(type, static_cast<int16_t>(count));
  return {reads(reader) ? reader : nullptr, listed, g_options.verbose || reads(reader)};
}

// Starts the listing of the file shown as `shown_path`: its "File:" line and, with --json,
// its object (of `kind`, and for a fork on a disk image the path `inside` it).
void start_file(const std::string& shown_path, const char* kind, const std::string& inside) {
  say("\nFile: ");
  say_text(printable(shown_path), 12);
  say("   ");
  progress_fork();
  g_shown = &shown_path;
  if (json_output()) {
    std::string file = json_string(shown_path);
    if (!is_utf8(shown_path)) file += ",\"file_hex\":\"" + hex_bytes(shown_path) + "\"";
    g_sound_fields = "\"type\":\"sound\",\"file\":" + file;
    g_resource_fields = "\"type\":\"resource\",\"file\":" + file;
    JsonLine j;
    j.add("type", "file").add_path("path", shown_path).add("kind", kind);
    if (!inside.empty()) j.add("inside", inside);
    say_json(j.done());
  }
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
    const uint16_t count = static_cast<uint16_t>(read_be16(r) + 1);
    const uint16_t ref_list = read_be16(r);
    const TypeWalk walk = meet_type(type, count, readers, json);
    if (!walk.visited) continue;

    for (uint16_t i = 0; i < count; ++i) {
      const ByteView ref = fetch(r, uint32_t(types + ref_list + uint16_t(12 * i)), 8);
      const int16_t id = static_cast<int16_t>(read_be16(ref, 0));
      const uint16_t name_offset = read_be16(ref, 2);
      const uint8_t attributes = read_u8(ref, 4);
      const uint32_t entry = read_be32(ref, 4) & 0x00FFFFFF;
      visit_resource(r, walk.reader, walk.listed, type, static_cast<uint16_t>(i + 1), id,
                     name_offset != 0xFFFF, uint32_t(map + name_list + name_offset), attributes,
                     data_offset + entry, naming_path);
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
  if (j && !loop.present && start == 0 && end == 0 && base == 60) {
    // Most headers say no loop and the middle C: their fields in one piece.
    j->add_fields(
        ",\"loop_start\":null,\"loop_end\":null,\"base_note\":60,\"header_loop_start\":0,"
        "\"header_loop_end\":0,\"header_base_note\":60,\"loop_reason\":\"none\"");
  } else if (j) {
    if (loop.present) {
      j->add("loop_start", loop.start).add("loop_end", loop.end);
    } else {
      j->add_raw("loop_start", "null").add_raw("loop_end", "null");
    }
    j->add("base_note", unsigned{loop.base_note});
    j->add("header_loop_start", start)
        .add("header_loop_end", end)
        .add("header_base_note", unsigned{base});
    j->add_plain("loop_reason", loop.reason);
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
  if (!g_options.no_output) sound.runs = fork_runs(file, data_start, layout.data_bytes);
  sound.length = static_cast<uint32_t>(layout.data_bytes);
  sound.rate = rate;
  sound.codec = layout.codec;
  sound.channels = static_cast<uint16_t>(layout.channels);
  sound.id = id;
  sound.type_tag = g_type_tag;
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
  start_file(shown_path, kind, inside);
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
  j.add_fields(g_sound_fields).add("id", int{id}).add("format", unsigned{format});
  if (*g_type_tag) j.add("resource_type", g_type_tag);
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
  const uint8_t encoding = encoding_at(file, header, h);
  const uint32_t sample_start = header + 22 + sample_pointer;
  const uint32_t sample_end = sample_start + length;
  // A listing of what would be written names a sound it will write before building its
  // object, which hides the wait for the memory that naming reads.
  const bool named_ahead =
      json && g_options.no_output && encoding == 0 && uint64_t{sample_start} + length <= file.size;
  if (named_ahead) expect_sound(name, id, naming_path, g_type_tag);
  if (json) {
    j.add("encoding", unsigned{encoding});
    add_fixed_rate(j, "header_rate", read_be32(h, 8)).add("rate", unsigned{rate});
  }
  const bool extended = g_options.decode_compressed && (encoding == 0xFE || encoding == 0xFF);
  ExtendedLayout layout;
  if (!g_options.decode_compressed && (encoding == 0xFE || encoding == 0xFF) &&
      read_extended_layout(file, header, encoding, &layout))
    ++g_passed_over;
  if (extended && read_extended_layout(file, header, encoding, &layout)) {
    convert_extended(file, header, sample_pointer, rate, layout, name, id, naming_path, j);
    return;
  }
  // Printed positions are the input file's, also for a fork inside a container, in as many
  // digits as they take.
  if (g_options.verbose) say_sound_location(file.base + sample_start, file.base + sample_end, rate);
  if (json) {
    j.add("start", uint64_t{file.base + sample_start}).add("end", uint64_t{file.base + sample_end});
    if (encoding == 0)
      j.add_fields(",\"codec\":\"8-bit\",\"channels\":1,\"bits\":8").add("frames", length);
  }
  // The loop is read where it is said or written: a quiet listing of many commands needs it
  // for none.
  SoundLoop loop;
  const bool loop_said = json && encoding == 0;
  if (loop_said) loop = header_loop(file, header, length, &j);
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
    sound.length = length;
    // Where its samples lie is needed only to write them (a listing of what would be
    // written has names and rates). A small sound is usually in the block just read for its
    // header: no need to read it again.
    if (!g_options.no_output) {
      sound.runs = fork_runs(file, sample_start, length);
      sound.held = cached_bytes(file, sample_start, length);
    }
    sound.rate = rate;
    sound.id = id;
    sound.type_tag = g_type_tag;
    sound.loop = loop_said ? loop : header_loop(file, header, length, nullptr);
    sound.named_ahead = named_ahead;
    write_wav(sound, name, naming_path);
  }
  if (json) say_sound_outcome(j, reason);
}

// The sounds -C would convert in the 'snd ' at `resource_start`: its buffer commands whose
// header is a standard one or an extended or compressed one that is decoded.
uint64_t count_sounds(ForkReader& file, uint32_t resource_start) {
  seek(file, resource_start);
  const uint16_t format = read_be16(file);
  if (format != 1 && format != 2) return 0;
  const uint16_t n = read_be16(file);
  if (format == 1) seek(file, file.pos + uint16_t(6 * n));  // the product wraps at 16 bits
  const uint16_t commands = read_be16(file);
  uint64_t sounds = 0;
  for (uint16_t k = 0; k < commands; ++k) {
    const ByteView command = fetch(file, file.pos, 8);
    file.pos += 8;
    const uint16_t code = read_be16(command, 0);
    if (code != 0x8051 && code != 0x8050) continue;
    const uint32_t header = resource_start + read_be32(command, 4);  // 32-bit sum, wraps
    const uint8_t encoding = encoding_at(file, header, fetch_header(file, header, 22));
    ExtendedLayout layout;
    if (encoding == 0 || ((encoding == 0xFE || encoding == 0xFF) &&
                          read_extended_layout(file, header, encoding, &layout)))
      ++sounds;
  }
  return sounds;
}

// The codec of a Beatnik format 3 sound's subtype, as the listing names it: the MPEG
// subtypes 'mpgn' (32 kbit/s) and 'mpga' to 'mpgm' (40 to 320 kbit/s) by their rate, any other
// by its four characters.
std::string format3_codec(uint32_t subtype) {
  static const unsigned kMpegRates[] = {40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
  const uint8_t last = static_cast<uint8_t>(subtype);
  if ((subtype >> 8) == 0x6D7067) {  // "mpg"
    if (last == 'n') return "MPEG layer 3, 32 kbit/s";
    if (last >= 'a' && last <= 'm')
      return "MPEG layer 3, " + std::to_string(kMpegRates[last - 'a']) + " kbit/s";
  }
  char text[5] = {char(subtype >> 24), char(subtype >> 16), char(subtype >> 8), char(last), 0};
  make_printable(text, 4);
  return text;
}

// Whether the format 3 'snd ' at `resource_start` is Beatnik's, which holds MPEG (or other)
// data this tool doesn't decode: 1 to 6 channels of 8 or 16 bits at a rate, its coded data
// inside the fork.
//   2 4 subtype · 6 4 rate (16.16) · 18 4 coded bytes · 87 1 channels · 88 1 bits · the coded
//   data from 126.
bool is_beatnik_format3(ForkReader& file, uint32_t resource_start) {
  const ByteView h = fetch_header(file, resource_start, 126);
  const uint8_t channels = read_u8(h, 87), bits = read_u8(h, 88);
  return h.size == 126 && channels >= 1 && channels <= 6 && (bits == 8 || bits == 16) &&
         read_be32(h, 6) != 0 && uint64_t{resource_start} + 126 + read_be32(h, 18) <= file.size;
}

// Reports Beatnik's format 3 sound at `resource_start` as an encoding not read, with what
// its header says.
void report_format3(ForkReader& file, int16_t id, uint32_t resource_start, bool json) {
  say("Unsupported encoding.");
  if (!json) return;
  const ByteView h = fetch_header(file, resource_start, 126);
  const uint32_t rate = read_be32(h, 6);
  const uint64_t start = file.base + uint64_t{resource_start} + 126;
  JsonLine j;
  j.add_fields(g_sound_fields).add("id", int{id}).add("format", 3u);
  if (*g_type_tag) j.add("resource_type", g_type_tag);
  j.add("codec", format3_codec(read_be32(h, 2)));
  add_fixed_rate(j, "header_rate", rate).add("rate", unsigned{rate >> 16});
  j.add("channels", unsigned{read_u8(h, 87)}).add("bits", unsigned{read_u8(h, 88)});
  j.add("start", start).add("end", start + read_be32(h, 18));
  say_sound_outcome(j, "unsupported encoding");
}

// The 'snd ' at `resource_start` read as it is stored.
void convert_stored_snd(ForkReader& file, const char* name, int16_t id,
                        const std::string& naming_path, uint32_t resource_start) {
  const bool json = json_output();  // read once: a resource may hold 65,535 commands
  if (!g_options.verbose) say_name_column(name);
  seek(file, resource_start);
  uint16_t format = read_be16(file);
  if (format == 3 && g_options.decode_compressed && is_beatnik_format3(file, resource_start))
    return report_format3(file, id, resource_start, json);
  if (format != 1 && format != 2) return report_unrecognized_format(id, format, json);
  uint16_t n = read_be16(file);  // data-format entries, or format 2's reference count
  if (format == 1) seek(file, file.pos + uint16_t(6 * n));  // the product wraps at 16 bits
  uint16_t commands = read_be16(file);

  // A quiet run that writes nothing prints nothing for a standard sound whose samples lie in
  // the fork, the most common command by far: such a command is passed at once.
  const bool quiet_walk = !json && !g_options.verbose && g_options.no_output;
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
    if (quiet_walk) {
      const uint32_t header = resource_start + param2;  // 32-bit sums, wrap, as below
      const ByteView h = fetch_header(file, header, 22);
      if (h.size == 22 && h.data[20] == 0 && header <= 0xFFFFFFFFu - 20) {
        const uint32_t sample_start = header + 22 + read_be32(h, 0);
        if (uint64_t{sample_start} + read_be32(h, 4) <= file.size) continue;
      }
    }
    const uint64_t after_command = file.pos;
    convert_sound_command(file, resource_start, param2, name, id, naming_path, json, j);
    seek(file, after_command);
  }
}

// The bytes a decoded resource's reader serves: its 4-byte length (big-endian), then the
// resource in memory, shown as if they lay at `base` of a file.
struct DecodedBytes {
  uint8_t length[4];
  const uint8_t* data;
  size_t size;
  uint64_t base;
};

int read_decoded(void* context, void* buf, size_t len, uint64_t offset, size_t* got) {
  const DecodedBytes& d = *static_cast<const DecodedBytes*>(context);
  *got = 0;
  uint8_t* to = static_cast<uint8_t*>(buf);
  for (; *got < len && offset >= d.base && offset - d.base < 4; ++offset)
    to[(*got)++] = d.length[offset - d.base];
  if (*got == len || offset < d.base + 4 || offset - d.base - 4 >= d.size) return 0;
  const size_t at = static_cast<size_t>(offset - d.base - 4);
  const size_t n = len - *got < d.size - at ? len - *got : d.size - at;
  memcpy(to + *got, d.data + at, n);
  *got += n;
  return 0;
}

// A reader over a resource decoded into memory, its length before it as in a fork, shown at
// `base`: the position of the stored resource's length, so that a deciphered resource's
// positions are those of its stored bytes; the resource starts at 4. The reader is open
// while this lives. One reader serves every decoded resource of the run.
struct DecodedFork {
  DecodedBytes bytes;
  ForkReader* reader;
  DecodedFork(const std::vector<uint8_t>& data, uint64_t base) {
    const size_t n = data.size();  // at most kMaxDecompressed
    bytes = {
        {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)}, data.data(), n, base};
    static ForkReader* shared = new ForkReader;  // lives as long as the run
    reader = shared;
    reader->fd = open_source(read_decoded, &bytes);
    rebase(*reader, base, 4 + uint64_t{n});
  }
  DecodedFork(const DecodedFork&) = delete;
  DecodedFork& operator=(const DecodedFork&) = delete;
  ~DecodedFork() {
    if (reader->fd >= 0) close_input(reader->fd);
    reader->fd = -1;
  }
};

// What became of a resource's bytes before they were read.
enum class Unwrapped {
  kRead,      // the bytes are the resource to read
  kUnknown,   // compressed by a decompressor not read here
  kNoMemory,  // too large to decode in the memory there is
  kDamaged,   // stored past its fork or above the largest size, or it didn't decode
};

// Reads the resource whose bytes start at `start` (its length before them) into `out`:
// decompressed where it is stored compressed.
Unwrapped load_resource(ForkReader& file, uint8_t attributes, uint32_t start,
                        std::vector<uint8_t>* out, int* dcmp_id) {
  out->clear();
  const uint32_t length = read_be32(fetch(file, uint32_t(start - 4), 4), 0);
  if (length > kMaxDecompressed || uint64_t{start} + length > file.size) return Unwrapped::kDamaged;
  std::vector<uint8_t> stored(length);
  if (read_fork(file, start, stored.data(), length) != length) return Unwrapped::kDamaged;
  if (is_compressed_resource(attributes, stored.data(), length)) {
    const Dcmp d = decompress_resource(stored.data(), length, out, dcmp_id);
    if (d != Dcmp::kDecoded) return d == Dcmp::kUnknown ? Unwrapped::kUnknown : Unwrapped::kDamaged;
    return Unwrapped::kRead;
  }
  *out = std::move(stored);
  return Unwrapped::kRead;
}

// Reports a resource of `type` that wasn't read for `why`.
void report_unread(const char* type, int16_t id, Unwrapped why, int dcmp_id, bool json) {
  std::string shown_type(type, 4);
  while (!shown_type.empty() && shown_type.back() == ' ') shown_type.pop_back();
  std::string reason;
  if (why == Unwrapped::kNoMemory) {
    say_failure("Error allocating memory.");
    reason = "not enough memory";
    say_note("%s: '%.4s' %d: not enough memory to decode it", printable(*g_shown).c_str(), type,
             id);
  } else if (why == Unwrapped::kUnknown) {
    say("Unsupported encoding.");
    reason = dcmp_id < 0 ? "compressed in a form not known, not decoded"
                         : "compressed with dcmp " + std::to_string(dcmp_id) + ", not decoded";
    say_note("%s: '%.4s' %d: %s", printable(*g_shown).c_str(), type, id, reason.c_str());
  } else {
    say("  Damaged %s resource %d.", shown_type.c_str(), id);
    reason = "damaged " + shown_type + " resource";
  }
  if (!json) return;
  JsonLine j;
  j.add_fields(g_sound_fields).add("id", int{id});
  j.add("resource_type", std::string(type, 4));
  say_sound_outcome(j, reason.c_str());
}

// What a type wraps its 'snd ' in.
enum class Wrapping { kNone, kEsnd, kCsnd };

// Takes `wrapping` off the resource in `bytes`; false where it doesn't decode.
bool unwrap(Wrapping wrapping, std::vector<uint8_t>* bytes) {
  if (wrapping == Wrapping::kEsnd) {
    decipher_esnd(bytes->data(), bytes->size());
    return true;
  }
  if (wrapping == Wrapping::kNone) return true;
  std::vector<uint8_t> plain;
  const Csnd c = decode_csnd(bytes->data(), bytes->size(), &plain);
  if (c == Csnd::kDamaged) return false;
  if (c == Csnd::kShort)
    say_note("%s: csnd resource ends before its declared size; read as far as it goes",
             printable(*g_shown).c_str());
  *bytes = std::move(plain);
  return true;
}

// The resource at `start` with what `wrapping` (and, with -C, System 7 compression) hides
// taken off, in `bytes`.
Unwrapped unwrapped_resource(ForkReader& file, uint8_t attributes, uint32_t start,
                             Wrapping wrapping, std::vector<uint8_t>* bytes, int* dcmp_id) {
  // A resource may declare up to 64 MiB: where the system has less to give, that resource
  // isn't read, and the run goes on.
  try {
    Unwrapped u = load_resource(file, attributes, start, bytes, dcmp_id);
    if (u == Unwrapped::kRead && !unwrap(wrapping, bytes)) u = Unwrapped::kDamaged;
    return u;
  } catch (const std::bad_alloc&) {
    bytes->clear();
    bytes->shrink_to_fit();
    return Unwrapped::kNoMemory;
  }
}

// Lists and converts the 'snd ' that the resource of `type` at `resource_start` wraps in
// `wrapping` (with -C: a compressed resource is decompressed first).
void convert_wrapped(ForkReader& file, const char* type, const char* tag, Wrapping wrapping,
                     const char* name, int16_t id, uint8_t attributes,
                     const std::string& naming_path, uint32_t resource_start) {
  std::vector<uint8_t> bytes;
  int dcmp_id = -1;
  const Unwrapped u =
      unwrapped_resource(file, attributes, resource_start, wrapping, &bytes, &dcmp_id);
  if (u != Unwrapped::kRead) {
    if (!g_options.verbose) say_name_column(name);
    return report_unread(type, id, u, dcmp_id, json_output());
  }
  DecodedFork decoded(bytes, file.base + uint32_t(resource_start - 4));
  if (decoded.reader->fd < 0) {
    if (!g_options.verbose) say_name_column(name);
    return report_unread(type, id, Unwrapped::kDamaged, dcmp_id, json_output());
  }
  const char* outer_tag = g_type_tag;
  g_type_tag = tag;
  convert_stored_snd(*decoded.reader, name, id, naming_path, 4);
  g_type_tag = outer_tag;
}

// The sounds -C would convert in the resource at `resource_start` wrapped in `wrapping`.
uint64_t wrapped_sounds(ForkReader& file, Wrapping wrapping, uint8_t attributes,
                        uint32_t resource_start) {
  std::vector<uint8_t> bytes;
  int dcmp_id = -1;
  if (unwrapped_resource(file, attributes, resource_start, wrapping, &bytes, &dcmp_id) !=
      Unwrapped::kRead)
    return 0;
  DecodedFork decoded(bytes, 0);
  return decoded.reader->fd < 0 ? 0 : count_sounds(*decoded.reader, 4);
}

}  // namespace

void convert_snd_resource(ForkReader& file, const char* name, int16_t id, uint8_t attributes,
                          const std::string& naming_path, uint32_t resource_start) {
  if (attributes & 0x01) {
    const ByteView head = fetch(file, resource_start, 4);
    if (is_compressed_resource(attributes, head.data, head.size)) {
      if (g_options.decode_compressed)
        return convert_wrapped(file, "snd ", "", Wrapping::kNone, name, id, attributes, naming_path,
                               resource_start);
      // Read as stored, as it always was; counted for what -C would make of it.
      g_passed_over += wrapped_sounds(file, Wrapping::kNone, attributes, resource_start);
    }
  }
  convert_stored_snd(file, name, id, naming_path, resource_start);
}

void convert_esnd_resource(ForkReader& file, const char* name, int16_t id, uint8_t attributes,
                           const std::string& naming_path, uint32_t resource_start) {
  convert_wrapped(file, "esnd", "esnd", Wrapping::kEsnd, name, id, attributes, naming_path,
                  resource_start);
}

void convert_csnd_resource(ForkReader& file, const char* name, int16_t id, uint8_t attributes,
                           const std::string& naming_path, uint32_t resource_start) {
  convert_wrapped(file, "csnd", "csnd", Wrapping::kCsnd, name, id, attributes, naming_path,
                  resource_start);
}

uint64_t esnd_sounds(ForkReader& file, uint8_t attributes, uint32_t resource_start) {
  return wrapped_sounds(file, Wrapping::kEsnd, attributes, resource_start);
}

uint64_t csnd_sounds(ForkReader& file, uint8_t attributes, uint32_t resource_start) {
  return wrapped_sounds(file, Wrapping::kCsnd, attributes, resource_start);
}

void convert_hsnd_resource(ForkReader& file, const char* name, int16_t id, uint8_t attributes,
                           const std::string& naming_path, uint32_t resource_start) {
  const bool json = json_output();
  if (!g_options.verbose) say_name_column(name);
  // The resource whole, its length before it: at most what the largest sound could need.
  constexpr uint32_t kMaxBytes = 4 << 20;
  std::vector<uint8_t> bytes;
  int dcmp_id = -1;
  Unwrapped u =
      unwrapped_resource(file, attributes, resource_start, Wrapping::kNone, &bytes, &dcmp_id);
  if (u == Unwrapped::kUnknown || u == Unwrapped::kNoMemory)
    return report_unread("HSND", id, u, dcmp_id, json);
  const uint32_t length = static_cast<uint32_t>(bytes.size());
  HsndSound h;
  bool ok = false;
  try {
    ok = u == Unwrapped::kRead && length <= kMaxBytes && decode_hsnd(bytes.data(), length, &h);
  } catch (const std::bad_alloc&) {
    return report_unread("HSND", id, Unwrapped::kNoMemory, dcmp_id, json);
  }
  if (!ok) return report_unread("HSND", id, Unwrapped::kDamaged, dcmp_id, json);
  const uint64_t start = file.base + resource_start + h.data_offset;
  const uint64_t end = file.base + resource_start + length;
  if (g_options.verbose) {
    say("\n      HSND %u", h.version);
    say_sound_location(start, end, h.rate);
  }
  JsonLine j;
  if (json) {
    j.add_fields(g_sound_fields).add("id", int{id}).add("codec", "hsnd");
    j.add("channels", 1).add("bits", 8).add("frames", uint64_t{h.samples.size()});
    add_fixed_rate(j, "base_rate", h.base_rate).add("rate", h.rate);
    j.add("start", start).add("end", end);
    j.add("loop_start", h.loop_start)
        .add("loop_end", h.loop_end)
        .add("loop_count", int64_t{h.loop_count});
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

void walk_resources(ForkReader& r, const std::string& shown_path, const std::string& naming_path,
                    const char* kind, const std::vector<LooseResource>& resources,
                    const ResourceReaders& readers) {
  start_file(shown_path, kind, "");
  const bool json = json_output();
  // The types in order of first appearance, each with its resources in file order.
  std::vector<uint32_t> types;
  std::vector<std::vector<size_t>> members;
  std::unordered_map<uint32_t, size_t> index_of;
  for (size_t k = 0; k < resources.size(); ++k) {
    const uint32_t key = be32(reinterpret_cast<const uint8_t*>(resources[k].type));
    auto found = index_of.emplace(key, types.size());
    if (found.second) {
      types.push_back(key);
      members.emplace_back();
    }
    members[found.first->second].push_back(k);
  }
  for (size_t t = 0; t < types.size(); ++t) {
    char type[5];
    memcpy(type, resources[members[t][0]].type, 4);
    type[4] = '\0';
    const TypeWalk walk = meet_type(type, static_cast<uint32_t>(members[t].size()), readers, json);
    if (!walk.visited) continue;
    for (size_t i = 0; i < members[t].size(); ++i) {
      const LooseResource& res = resources[members[t][i]];
      visit_resource(r, walk.reader, walk.listed, type, static_cast<uint16_t>(i + 1), res.id,
                     res.named, res.name_at, 0, res.data_at, naming_path);
    }
  }
  g_shown = nullptr;
}
