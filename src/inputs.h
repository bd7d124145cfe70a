// What an input file holds. The inputs layer opens each file the driver hands it, asks each
// kind of input in a fixed order whether the file is one, and hands every resource fork the
// first kind that recognises it finds to the fork walker, with the path to show and the path
// its short output names come from. Kinds, in order:
//   .dmg image     a UDIF image (udif.h), told by its trailer: its disk read as a disk image
//   bare fork      the file is a resource fork (its header describes it)
//   Beatnik file   an IREZ file of resources (beatnik.h), walked as a fork is
//   container      AppleSingle, AppleDouble or MacBinary (containers.h)
//   BinHex         BinHex 4.0 text (binhex.h), decoded into a scratch file
//   disk image     HFS and HFS Plus volumes, bare, in DiskCopy 4.2, an HFS wrapper, an Apple
//                  partition map, a GPT or an MBR (disk.h)
// A file that no kind recognises is passed over without a word. A new kind is a reader of
// its own and one row in the table of kinds in inputs.cpp.
#ifndef BRISONEL_INPUTS_H
#define BRISONEL_INPUTS_H

#include <string>

#include "fork_reader.h"

// The three forms of one input's path.
struct InputPaths {
  std::string shown;      // as the user typed it: printed in the "File:" line and messages
  std::string opened;     // the same path with '\' read as '/': what is opened
  std::string naming;     // whose file-name part the short output names are made from
  bool named = false;     // named on the command line itself, not found by wildcards or a walk
  int folder = -1;        // for a file found in a walk: the open folder it is in, and its name
  std::string leaf = {};  // there (it is opened from the folder, not by its path)
};

// Opens the input `paths.opened` with the run's reader, finds what it holds and walks each
// fork in it (listing and converting). A file that can't be opened gets "** Unable to open
// input file", a damaged disk image "** Damaged disk image" (both with kExitFailure); a file
// that holds no fork is passed over silently on standard output, and, when it was `named`,
// a line on standard error says what it is and why it gave nothing. Closes the input before
// it returns. Returns true for a file passed over that way: one that holds no fork and
// whose reading didn't fail.
bool process_resource_fork(ForkReader& reader, const InputPaths& paths);

// Reports an input (a file or a folder) shown as `shown` that can't be opened: "** Unable to
// open input file", `why` on standard error, and with `json` and --json a "skipped" object
// ("cannot be opened: " and `why`).
void report_unopened(const std::string& shown, const std::string& why, bool json);

#endif  // BRISONEL_INPUTS_H
