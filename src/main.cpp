// Brisonel's driver: prints the banner, applies the switches in command-line order, expands
// each filespec into matching files and hands every match to the fork walker.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "common.h"
#include "platform.h"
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

// A leading '-' marks a switch. So does a leading '/', as on DOS, but only in a short
// argument: a longer one is an absolute POSIX path.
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
    default:
      say_failure("** Unrecognized switch: \"%s\".", arg);
      break;
  }
}

void process_filespec(const std::string& filespec) {
  FindData found;
  if (find_first(filespec, found) != 0) {
    say_failure("\n** Couldn't find any files matching %s", filespec.c_str());
    return;
  }
  // The prefix is printed as typed; it is opened with '\' read as '/', as a DOS user means it.
  const std::string prefix = filespec.substr(0, file_name_part(filespec));
  std::string open_prefix = prefix;
  for (char& c : open_prefix)
    if (c == '\\') c = '/';
  do {
    process_resource_fork(prefix + found.name, open_prefix + found.name);
  } while (find_next(found) == 0);
}

}  // namespace

int main(int argc, char** argv) {
#ifdef BRISONEL_NO_LFN
  // A build for tests of the short-name fallbacks: the long-name service is left out.
  static FileServices without_long_names = kPosixFiles;
  without_long_names.long_exists = nullptr;
  without_long_names.long_remove = nullptr;
  without_long_names.long_rename = nullptr;
  g_files = &without_long_names;
#endif

  say("Macintosh SND resource -> Windows .WAV converter\n");
  say("Version 1.0 for POSIX\n");
  if (argc < 2) {
    print_usage();
    finish_output();
    return kExitUsage;
  }
  for (int i = 1; i < argc; ++i) {
    if (is_switch(argv[i]))
      apply_switch(argv[i]);
    else
      process_filespec(argv[i]);
  }
  return finish_output();
}
