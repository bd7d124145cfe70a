#include "driver.h"

#include <cctype>
#include <cstring>

#include "common.h"
#include "console.h"
#include "names.h"
#include "resfork.h"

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
    default:
      say_failure("** Unrecognized switch: \"%s\".", arg);
      break;
  }
}

void process_filespec(ForkReader& reader, const std::string& filespec) {
  FindData found;
  if (find_first(filespec, found) != 0) {
    say_failure("\n** Couldn't find any files matching %s", filespec.c_str());
    return;
  }
  // The prefix is shown as typed; it is opened with '\' read as '/', as a DOS user means it.
  const std::string prefix = filespec.substr(0, file_name_part(filespec));
  std::string open_prefix = prefix;
  for (char& c : open_prefix)
    if (c == '\\') c = '/';
  InputPaths paths;
  do {
    paths.shown = prefix + found.name;
    paths.opened = open_prefix + found.name;
    paths.naming = paths.shown;
    process_resource_fork(reader, paths);
  } while (find_next(found) == 0);
}

int run_brisonel(int argc, char** argv) {
  say("Macintosh SND resource -> Windows .WAV converter\n");
  say("Version 1.0 for POSIX\n");
  if (argc < 2) {
    print_usage();
    finish_output();
    return kExitUsage;
  }
  ForkReader reader;
  for (int i = 1; i < argc; ++i) {
    if (is_switch(argv[i]))
      apply_switch(argv[i]);
    else
      process_filespec(reader, argv[i]);
  }
  return finish_output();
}
