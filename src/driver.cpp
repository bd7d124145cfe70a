#include "driver.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <vector>

#include "common.h"
#include "console.h"
#include "inputs.h"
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
  say("   -- makes every argument after it a <filespec>, one starting with - or / too\n");
  say("   --version prints the banner; --help this text\n");
  say("   Switches are read in order, case-insensitively, by their first letter, and govern\n"
      "   the filespecs after them; a trailing - turns one off (-V-).\n");
  say("   A folder as <filespec> stands for every file in it and below it.\n");
  say("   See the manual page, brisonel(1), for the rest.\n");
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

}  // namespace

bool is_switch(const char* arg) { return arg[0] == '-' || (arg[0] == '/' && strlen(arg) <= 3); }

void apply_switch(const char* arg) {
  const char letter = static_cast<char>(toupper(static_cast<unsigned char>(arg[1])));
  const int16_t on = (arg[1] != '\0' && arg[2] == '-') ? 0 : 1;
  switch (letter) {
    case 'V':
      verbose = on;
      break;
    case 'S':
      short_names = on;
      break;
    case 'N':
      no_output = on;
      break;
    case 'O':
      avoid_collisions = static_cast<int16_t>(!on);
      break;
    case 'C':
      decode_compressed = on;
      break;
    case 'E':
      exact_rates = on;
      break;
    case 'I':
      with_ids = on;
      break;
    case 'U':
      utf8_names = on;
      break;
    default:
      say_failure("** Unrecognized switch: \"%s\".", arg);
      say_note("unrecognized switch \"%s\"; try 'brisonel --help'", arg);
      break;
  }
}

namespace {

// One folder of a walk: how it is shown and opened, and the last name handled in it (empty
// before the first), which is all it takes to go on there after a folder inside it.
struct OpenFolder {
  std::string shown;
  std::string opened;
  std::string last;
};

std::string joined(const std::string& folder, const std::string& name) {
  const bool ends = !folder.empty() && (folder.back() == '/' || folder.back() == '\\');
  return ends ? folder + name : folder + "/" + name;
}

bool by_name(const DirEntry& a, const DirEntry& b) { return a.name < b.name; }

}  // namespace

void process_folder(ForkReader& reader, const std::string& shown, const std::string& opened) {
  // Depth first, in byte order of names, folders entered where they sort. Only the folder at
  // hand is listed: going on in a folder after one inside it lists it again and skips the
  // names handled, so memory holds one folder's names and the path of open folders.
  std::vector<OpenFolder> open = {{shown, opened, ""}};
  std::vector<DirEntry> entries;
  InputPaths paths;
  while (!open.empty()) {
    entries.clear();
    if (g_files->list_entries(open.back().opened, &entries) != 0) {
      if (open.back().last.empty())
        say_failure("\n** Unable to open input file %s.  ", printable(open.back().shown).c_str());
      open.pop_back();
      continue;
    }
    std::sort(entries.begin(), entries.end(), by_name);
    const std::string last = open.back().last;
    auto next = last.empty() ? entries.begin()
                             : std::upper_bound(entries.begin(), entries.end(),
                                                DirEntry{last, EntryKind::kOther}, by_name);
    bool entered = false;
    for (; next != entries.end() && !entered; ++next) {
      OpenFolder& here = open.back();
      here.last = next->name;
      if (next->kind == EntryKind::kFile) {
        paths.shown = joined(here.shown, next->name);
        paths.opened = joined(here.opened, next->name);
        paths.naming = paths.shown;
        process_resource_fork(reader, paths);
      } else if (next->kind == EntryKind::kDirectory) {
        OpenFolder inner = {joined(here.shown, next->name), joined(here.opened, next->name), ""};
        open.push_back(inner);
        entered = true;
      }
    }
    if (!entered) open.pop_back();
  }
}

void process_filespec(ForkReader& reader, const std::string& filespec) {
  // Opened with '\' read as '/', as a DOS user means it.
  std::string opened = filespec;
  for (char& c : opened)
    if (c == '\\') c = '/';
  // A folder named without wildcards stands for every file in it and below it.
  if (filespec.find_first_of("*?") == std::string::npos && !filespec.empty() &&
      g_files->is_directory(opened)) {
    process_folder(reader, filespec, opened);
    return;
  }
  FindData found;
  if (find_first(filespec, found) != 0) {
    say_failure("\n** Couldn't find any files matching %s", printable(filespec).c_str());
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
  say("Macintosh SND resource -> Windows .WAV converter\n");
  say("Version 1.0 for POSIX\n");
  if (argc < 2) {
    print_usage();
    finish_output();
    return kExitUsage;
  }
  // Every output folder named must be there before anything is written: a run that would
  // put files elsewhere than asked writes none.
  for (int i = 1; i < argc && std::string(argv[i]) != "--"; ++i) {
    std::string folder;
    if (!output_dir_argument(argc, argv, &i, &folder)) continue;
    if (!g_files->is_directory(folder)) {
      say_failure("\n** No output folder %s", printable(folder).c_str());
      say_note("%s: not a folder that can be written into", printable(folder).c_str());
      return finish_output();
    }
  }
  ForkReader reader;
  bool only_filespecs = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    std::string folder;
    if (only_filespecs) {
      process_filespec(reader, arg);
    } else if (arg == "--") {
      only_filespecs = true;
    } else if (is_help(arg)) {
      print_help();
      finish_output();
      return kExitOk;
    } else if (arg == "--version") {
      finish_output();
      return kExitOk;
    } else if (output_dir_argument(argc, argv, &i, &folder)) {
      output_folder = folder;
    } else if (is_switch(argv[i])) {
      apply_switch(argv[i]);
    } else {
      process_filespec(reader, arg);
    }
  }
  if (const uint64_t n = encoded_sounds_passed_over())
    say_note(n == 1 ? "%llu sound was passed over for its encoding; -C converts it"
                    : "%llu sounds were passed over for their encoding; -C converts them",
             static_cast<unsigned long long>(n));
  return finish_output();
}
