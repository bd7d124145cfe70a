// The command-line driver: prints the banner, applies the switches in command-line order,
// expands each filespec into matching files and hands every match to the fork walker.
#ifndef BRISONEL_DRIVER_H
#define BRISONEL_DRIVER_H

#include <string>

#include "fork_reader.h"

// Runs the tool on the arguments argv[1] .. argv[argc - 1] and returns the exit status:
// kExitUsage after the usage block (no arguments), else what finish_output() gives.
int run_brisonel(int argc, char** argv);

// True when `arg` is a switch: it starts with '-', or with '/' and is at most three
// characters long (a longer one is an absolute path).
bool is_switch(const char* arg);
// Applies the switch `arg` to the option flags, or prints "** Unrecognized switch".
void apply_switch(const char* arg);
// Walks every regular file in the folder `shown` (opened as `opened`) and in every folder
// below it, symbolic links not followed; a folder that can't be read gets "** Unable to open
// input file". Returns how many of its files were passed over (no fork in them).
uint64_t process_folder(ForkReader& reader, const std::string& shown, const std::string& opened);
// Walks a folder named without wildcards as process_folder does; otherwise expands
// `filespec` by a wildcard search and walks every match with `reader`, or prints "** Couldn't
// find any files matching". A folder whose walk passed over files is kept for
// say_folders_passed_over().
void process_filespec(ForkReader& reader, const std::string& filespec);
// Says on standard error, a line for each folder walked so far that had files passed over,
// how many there were.
void say_folders_passed_over();

#endif  // BRISONEL_DRIVER_H
