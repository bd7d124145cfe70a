#include "inputs.h"

#include "binhex.h"
#include "common.h"
#include "console.h"
#include "containers.h"
#include "hfs.h"
#include "resfork.h"

namespace {

// An AppleDouble file "._NAME" belongs to NAME, which then names the outputs.
std::string apple_double_owner(const std::string& naming_path) {
  const size_t name_at = file_name_part(naming_path);
  std::string owner = naming_path;
  if (naming_path.compare(name_at, 2, "._") == 0 && naming_path.size() > name_at + 2)
    owner.erase(name_at, 2);
  return owner;
}

bool read_bare_fork(ForkReader& reader, const InputPaths& paths) {
  return walk_fork(reader, paths.shown, paths.naming);
}

// A fork inside a container is walked exactly as a bare one, within its bounds.
bool read_container(ForkReader& reader, const InputPaths& paths) {
  ContainerFork found;
  if (!find_container_fork(reader, &found)) return false;
  rebase(reader, found.start, found.length);
  walk_fork(reader, paths.shown,
            found.is_apple_double ? apple_double_owner(paths.naming) : paths.naming);
  return true;
}

// A decoded fork has no place in the input: its listing shows the fork's own offsets.
bool read_binhex(ForkReader& reader, const InputPaths& paths) {
  int decoded = -1;
  uint64_t decoded_size = 0;
  if (!decode_binhex_fork(reader, &decoded, &decoded_size)) return false;
  switch_input(reader, decoded, decoded_size);
  walk_fork(reader, paths.shown, paths.naming);
  return true;
}

// Every resource fork of the files of an HFS disk image, each exactly as a bare fork, shown
// as the image's path, ':' and its path inside the volume; a damaged image is reported after
// whatever could be read.
bool read_disk_image_forks(ForkReader& reader, const InputPaths& paths) {
  const ImageResult result = read_disk_image(reader, [&](const HfsFork& fork) {
    rebase_extents(reader, fork.extents, fork.length);
    // HFS names are Mac OS Roman: shown and used in names as UTF-8. The short output name
    // comes from the file's own name, whole: a '/' in an HFS name is just a character.
    std::string naming = mac_roman_to_utf8(fork.name);
    for (char& c : naming)
      if (c == '/' || c == '\\') c = '_';
    walk_fork(reader, paths.shown + ":" + mac_roman_to_utf8(fork.path), naming);
  });
  if (result == ImageResult::kDamaged)
    say_failure("\n** Damaged disk image %s", printable(paths.shown).c_str());
  return result != ImageResult::kNotImage;
}

// One kind of input: `read` walks the forks of an input of this kind and returns true, or
// returns false, having walked and printed nothing, for an input of another kind.
struct InputKind {
  const char* name;
  bool (*read)(ForkReader& reader, const InputPaths& paths);
};

// A bare fork first, so that every file that is one is read as one.
const InputKind kInputKinds[] = {
    {"bare fork", read_bare_fork},
    {"container", read_container},
    {"BinHex", read_binhex},
    {"disk image", read_disk_image_forks},
};

}  // namespace

void process_resource_fork(ForkReader& reader, const InputPaths& paths) {
  if (open_fork(reader, paths.opened) != 0) {
    say_failure("\n** Unable to open input file %s.  ", printable(paths.shown).c_str());
    return;
  }
  for (const InputKind& kind : kInputKinds)
    if (kind.read(reader, paths)) break;
  close_fork(reader);
}
