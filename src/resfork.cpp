#include "resfork.h"

#include <cstring>

#include "common.h"
#include "console.h"
#include "containers.h"
#include "wav.h"

namespace {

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

void walk_map(ForkReader& r, const std::string& naming_path, uint32_t data_offset, uint32_t map) {
  seek(r, uint32_t(map + 24));
  uint16_t type_list = read_be16(r);
  uint16_t name_list = read_be16(r);
  uint16_t type_count = static_cast<uint16_t>(read_be16(r) + 1);  // 0xFFFF wraps to none
  const uint32_t types = map + type_list;                         // 32-bit sum, wraps

  for (uint16_t j = 0; j < type_count; ++j) {
    seek(r, uint32_t(types + 2 + uint16_t(8 * j)));  // the running offset wraps at 16 bits
    char type[5];
    ByteView tv = fetch(r, r.pos, 4);
    for (size_t k = 0; k < 4; ++k) type[k] = static_cast<char>(read_u8(tv, k));
    type[4] = '\0';
    r.pos += 4;
    uint16_t count = static_cast<uint16_t>(read_be16(r) + 1);
    uint16_t ref_list = read_be16(r);
    const bool is_snd = memcmp(type, "snd ", 4) == 0;
    if (verbose) say("\n  Resource type: %s;  Items: %d", type, static_cast<int16_t>(count));
    // A quiet walk does nothing with the references of other types, so it doesn't read
    // them: a hostile map may claim billions.
    if (!verbose && !is_snd) continue;

    for (uint16_t i = 0; i < count; ++i) {
      seek(r, uint32_t(types + ref_list + uint16_t(12 * i) + 2));
      uint16_t name_offset = read_be16(r);
      uint32_t entry = read_be32(r) & 0x00FFFFFF;  // the top byte holds the attributes
      char name[256];
      name[0] = '\0';
      if (name_offset != 0xFFFF) {
        seek(r, uint32_t(map + name_list + name_offset));
        read_name(r, name);
      }
      const uint32_t data_at = data_offset + entry;
      if (verbose)
        say("\n    %d. Name: %-30s  Data at offset %08x", static_cast<int16_t>(i + 1), name,
            static_cast<uint32_t>(r.base + data_at));
      if (is_snd) convert_snd_resource(r, name, naming_path, data_at + 4);
    }
  }
}

// Reads the fork header at the fork's start, and walks the fork if the header describes it.
bool walk_if_fork(ForkReader& r, const std::string& shown_path, const std::string& naming_path) {
  seek(r, 0);
  uint32_t data_offset = read_be32(r);
  uint32_t map_offset = read_be32(r);
  uint32_t data_length = read_be32(r);
  uint32_t map_length = read_be32(r);
  if (!header_is_valid(r.size, data_offset, map_offset, data_length, map_length)) return false;
  load_map(r, map_offset);
  say("\nFile: %-12s   ", shown_path.c_str());
  walk_map(r, naming_path, data_offset, map_offset);
  return true;
}

// An AppleDouble file "._NAME" belongs to NAME, which then names the outputs.
std::string apple_double_owner(const std::string& naming_path) {
  const size_t name_at = file_name_part(naming_path);
  std::string owner = naming_path;
  if (naming_path.compare(name_at, 2, "._") == 0 && naming_path.size() > name_at + 2)
    owner.erase(name_at, 2);
  return owner;
}

}  // namespace

void process_resource_fork(ForkReader& reader, const InputPaths& paths) {
  if (open_fork(reader, paths.opened) != 0) {
    say_failure("\n** Unable to open input file %s.  ", paths.shown.c_str());
    return;
  }
  // A bare fork first, so that every file that is one is read as one; then a fork that
  // travels inside a container, walked exactly as a bare one within its bounds.
  if (!walk_if_fork(reader, paths.shown, paths.naming)) {
    ContainerFork found;
    if (find_container_fork(reader, &found)) {
      rebase(reader, found.start, found.length);
      walk_if_fork(reader, paths.shown,
                   found.is_apple_double ? apple_double_owner(paths.naming) : paths.naming);
    }
  }
  close_fork(reader);
}

void convert_snd_resource(ForkReader& file, const char* name, const std::string& naming_path,
                          uint32_t resource_start) {
  if (!verbose) say("%-20s   ", name);
  const uint64_t fork_size = file.size;
  seek(file, resource_start);
  uint16_t format = read_be16(file);
  if (format != 1 && format != 2) {
    say("Unrecognized format.");
    return;
  }
  uint16_t n = read_be16(file);  // data-format entries, or format 2's reference count
  if (format == 1) seek(file, file.pos + uint16_t(6 * n));  // the product wraps at 16 bits
  uint16_t commands = read_be16(file);

  for (uint16_t k = 0; k < commands; ++k) {
    uint16_t code = read_be16(file);
    read_be16(file);  // first parameter, unused
    uint32_t param2 = read_be32(file);
    if (verbose) say("\n      Command: %04X", code);
    if (code != 0x8051 && code != 0x8050) {
      say("Unrecognized sound command.  %04X", code);
      continue;
    }
    const uint64_t after_command = file.pos;
    const uint32_t header = resource_start + param2;  // 32-bit sums, wrap
    seek(file, header);
    uint32_t sample_pointer = read_be32(file);
    uint32_t length = read_be32(file);
    uint16_t rate = read_be16(file);  // integer part of the 16.16 rate
    seek(file, uint32_t(header + 20));
    uint8_t encoding = read_u8(file);
    const uint32_t sample_start = header + 22 + sample_pointer;
    const uint32_t sample_end = sample_start + length;
    // Printed positions are the input file's, also for a fork inside a container.
    if (verbose)
      say("        %08lx - %08lx at %uhz",
          static_cast<unsigned long>(uint32_t(file.base + sample_start)),
          static_cast<unsigned long>(uint32_t(file.base + sample_end)), rate);
    // The end is tested unwrapped: samples whose true end passes 2^32 run past the fork.
    if (uint64_t{sample_start} + length > fork_size) {
      say("  Impossible data size.");
    } else if (encoding == 0) {
      Sound sound;
      sound.fd = file.fd;
      sound.pos = file.base + sample_start;
      sound.length = length;
      sound.rate = rate;
      write_wav(sound, name, naming_path);
    }
    seek(file, after_command);
  }
}
