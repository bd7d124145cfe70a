#include "inputs.h"

#include <cerrno>
#include <cstring>

#include "beatnik.h"
#include "binhex.h"
#include "common.h"
#include "console.h"
#include "containers.h"
#include "disk.h"
#include "json.h"
#include "platform.h"
#include "resfork.h"
#include "udif.h"

namespace {

// What one kind of input made of a file.
enum class Found {
  kOtherKind,    // not of this kind: the next kind is asked
  kRead,         // of this kind, and its forks were walked
  kNothingRead,  // of this kind, and nothing in it could be read (`why` says why, if known)
  kFailed,       // of this kind, and reading it failed: reported already (`why` says why)
};

// A disk image found damaged: said on the console, and with --json as an object.
void report_damaged(const std::string& shown) {
  say_failure("\n** Damaged disk image %s", printable(shown).c_str());
  say_note("%s: a damaged disk image (what could be read of it was read)",
           printable(shown).c_str());
  if (json_output()) say_json(JsonLine().add("type", "damaged").add_path("path", shown).done());
}

// The fork walked last holds a 'bcem' resource: the block map of a DiskCopy 6 (NDIF) image,
// whose data fork is the disk.
bool g_ndif = false;
void note_ndif() { g_ndif = true; }

// The resource types a walk reads, and by what: 'snd ' resources are converted, and with -C
// SoundMusicSys's wrapped ones ('esnd' enciphered, 'csnd' compressed; counted without it)
// and Avara's 'HSND' sounds; a 'bcem' type makes the fork a disk image's block map, which
// the user is told of.
const ResourceReader kResourceReaders[] = {
    {{'s', 'n', 'd', ' '}, true, false, nullptr, nullptr, convert_snd_resource, nullptr},
    {{'e', 's', 'n', 'd'}, true, true, "esnd", nullptr, convert_esnd_resource, esnd_sounds},
    {{'c', 's', 'n', 'd'}, true, true, "csnd", nullptr, convert_csnd_resource, csnd_sounds},
    {{'H', 'S', 'N', 'D'}, true, true, nullptr, nullptr, convert_hsnd_resource, nullptr},
    {{'b', 'c', 'e', 'm'}, false, false, nullptr, note_ndif, nullptr, nullptr},
};
constexpr ResourceReaders kReaders = {kResourceReaders,
                                      sizeof kResourceReaders / sizeof kResourceReaders[0]};

// Walks the reader's fork as walk_fork does, with the readers above; then says what an NDIF
// block map is.
bool walk(ForkReader& reader, const std::string& shown, const std::string& naming, const char* kind,
          const std::string& inside = "") {
  g_ndif = false;
  if (!walk_fork(reader, shown, naming, kind, inside, kReaders)) return false;
  if (g_ndif)
    say_note("%s: NDIF disk image: convert it with a tool that reads it", printable(shown).c_str());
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

Found read_bare_fork(ForkReader& reader, const InputPaths& paths, std::string*) {
  return walk(reader, paths.shown, paths.naming, "fork") ? Found::kRead : Found::kOtherKind;
}

// A Beatnik file's resources are walked as a fork's would be; entries past damage are
// passed over, and the damage said once, as a disk image's is.
Found read_beatnik_file(ForkReader& reader, const InputPaths& paths, std::string* why) {
  BeatnikFile file;
  if (!read_beatnik(reader, &file)) return Found::kOtherKind;
  if (file.resources.empty() && file.damage) {
    *why = std::string("a damaged Beatnik file: ") + file.damage;
    return Found::kNothingRead;
  }
  walk_resources(reader, paths.shown, paths.naming, "beatnik", file.resources, kReaders);
  if (file.wide_ids)
    say_note(file.wide_ids == 1 ? "%s: %u resource with an ID past 16 bits passed over"
                                : "%s: %u resources with IDs past 16 bits passed over",
             printable(paths.shown).c_str(), file.wide_ids);
  if (file.damage)
    say_note("%s: a damaged Beatnik file (%s); the entries before it were read",
             printable(paths.shown).c_str(), file.damage);
  return Found::kRead;
}

Found read_image_forks(ForkReader& reader, const InputPaths& paths, std::string* why,
                       bool* said_damaged);

// A part of an open file seen as a file of its own: `length` bytes from `start`.
struct FileWindow {
  int fd;
  uint64_t start, length;
};

int read_window(void* context, void* buf, size_t len, uint64_t offset, size_t* got) {
  const FileWindow& w = *static_cast<const FileWindow*>(context);
  *got = 0;
  if (offset >= w.length) return 0;
  const uint64_t n = std::min<uint64_t>(len, w.length - offset);
  return read_at(w.fd, buf, static_cast<size_t>(n), w.start + offset, got);
}

// The disk image a MacBinary file's data fork holds (the download form of a floppy image),
// read as any disk image, its files shown as the MacBinary file's path, ':' and their names.
// kOtherKind where the data fork holds none.
Found read_data_fork_image(ForkReader& reader, const InputPaths& paths, const ContainerFork& found,
                           std::string* why) {
  if (found.data_length == 0) return Found::kOtherKind;
  FileWindow window{reader.fd, found.data_start, found.data_length};
  const int fd = open_source(read_window, &window);
  if (fd < 0) return Found::kOtherKind;
  ForkReader inner;
  switch_input(inner, fd, found.data_length);
  bool said_damaged = false;
  const Found image = read_image_forks(inner, paths, why, &said_damaged);
  close_fork(inner);
  return image;
}

// A fork inside a container is walked exactly as a bare one, within its bounds; then a
// MacBinary file's data fork that holds a disk image is read as one. A file that a
// container's header claims but that fails its checks is asked of the other kinds all the
// same, as any other file; what was wrong with it is kept for the user.
Found read_container(ForkReader& reader, const InputPaths& paths, std::string* why) {
  ContainerFork found;
  const uint64_t whole = reader.size;
  Found result = Found::kOtherKind;
  if (!find_container_fork(reader, &found)) {
    if (found.damage) *why = found.damage;
  } else {
    rebase(reader, found.start, found.length);
    if (walk(reader, paths.shown,
             found.is_apple_double ? apple_double_owner(paths.naming) : paths.naming, found.kind)) {
      result = Found::kRead;
    } else {
      *why = found.damage            ? found.damage
             : found.is_apple_double ? "an AppleDouble file whose resource fork is not a valid one"
             : strcmp(found.kind, "applesingle") == 0
                 ? "an AppleSingle file whose resource fork is not a valid one"
                 : "a MacBinary file whose resource fork is not a valid one";
      result = Found::kNothingRead;
    }
    rebase(reader, 0, whole);
  }
  std::string image_why;
  const Found image = read_data_fork_image(reader, paths, found, &image_why);
  if (image == Found::kOtherKind) return result;
  if (image == Found::kRead || result != Found::kRead) *why = image_why;
  return image == Found::kRead || result == Found::kRead ? Found::kRead : image;
}

// A decoded fork has no place in the input: its listing shows the fork's own offsets.
Found read_binhex(ForkReader& reader, const InputPaths& paths, std::string* why) {
  int decoded = -1;
  uint64_t decoded_size = 0;
  const char* damage = nullptr;
  int error = 0;
  switch (decode_binhex_fork(reader, &decoded, &decoded_size, &damage, &error)) {
    case BinHexResult::kNotBinHex:
      return Found::kOtherKind;
    case BinHexResult::kDamaged:
      *why = damage;
      return Found::kNothingRead;
    case BinHexResult::kNoScratch:
      // A fork that could have been read and wasn't is a failure, whoever named the file.
      *why = std::string("no scratch file for its decoded fork: ") + strerror(error);
      report_unopened(paths.shown, *why, false);
      return Found::kFailed;
    case BinHexResult::kDecoded:
      break;
  }
  switch_input(reader, decoded, decoded_size);
  if (walk(reader, paths.shown, paths.naming, "binhex")) return Found::kRead;
  *why = "a BinHex file whose resource fork is not a valid one";
  return Found::kNothingRead;
}

// Every resource fork of the files of an HFS disk image, each exactly as a bare fork, shown
// as the image's path, ':' and its path inside the volume; a damaged image is reported after
// whatever could be read (`said_damaged` then set).
Found read_image_forks(ForkReader& reader, const InputPaths& paths, std::string* why,
                       bool* said_damaged) {
  size_t walked = 0, forks = 0;
  const char* volumes = "an HFS";
  const ImageResult result = read_disk_image(
      reader,
      [&](const HfsFork& fork) {
        ++forks;
        rebase_extents(reader, fork.extents, fork.length);
        // HFS names are Mac OS Roman: shown and used in names as UTF-8. The short output name
        // comes from the file's own name, whole: a '/' in an HFS name is just a character.
        std::string naming = fork.names_utf8 ? fork.name : mac_roman_to_utf8(fork.name);
        for (char& c : naming)
          if (c == '/' || c == '\\') c = '_';
        const std::string inside = fork.names_utf8 ? fork.path : mac_roman_to_utf8(fork.path);
        if (walk(reader, paths.shown + ":" + inside, naming, fork.kind, inside)) ++walked;
      },
      &volumes);
  switch (result) {
    case ImageResult::kNotImage:
      return Found::kOtherKind;
    case ImageResult::kDamaged:
      if (said_damaged) *said_damaged = true;
      report_damaged(paths.shown);
      *why = "a damaged disk image";
      return walked ? Found::kRead : Found::kNothingRead;
    case ImageResult::kRead:
      break;
  }
  if (walked) return Found::kRead;
  *why = std::string(volumes) + " disk image without " +
         (forks ? "valid resource forks" : "resource forks");
  return Found::kNothingRead;
}

Found read_disk_image_forks(ForkReader& reader, const InputPaths& paths, std::string* why) {
  bool said_damaged = false;
  return read_image_forks(reader, paths, why, &said_damaged);
}

// A .dmg (UDIF) image: the disk inside, decoded as it is read, is read as any disk image.
Found read_dmg(ForkReader& reader, const InputPaths& paths, std::string* why) {
  UdifImage image;
  const UdifResult opened = open_udif(reader.fd, reader.size, &image);
  if (opened == UdifResult::kNotUdif) return Found::kOtherKind;
  const int disk = opened == UdifResult::kOpened ? open_source(read_udif, &image) : -1;
  if (disk == -1) {
    report_damaged(paths.shown);
    *why = "a damaged .dmg image";
    return Found::kNothingRead;
  }
  ForkReader inner;
  switch_input(inner, disk, image.size);
  bool said_damaged = false;
  Found found = read_image_forks(inner, paths, why, &said_damaged);
  close_fork(inner);
  if (image.damaged && !said_damaged) {
    // A chunk that didn't decode hid what the disk holds, or part of a fork read from it.
    report_damaged(paths.shown);
    if (found == Found::kOtherKind) found = Found::kNothingRead;
    if (why->empty()) *why = "a damaged .dmg image";
  } else if (found == Found::kOtherKind) {
    found = Found::kNothingRead;
    // Where LZFSE chunks may hide the volume, that is what is said.
    *why = image.undecodable ? "a .dmg image whose volume may lie in its LZFSE chunks"
                             : "a .dmg image without an HFS or HFS Plus volume";
  }
  if (image.undecodable)
    say_note(
        "%s: LZFSE chunks (images of macOS 10.11 and later) are not decoded; 7z x -tdmg "
        "writes the disk inside, which brisonel reads",
        printable(paths.shown).c_str());
  return found;
}

// One kind of input: `read` walks the forks of an input of this kind, or returns kOtherKind,
// having walked and printed nothing, for an input of another kind.
struct InputKind {
  Found (*read)(ForkReader& reader, const InputPaths& paths, std::string* why);
};

// A bare fork first, so that every file that is one is read as one; but a .dmg image before
// it, which its trailer tells for certain: the chunk data at its start may be a disk's raw
// sectors, and those may hold a fork whose header the whole file would pass.
const InputKind kInputKinds[] = {
    {read_dmg},               // a .dmg (UDIF) image
    {read_bare_fork},         // a resource fork saved as a plain file
    {read_beatnik_file},      // a Beatnik file (IREZ)
    {read_container},         // AppleSingle, AppleDouble, MacBinary
    {read_binhex},            // BinHex 4.0 text
    {read_disk_image_forks},  // an HFS or HFS Plus disk image, bare or partitioned
};

// What a file that no kind of input reads is, as far as its first bytes tell.
std::string what_it_is(ForkReader& reader, const InputPaths& paths) {
  if (reader.size == 0) return "an empty file";
  const ByteView head = fetch(reader, 0, 16);
  const bool stuffit = (head.size >= 14 && memcmp(head.data, "SIT!", 4) == 0 &&
                        memcmp(head.data + 10, "rLau", 4) == 0) ||
                       (head.size >= 12 && memcmp(head.data, "StuffIt (c)", 11) == 0);
  if (stuffit)
    return "a StuffIt archive: unpack it with 'unar -k hidden' and give Brisonel the folder";
  // An encrypted .dmg: its header at the start (version 2) or its trailer at the end (1).
  if (head.size >= 8 && memcmp(head.data, "encrcdsa", 8) == 0) return "an encrypted .dmg image";
  uint8_t tail[8];
  if (reader.size >= 8 && read_fork(reader, reader.size - 8, tail, 8) == 8 &&
      memcmp(tail, "cdsaencr", 8) == 0)
    return "an encrypted .dmg image";
  const size_t dot = paths.shown.rfind('.');
  std::string extension = dot == std::string::npos ? "" : paths.shown.substr(dot);
  for (char& c : extension) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  if (extension == ".cpt" && head.size >= 2 && head.data[0] == 0x01)
    return "a Compact Pro archive: unpack it with 'unar -k hidden' and give Brisonel the folder";
  return "not a resource fork";
}

}  // namespace

void report_unopened(const std::string& shown, const std::string& why, bool json) {
  say_failure("\n** Unable to open input file %s.  ", printable(shown).c_str());
  say_note("%s: %s", printable(shown).c_str(), why.c_str());
  if (json && json_output())
    say_json(JsonLine()
                 .add("type", "skipped")
                 .add_path("path", shown)
                 .add("reason", "cannot be opened: " + why)
                 .done());
}

bool process_resource_fork(ForkReader& reader, const InputPaths& paths) {
  progress_file(paths.shown);
  if (int err = paths.folder >= 0 ? open_fork_at(reader, paths.folder, paths.leaf)
                                  : open_fork(reader, paths.opened)) {
    // A file of a walk swapped for a link since its folder was listed is passed over, as the
    // links the listing showed are.
    if (paths.folder >= 0 && err == ELOOP) return false;
    report_unopened(paths.shown, strerror(err), true);
    return false;
  }
  Found found = Found::kOtherKind;
  std::string why;
  clear_input_error();
  for (const InputKind& kind : kInputKinds) {
    std::string kind_why;
    found = kind.read(reader, paths, &kind_why);
    if (!kind_why.empty() &&
        (why.empty() || found == Found::kNothingRead || found == Found::kFailed))
      why = kind_why;
    if (found != Found::kOtherKind || input_error() != 0) break;
  }
  // A read that failed hid what the file holds, or part of it: that is a failure, never
  // "not a fork".
  if (const int err = input_error()) {
    say_failure("\n** Error reading input file %s", printable(paths.shown).c_str());
    say_note("%s: %s", printable(paths.shown).c_str(), strerror(err));
    if (json_output())
      say_json(JsonLine()
                   .add("type", "skipped")
                   .add_path("path", paths.shown)
                   .add("reason", std::string("cannot be read: ") + strerror(err))
                   .done());
    close_fork(reader);
    return false;
  }
  // A file named on its own that gave nothing: say what it is and why. A JSON listing says
  // so of every file passed over.
  if (found != Found::kRead && (paths.named || json_output())) {
    if (found == Found::kOtherKind && why.empty()) why = what_it_is(reader, paths);
    if (paths.named && !why.empty() && found != Found::kFailed)
      say_note("%s: %s", printable(paths.shown).c_str(), why.c_str());
    if (json_output())
      say_json(JsonLine()
                   .add("type", "skipped")
                   .add_path("path", paths.shown)
                   .add("reason", why)
                   .done());
  }
  close_fork(reader);
  return found == Found::kOtherKind || found == Found::kNothingRead;
}
