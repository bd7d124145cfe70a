#include "driver.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <vector>

#include "common.h"
#include "console.h"
#include "inputs.h"
#include "json.h"
#include "names.h"
#include "platform.h"
#include "resfork.h"
#include "wav.h"

namespace {

void print_usage() {
  say("\nUsage:  Brisonel [-S] [-L] [-V] <filespec> <filespec> ...\n");
  say("   -V turns on verbose mode (-V- turns it back off on subsequent files)\n");
  say("   -S uses short filenames instead of embedded resource names\n");
  say("   -N No Output, show information only, do not generate .WAV files\n");
  say("   -O Overwrite existing files;\n   (default is to rename output files to avoid name "
      "collisions).\n");
  say("   <filespec> should be a Macintosh SND file resource fork.\n\n");
}

// After the usage block, for --help: the switches it leaves out, and where to read more.
void print_help() {
  print_usage();
  say("   -C also decodes compressed and extended sounds (MACE, IMA 4:1, u-law, A-law, 16-bit)\n");
  say("   -E writes each sound at its own rate instead of the nearest 44100/n\n");
  say("   -I puts each resource's ID in its file's name and in the verbose listing\n");
  say("   -U reads resource names as Mac OS Roman and writes them as UTF-8\n");
  say("   --output-dir=DIR (or --output-dir DIR) writes the .WAV files into DIR\n");
  say("   --json prints JSON Lines in place of the listing, for the whole run\n");
  say("   --loops writes each sound's loop and base note into its WAV, for the filespecs after "
      "it\n");
  say("   -- makes every argument after it a <filespec>, one starting with - or / too\n");
  say("   --version prints the banner; --help this text\n");
  say("   Switches are read in order, case-insensitively, by their first letter, and govern\n"
      "   the filespecs after them; a trailing - turns one off (-V-).\n");
  say("   A folder as <filespec> stands for every file in it and below it.\n");
  say("   See the manual page, brisonel(1), for the rest.\n");
}

// With --json: the "error" object of a command-line problem, the argument `value` under
// `key` (a path, with its bytes where it isn't UTF-8, when `path`).
void say_json_error(const char* key, const std::string& value, bool path, const char* reason) {
  if (!json_output()) return;
  JsonLine j;
  j.add("type", "error");
  if (path)
    j.add_path(key, value);
  else
    j.add(key, value);
  say_json(j.add("reason", reason).done());
}

bool is_help(const std::string& arg) {
  return arg == "--help" || arg == "-h" || arg == "-H" || arg == "-?" || arg == "/?";
}

// For "--output-dir=DIR", or "--output-dir" and DIR as the next argument (moving `*i` past
// it): sets `folder` and returns true. A "--output-dir" with nothing after it names "".
bool output_dir_argument(int argc, char** argv, int* i, std::string* folder) {
  static const char kOption[] = "--output-dir";
  const std::string arg = argv[*i];
  if (arg.compare(0, sizeof kOption - 1, kOption) != 0) return false;
  if (arg.size() == sizeof kOption - 1) {
    *folder = *i + 1 < argc ? argv[++*i] : "";
    return true;
  }
  if (arg[sizeof kOption - 1] != '=') return false;
  *folder = arg.substr(sizeof kOption);
  return true;
}

// Every output folder must be there before anything is written: a run that would put files
// elsewhere than asked writes none. The arguments are read as the run reads them: a folder is
// looked for when a filespec would be read under it, or when the arguments end; a --help or
// --version ends the run before any later argument is read, and needs no folder. A
// --output-dir without a folder is refused. False after reporting the first failure.
bool output_folders_usable(int argc, char** argv) {
  std::string pending;  // the folder in effect, not yet looked for
  bool unchecked = false;
  auto usable = [&]() {
    if (!unchecked || g_files->is_directory(pending)) {
      unchecked = false;
      return true;
    }
    say_failure("\n** No output folder %s", printable(pending).c_str());
    say_note("%s: not a folder that can be written into", printable(pending).c_str());
    say_json_error("output_dir", pending, true, "no such folder");
    return false;
  };
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (is_help(arg) || arg == "--version") return true;
    if (arg == "--") return usable();  // the rest are filespecs, or there is none
    if (arg == "--json") continue;
    std::string folder;
    if (output_dir_argument(argc, argv, &i, &folder)) {
      if (folder.empty()) {
        say_failure("\n** No output folder given after --output-dir");
        say_note("--output-dir needs a folder: --output-dir=DIR or --output-dir DIR");
        say_json_error("output_dir", folder, false, "no folder given");
        return false;
      }
      pending = folder;
      unchecked = true;
    } else if (!is_switch(argv[i]) && !usable()) {
      return false;
    }
  }
  return usable();
}

}  // namespace

namespace {

// What each switch letter does, for the note on a switch read by its first letter.
const char* switch_meaning(char letter) {
  switch (letter) {
    case 'V':
      return "verbose";
    case 'S':
      return "short names";
    case 'N':
      return "no output";
    case 'O':
      return "replace existing files";
    case 'C':
      return "decode compressed sounds";
    case 'E':
      return "exact rates";
    case 'I':
      return "IDs in names";
    case 'U':
      return "UTF-8 names";
    default:
      return nullptr;
  }
}

// A switch argument longer than its letter (and a trailing '-') is read by its first letter
// alone, as stored scripts expect: the user is told how it was read (and, for one that looks
// like another tool's output option, what names an output folder).
void note_how_switch_is_read(const char* arg) {
  const size_t len = strlen(arg);
  if (len <= 2 || (len == 3 && arg[2] == '-') || arg[1] == '-') return;
  const char letter = static_cast<char>(toupper(static_cast<unsigned char>(arg[1])));
  const char* meaning = switch_meaning(letter);
  if (!meaning) return;
  const bool off = arg[2] == '-';
  say_note("%s is read as -%c%s (%s%s)%s", printable(arg).c_str(), letter, off ? "-" : "",
           off ? "no " : "", meaning,
           letter == 'O' ? "; --output-dir=DIR names an output folder" : "");
}

}  // namespace

bool is_switch(const char* arg) { return arg[0] == '-' || (arg[0] == '/' && strlen(arg) <= 3); }

void apply_switch(const char* arg) {
  const char letter = static_cast<char>(toupper(static_cast<unsigned char>(arg[1])));
  const int16_t on = (arg[1] != '\0' && arg[2] == '-') ? 0 : 1;
  switch (letter) {
    case 'V':
      g_options.verbose = on;
      break;
    case 'S':
      g_options.short_names = on;
      break;
    case 'N':
      g_options.no_output = on;
      break;
    case 'O':
      g_options.avoid_collisions = static_cast<int16_t>(!on);
      break;
    case 'C':
      g_options.decode_compressed = on;
      break;
    case 'E':
      g_options.exact_rates = on;
      break;
    case 'I':
      g_options.with_ids = on;
      break;
    case 'U':
      g_options.utf8_names = on;
      break;
    default:
      say_failure("** Unrecognized switch: \"%s\".", printable(arg).c_str());
      say_note("unrecognized switch \"%s\"; try 'brisonel --help'", printable(arg).c_str());
      say_json_error("switch", arg, false, "unrecognized switch");
      break;
  }
}

namespace {

// One folder of a walk: how long its shown path is (the walk keeps one, for the folder it is
// in, so that memory grows with the depth and not with its square), its open handle, its
// entries in byte order of names, and the next of them to handle.
struct OpenFolder {
  size_t shown_len = 0;
  int fd = -1;
  std::vector<DirEntry> entries;
  size_t next = 0;
};

// Appends `name` to the path of a folder, with a '/' unless it ends in one already.
void append_name(std::string* folder, const std::string& name) {
  if (!folder->empty() && folder->back() != '/' && folder->back() != '\\') *folder += '/';
  *folder += name;
}

bool by_name(const DirEntry& a, const DirEntry& b) { return a.name < b.name; }

// Opens the folder `name` in `parent` (kWorkingFolder for the one named on the command
// line, which may be reached through a link) and lists it; false after reporting a folder
// that can't be read. A folder swapped for a link or a file since its parent was listed is
// passed over, as links and files are where folders are looked for.
bool enter_folder(int parent, const std::string& name, const std::string& shown,
                  OpenFolder* folder) {
  const bool top = parent == kWorkingFolder;
  int err = g_files->open_folder(parent, name, top, &folder->fd);
  if (err == 0) {
    err = g_files->list_folder(folder->fd, &folder->entries);
    if (err != 0) {
      g_files->close_file(folder->fd);
      folder->fd = -1;
    }
  }
  if (err != 0) {
    if (top || (err != ELOOP && err != ENOTDIR)) {
      report_unopened(shown, strerror(err), true);
    }
    return false;
  }
  std::sort(folder->entries.begin(), folder->entries.end(), by_name);
  return true;
}

}  // namespace

uint64_t process_folder(ForkReader& reader, const std::string& shown, const std::string& opened) {
  // Depth first, in byte order of names, folders entered where they sort. Each folder is
  // listed once and opened from its parent's handle, never by its path: a folder swapped
  // for a link while the walk runs is not followed out of the tree, and the depth is bounded
  // by the handles a process may hold, not by the length of a path. Memory holds the names
  // of the open folders, once: a file's path is lent to it, and its short names come from
  // its own name.
  allow_many_open_files();
  std::vector<OpenFolder> open(1);
  std::string shown_path = shown;
  uint64_t passed_over = 0;
  if (!enter_folder(kWorkingFolder, opened, shown_path, &open.back())) return 0;
  open.back().shown_len = shown_path.size();
  InputPaths paths;
  while (!open.empty()) {
    OpenFolder& here = open.back();
    if (here.next == here.entries.size()) {
      g_files->close_file(here.fd);
      open.pop_back();
      continue;
    }
    const DirEntry& entry = here.entries[here.next++];
    if (entry.kind != EntryKind::kFile && entry.kind != EntryKind::kDirectory) continue;
    shown_path.resize(here.shown_len);
    append_name(&shown_path, entry.name);
    if (entry.kind == EntryKind::kFile) {
      paths.shown.swap(shown_path);
      paths.naming = entry.name;
      paths.folder = here.fd;
      paths.leaf = entry.name;
      if (process_resource_fork(reader, paths)) ++passed_over;
      paths.shown.swap(shown_path);
    } else {
      OpenFolder inner;
      inner.shown_len = shown_path.size();
      const int parent = here.fd;
      if (enter_folder(parent, entry.name, shown_path, &inner)) open.push_back(std::move(inner));
    }
  }
  return passed_over;
}

namespace {

// The folders walked whose files were passed over, and how many, for the end of the run.
std::vector<std::pair<std::string, uint64_t>> g_folders_passed_over;

}  // namespace

void say_folders_passed_over() {
  for (const auto& folder : g_folders_passed_over) {
    std::string shown = folder.first;
    if (shown.empty() || shown.back() != '/') shown += '/';
    say_note(folder.second == 1 ? "%llu file under %s is not a resource fork or container "
                                  "(--json lists each with its reason)"
                                : "%llu files under %s are not resource forks or containers "
                                  "(--json lists each with its reason)",
             static_cast<unsigned long long>(folder.second), printable(shown).c_str());
  }
  g_folders_passed_over.clear();
}

void process_filespec(ForkReader& reader, const std::string& filespec) {
  // Opened with '\' read as '/', as a DOS user means it.
  std::string opened = filespec;
  for (char& c : opened)
    if (c == '\\') c = '/';
  // A folder named without wildcards stands for every file in it and below it. A name the
  // folder's listing already knows for a regular file needs no check (a shell's DIR/*).
  const EntryKind listed = listed_kind(opened);
  if (filespec.find_first_of("*?") == std::string::npos && !filespec.empty() &&
      listed != EntryKind::kFile &&
      (listed == EntryKind::kDirectory || g_files->is_directory(opened))) {
    if (const uint64_t passed_over = process_folder(reader, filespec, opened))
      g_folders_passed_over.emplace_back(filespec, passed_over);
    return;
  }
  FindData found;
  if (const int err = find_first(filespec, found)) {
    say_failure("\n** Couldn't find any files matching %s", printable(filespec).c_str());
    say_note("%s: %s", printable(filespec).c_str(),
             err == ENOENT ? "no file matches it" : strerror(err));
    say_json_error("filespec", filespec, true, "no files match");
    return;
  }
  // The prefix is shown as typed; it is opened with '\' read as '/', as a DOS user means it.
  const size_t cut = file_name_part(filespec);
  const std::string prefix = filespec.substr(0, cut);
  const std::string open_prefix = opened.substr(0, cut);
  InputPaths paths;
  // A file named as it is, without wildcards, is the user's own pick: if it gives nothing,
  // they are told why.
  paths.named = filespec.find_first_of("*?") == std::string::npos;
  do {
    paths.shown = prefix + found.name;
    paths.opened = open_prefix + found.name;
    paths.naming = paths.shown;
    process_resource_fork(reader, paths);
  } while (find_next(found) == 0);
}

namespace {

// On an interrupt: no partial file is left, and what was printed reaches the console.
void on_interrupt() {
  remove_temp_in_progress();
  flush_console_on_interrupt();
}

}  // namespace

int run_brisonel(int argc, char** argv) {
  catch_interrupts(on_interrupt);
  // --json stands for the whole run: the listing it replaces starts with the banner.
  for (int i = 1; i < argc && std::string(argv[i]) != "--"; ++i)
    if (std::string(argv[i]) == "--json") set_json_output(true);
  say("Macintosh SND resource -> Windows .WAV converter\n");
  say("Version 1.0 for POSIX\n");
  if (argc < 2) {
    print_usage();
    finish_output();
    return kExitUsage;
  }
  if (!output_folders_usable(argc, argv)) return finish_output();
  ForkReader reader;
  progress_start();
  bool only_filespecs = false;
  bool read_a_filespec = false;
  std::string switches_after_last;  // the switches since the last filespec, as typed
  auto switch_met = [&switches_after_last](const std::string& arg) {
    if (!switches_after_last.empty()) switches_after_last += ", ";
    switches_after_last += printable(arg);
  };
  // The unar and ffmpeg habit "-o out" is -O (replace existing files) and a folder filespec:
  // where that folder gives no fork, the user meant an output folder, and is told so once.
  bool after_replace = false, right_after_replace = false, said_no_sounds = false;
  auto filespec = [&](const std::string& arg) {
    const bool folder_after_replace = right_after_replace && !said_no_sounds &&
                                      arg.find_first_of("*?") == std::string::npos &&
                                      !arg.empty() && g_files->is_directory(arg);
    const uint64_t walked = forks_walked();
    process_filespec(reader, arg);
    if (folder_after_replace && forks_walked() == walked) {
      std::string bare = arg;
      while (bare.size() > 1 && bare.back() == '/') bare.pop_back();
      say_note("%s/ holds no sounds; --output-dir=%s names an output folder",
               printable(bare).c_str(), printable(bare).c_str());
      said_no_sounds = true;
    }
    read_a_filespec = true;
    switches_after_last.clear();
  };
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    std::string folder;
    right_after_replace = after_replace;
    after_replace = false;
    if (only_filespecs) {
      filespec(arg);
    } else if (arg == "--") {
      only_filespecs = true;
    } else if (is_help(arg) || arg == "--version") {
      // Asked for, they are printed also where --json would hold the listing back.
      if (json_output()) {
        set_json_output(false);
        say("Macintosh SND resource -> Windows .WAV converter\n");
        say("Version 1.0 for POSIX\n");
      }
      if (arg != "--version") print_help();
      finish_output();
      return kExitOk;
    } else if (arg == "--json") {
      continue;
    } else if (arg == "--loops") {
      g_options.loops = 1;
      switch_met(arg);
    } else if (output_dir_argument(argc, argv, &i, &folder)) {
      g_options.output_folder = folder;
      switch_met(arg);
    } else if (is_switch(argv[i])) {
      apply_switch(argv[i]);
      note_how_switch_is_read(argv[i]);
      switch_met(arg);
      after_replace = (arg[1] == 'o' || arg[1] == 'O') && arg.back() != '-';
    } else {
      filespec(arg);
    }
  }
  // A switch governs the filespecs after it: one after the last governs nothing.
  if (read_a_filespec && !switches_after_last.empty())
    say_note(
        "%s after the last filespec change%s nothing; put switches before the files they "
        "govern",
        switches_after_last.c_str(),
        switches_after_last.find(", ") == std::string::npos ? "s" : "");
  say_folders_passed_over();
  if (const uint64_t n = encoded_sounds_passed_over())
    say_note(n == 1 ? "%llu sound was passed over for its encoding; -C converts it"
                    : "%llu sounds were passed over for their encoding; -C converts them",
             static_cast<unsigned long long>(n));
  return finish_output();
}
