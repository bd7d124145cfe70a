/*
 * Lays out big-endian 'snd ' resources and resource forks in growing byte vectors. A fork is built
 * from the inside out: the 'snd ' bytes become a resource's data, the data area fixes each
 * resource's offset, the map records those offsets, and the 16-byte fork header comes last, when
 * both areas have their final sizes. Offsets that depend on later parts are filled in once those
 * parts are placed. The byte generators use no outside state, so equal arguments give equal
 * fixtures.
 */
#include "fork_builder.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

void kit_refuse(const char* why) {
  fprintf(stderr, "fixture kit: %s\n", why);
  abort();
}

// Growth fills any gap with zeros, and passing the current size as `pos` appends. Existing bytes
// past the value stay, so this also patches finished images.
void put_be16(Bytes& b, size_t pos, uint16_t v) {
  if (b.size() < pos + 2) b.resize(pos + 2);
  b[pos] = static_cast<uint8_t>(v >> 8);
  b[pos + 1] = static_cast<uint8_t>(v);
}

void put_be32(Bytes& b, size_t pos, uint32_t v) {
  put_be16(b, pos, static_cast<uint16_t>(v >> 16));
  put_be16(b, pos + 2, static_cast<uint16_t>(v));
}

Bytes build_snd(const SndDesc& d) {
  Bytes b;
  put_be16(b, 0, d.format);
  put_be16(b, 2, d.entries);
  size_t pos = 4;
  // In format 2 `entries` is just the number stored above, with no list after it.
  if (d.format == 1) {
    for (unsigned k = 0; k < d.entries; ++k) {
      put_be16(b, pos, 5);  // sampled synthesizer
      put_be32(b, pos + 2, 0x80);
      pos += 6;
    }
  }
  put_be16(b, pos, static_cast<uint16_t>(d.commands.size()));
  pos += 2;
  // Commands can point at headers whose offsets are not known yet, so their 8-byte slots are
  // skipped here and filled after the headers. Format 1 with one entry and one command puts the
  // first header at 4 + 6 + 2 + 8 = 20.
  const size_t commands_at = pos;
  pos += 8 * d.commands.size();
  std::vector<uint32_t> header_at;
  for (const SndHeader& h : d.headers) {
    header_at.push_back(static_cast<uint32_t>(pos));
    if (h.long_header) {
      put_be32(b, pos, h.sample_pointer);
      put_be32(b, pos + 4, h.channels);
      put_be32(b, pos + 8, h.rate);
      // The full 64 bytes must exist before the single-byte stores below, which don't grow the
      // vector. Fields left unset stay zero.
      b.resize(pos + 64, 0);
      put_be32(b, pos + 12, h.loop_start);
      put_be32(b, pos + 16, h.loop_end);
      b[pos + 20] = h.encoding;
      b[pos + 21] = h.base_frequency;
      put_be32(b, pos + 22, h.frames);
      if (h.encoding == 0xFF) {
        put_be16(b, pos + 48, h.sample_size);
      } else {
        for (size_t k = 0; k < 4 && k < h.format.size(); ++k)
          b[pos + 40 + k] = static_cast<uint8_t>(h.format[k]);
        put_be16(b, pos + 56, static_cast<uint16_t>(h.compression_id));
        put_be16(b, pos + 58, h.packet_size);
        put_be16(b, pos + 62, h.sample_size);
      }
      b.insert(b.end(), h.samples.begin(), h.samples.end());
      pos = b.size();
      continue;
    }
    put_be32(b, pos, h.sample_pointer);
    // An overridden length changes this field alone; the samples are still stored whole.
    put_be32(b, pos + 4, h.override_length ? h.length : static_cast<uint32_t>(h.samples.size()));
    put_be32(b, pos + 8, h.rate);
    put_be32(b, pos + 12, h.loop_start);
    put_be32(b, pos + 16, h.loop_end);
    b.resize(pos + 22);
    b[pos + 20] = h.encoding;
    b[pos + 21] = h.base_frequency;
    b.insert(b.end(), h.samples.begin(), h.samples.end());
    pos = b.size();
  }
  for (size_t k = 0; k < d.commands.size(); ++k) {
    const SndCommand& c = d.commands[k];
    size_t at = commands_at + 8 * k;
    put_be16(b, at, c.code);
    put_be16(b, at + 2, 0);
    // Offsets count from the start of the resource. An index with no matching header throws from
    // at().
    put_be32(b, at + 4, c.header >= 0 ? header_at.at(static_cast<size_t>(c.header)) : c.param2);
  }
  return b;
}

Bytes simple_snd(const Bytes& samples, uint16_t format, uint32_t rate) {
  SndDesc d;
  d.format = format;
  d.entries = format == 1 ? 1 : 0;
  // The middle 0 is a header index, so build_snd replaces the last 0 with that header's offset.
  d.commands.push_back({0x8051, 0, 0});
  SndHeader h;
  h.samples = samples;
  h.rate = rate;
  d.headers.push_back(h);
  return build_snd(d);
}

Bytes build_fork(const ForkDesc& d) {
  // Group the resources by type, in order of first appearance.
  std::vector<std::string> types;
  std::vector<std::vector<size_t>> members;
  for (size_t r = 0; r < d.resources.size(); ++r) {
    size_t t = 0;
    while (t < types.size() && types[t] != d.resources[r].type) ++t;
    if (t == types.size()) {
      types.push_back(d.resources[r].type);
      members.emplace_back();
    }
    members[t].push_back(r);
  }

  Bytes data;
  std::vector<uint32_t> data_at(d.resources.size());
  // Data keeps the order of `d.resources`, not the grouping by type, so `data_at` is indexed by
  // resource. Each block is a 4-byte length and then the bytes.
  for (size_t r = 0; r < d.resources.size(); ++r) {
    data_at[r] = static_cast<uint32_t>(data.size());
    put_be32(data, data.size(), static_cast<uint32_t>(d.resources[r].data.size()));
    data.insert(data.end(), d.resources[r].data.begin(), d.resources[r].data.end());
  }

  if (types.size() > 0x10000) kit_refuse("a fork holds at most 65,536 types");
  Bytes map(28);
  const size_t type_list = 28;
  put_be16(map, 24, type_list);
  // Counts are stored less one, so a fork with no types gets 0xFFFF.
  put_be16(map, type_list, static_cast<uint16_t>(types.size() - 1));
  // Reference lists follow the type entries. With one type the first starts at map offset 38,
  // stored as 10 because it is counted from the type list.
  size_t refs = type_list + 2 + 8 * types.size();
  map.resize(refs);
  Bytes names;
  for (size_t t = 0; t < types.size(); ++t) {
    size_t entry = type_list + 2 + 8 * t;
    for (size_t k = 0; k < 4; ++k) map[entry + k] = k < types[t].size() ? types[t][k] : ' ';
    if (members[t].size() > 0x10000) kit_refuse("a type holds at most 65,536 resources");
    if (refs - type_list > 0xFFFF) kit_refuse("a reference list starts past 65,535 bytes");
    put_be16(map, entry + 4, static_cast<uint16_t>(members[t].size() - 1));
    put_be16(map, entry + 6, static_cast<uint16_t>(refs - type_list));
    for (size_t r : members[t]) {
      const Resource& res = d.resources[r];
      put_be16(map, refs, static_cast<uint16_t>(res.id));
      if (res.named) {
        // 0xFFFF would read as "no name".
        if (names.size() >= 0xFFFF) kit_refuse("a name starts past 65,534 bytes of names");
        if (res.name.size() > 255) kit_refuse("a resource name has at most 255 bytes");
        // The offset is taken before the name is added, so it points at the length byte. A named
        // resource with an empty name still gets a zero length byte, unlike an unnamed one.
        put_be16(map, refs + 2, static_cast<uint16_t>(names.size()));
        names.push_back(static_cast<uint8_t>(res.name.size()));
        names.insert(names.end(), res.name.begin(), res.name.end());
      } else {
        put_be16(map, refs + 2, 0xFFFF);
      }
      put_be32(map, refs + 4, uint32_t{res.attributes} << 24 | data_at[r]);
      put_be32(map, refs + 8, 0);
      refs += 12;
    }
  }
  map.resize(refs);
  if (map.size() > 0xFFFF) kit_refuse("the name list starts past 65,535 bytes of map");
  // The name list's offset is the map's size so far, so it must be stored before the names are
  // appended.
  put_be16(map, 26, static_cast<uint16_t>(map.size()));
  map.insert(map.end(), names.begin(), names.end());

  const uint32_t first = 256;
  // With 56 bytes of data the map starts at 312; with `map_first` and a 52-byte map the data
  // starts at 308.
  const uint32_t data_offset = d.map_first ? first + static_cast<uint32_t>(map.size()) : first;
  const uint32_t map_offset = d.map_first ? first : first + static_cast<uint32_t>(data.size());
  Bytes fork(first);
  put_be32(fork, 0, data_offset);
  put_be32(fork, 4, map_offset);
  put_be32(fork, 8, static_cast<uint32_t>(data.size()));
  put_be32(fork, 12, static_cast<uint32_t>(map.size()));
  // The map opens with a copy of the fork header, made before the map is copied into the fork.
  for (size_t k = 0; k < 16; ++k) map[k] = fork[k];
  const Bytes& a = d.map_first ? map : data;
  const Bytes& b = d.map_first ? data : map;
  fork.insert(fork.end(), a.begin(), a.end());
  fork.insert(fork.end(), b.begin(), b.end());
  return fork;
}

SndHeader compressed_header(const std::string& format, uint32_t channels, uint32_t frames,
                            const Bytes& data, uint16_t sample_size) {
  SndHeader h;
  h.long_header = true;
  h.encoding = 0xFE;
  h.format = format;
  h.channels = channels;
  h.frames = frames;
  h.samples = data;
  h.sample_size = sample_size;
  return h;
}

Bytes noise(size_t count, uint32_t seed) {
  Bytes b(count);
  // The added 1 gives seed 0 a nonzero state; xorshift never leaves zero.
  uint32_t x = seed * 2654435761u + 1;
  for (size_t k = 0; k < count; ++k) {
    x ^= x << 13;  // xorshift32
    x ^= x >> 17;
    x ^= x << 5;
    b[k] = static_cast<uint8_t>(x >> 24);
  }
  return b;
}

Bytes one_sound_fork(const std::string& name, const Bytes& samples) {
  ForkDesc d;
  d.resources.push_back({"snd ", 128, true, name, simple_snd(samples)});
  return build_fork(d);
}

Bytes tone(size_t count, unsigned period, unsigned seed) {
  Bytes b(count);
  const double pi = 3.14159265358979323846;
  for (size_t k = 0; k < count; ++k) {
    // The divisor grows by one every 2,048 samples and wraps after seven steps: period 50 with
    // seed 0 runs through 50 to 56. `period` must be at least 1.
    double phase = 2 * pi * static_cast<double>(k) / (period + (k / 2048 + seed) % 7);
    b[k] = static_cast<uint8_t>(128 + std::lround(100 * std::sin(phase)));
  }
  return b;
}

bool write_file(const std::string& path, const Bytes& b) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = b.empty() || fwrite(b.data(), 1, b.size(), f) == b.size();
  // fclose comes first so that the file is closed even after a short write; its result also
  // reports buffered bytes that could not be written.
  return fclose(f) == 0 && ok;
}
