// The DOS name policy, over the file services: wildcard searches, the short- and long-name
// operations with their fallbacks, and the names of the output files (sanitising, numbering
// away from existing files, placing the finished file).
//
// Long-name operations end one of three ways: the service is absent (the short-name
// operation on the short name stands in), the request failed (the OS error code is kept in
// g_os_error), or it succeeded.
#ifndef BRISONEL_NAMES_H
#define BRISONEL_NAMES_H

#include <string>
#include <vector>

#include "platform.h"

// The temporary file's name, in the current directory, and where a sound stays when it
// could not be given its final name.
extern const char kTempName[];

// The path of the output file `name` in the output folder (`name` itself for the current
// folder). The wrappers below take output names and look for them there.
std::string output_path(const std::string& name);

// Says on standard error why the output `name` wasn't written (`reason`), naming it by its
// path in the output folder: once for each output folder and reason, since a folder that
// can't be written fails every sound alike.
void note_output_failure(const std::string& name, const std::string& reason);
// The output folder as a directory to create files in: "." for the current one.
std::string output_dir();

// The operating system's code of the last failed request made through the wrappers below.
extern int g_os_error;

// One wildcard search: the matches found when it started, in ascending byte order.
struct FindData {
  std::vector<std::string> matches;
  size_t next = 0;
  std::string name;  // the current match's name, as stored in the directory
};

// True when `name` matches the wildcard `pattern`: '*' any run of bytes, '?' one byte, other
// bytes themselves ignoring ASCII case; "*.*" matches every name. A name starting with '.'
// matches only a pattern starting with '.'.
bool wildcard_match(const std::string& pattern, const std::string& name);

// Starts a search for the regular files matching `pattern`, whose directory part (up to the
// last '/' or '\', '\' read as '/') names the directory; empty means the current one. Sets
// data.name to the first match and returns 0, or returns ENOENT when nothing matches.
int find_first(const std::string& pattern, FindData& data);
// Says that the run has written, renamed or removed a file in the output folder: a folder
// listing kept by find_first is then no longer the one a fresh listing would give.
void output_folder_changes();
// The kind of the entry `path` (its directory part up to the last '/') as the listing
// find_first keeps gives it, where that listing is of its folder and still holds: a regular
// file or a folder, links not followed; kOther where it doesn't say. Reads nothing.
EntryKind listed_kind(const std::string& path);
// Moves data.name to the next match and returns 0, or returns ENOENT after the last one.
int find_next(FindData& data);

// Short-name operations on output names (the renames' `old_name`: a path as it is): 0, or -1
// with g_os_error set.
int short_name_exists(const std::string& name);
int short_name_rename(const std::string& old_name, const std::string& new_name);
// Renames `old_name` to `new_name` replacing a file of that name in one step: 0, or -1 with
// g_os_error set.
int short_name_replace(const std::string& old_name, const std::string& new_name);
// Names the unnamed file `fd` `name`, as short_name_rename would: 0, or -1 with g_os_error.
int short_name_link(int fd, const std::string& name);

// True when the long-name service is present.
bool long_name_service();
// Renames through the long-name service; where it is absent, renames to `new_short_name`
// through the short-name service and returns that result (0 or -1). Otherwise 0, or the
// (nonzero) OS error code of the failed request.
int long_name_rename(const std::string& old_name, const std::string& new_long_name,
                     const std::string& new_short_name);
// As long_name_rename, replacing a file of the new name in one step.
int long_name_replace(const std::string& old_name, const std::string& new_long_name,
                      const std::string& new_short_name);
// Names the unnamed file `fd` as long_name_rename would rename a file; the same results.
int long_name_link(int fd, const std::string& new_long_name, const std::string& new_short_name);
// True when the long-name service is present and reports that `long_name` exists.
bool long_name_exists(const std::string& long_name);

// The two candidate names of one sound, as chosen for the current directory.
struct OutputNames {
  std::string long_name;                  // from the resource's name
  std::string short_name;                 // from the input file's name
  std::string long_base, short_base;      // what they are made of, numbered or not
  std::string long_suffix;                // with `with_ids`: "_" and the ID, after the cut
  int long_number = 0, short_number = 0;  // the numbers they carry (0: none)
  bool settled = false;                   // numbered away from taken names (searches run)
  bool short_searched = false;            // the short name's search has run
  // Where a search keeps the number each name's next search starts from (set by the search)
  int* long_memory = nullptr;
  int* short_memory = nullptr;
};

// Replaces, in place, every byte that may not stand in a long file name by '_': the
// characters listed in names.cpp, control bytes, and bytes from 0x80 up (but with
// `utf8_names`, when the text is UTF-8).
void sanitize_long_name(std::string& text);

// Fills `names` for the resource `name` (an empty one: "snd_" and its `id`; with `with_ids`,
// a name gets "_" and the ID too), the short name made from the file-name part of
// `naming_path` (with `with_ids` too: "_" and the ID), each numbered away from taken names:
// existing files, or while overwriting the names this run has placed a file under. Returns false,
// after printing "No free name", when every candidate is taken for the name the file would be
// placed under. With `lazily`, where the long name is placed without replacing, the searches wait
// (see settle_output_names): placing tries the plain name first, and fails by itself if it is
// taken.
// A sound of another resource type than 'snd ' gives `type_tag` (its type, "HSND"): an
// unnamed one is named by it in place of "snd", and with `with_ids` the tag stands before the
// ID ("Boing_HSND_128"), so that every file leads back to one resource.
bool choose_output_names(const char* name, int16_t id, const std::string& naming_path,
                         OutputNames* names, bool lazily = false, const char* type_tag = "");
// Runs the searches choose_output_names left waiting, if any; the same results.
bool settle_output_names(OutputNames* names);

// The one of the two names the sound is placed under: the short name with `short_names` or
// without a long-name service, else the long name.
const std::string& placed_name(const OutputNames& names);

// Takes the name `names` would be placed under for this run's listing, as placing would,
// without a file: for a listing with `no_output` of what would be written.
void reserve_listed_name(const OutputNames& names);
// Asks the processor to fetch what the listing's check of the name `names` would be placed
// under reads, for a check to come (settle_output_names), so that work done meanwhile hides
// the wait: among hundreds of thousands of names listed, that check reads memory no cache
// holds.
void prefetch_listed_name(const OutputNames& names);

// The naming of a listing of what would be written (`no_output`) under long names, for a
// sound named by its resource's name as it is (no IDs, nothing cut, no UTF-8, the output
// folder's names read): the name choose_output_names and settle_output_names give, and
// reserve_listed_name takes, made in place, in two steps so that the lookup it ends with has
// its memory fetched meanwhile.
struct QuickName {
  bool ready = false;       // begun, for the sound at hand
  char text[kLongestName];  // the candidate: the base, then ".N" (N > 0), then ".WAV"
  size_t base = 0, size = 0;
  int number = 0;         // the candidate's (0: the plain name)
  int* memory = nullptr;  // where the plain name's numbering goes on from, if anywhere
  uint32_t hash = 0;      // name_hash() of the candidate as the listing keeps it
};
// Begins naming the sound of resource `name` (as choose_output_names takes it) the quick
// way: false (`ready` too) where it isn't for the quick way, which changes nothing.
bool begin_quick_name(const char* name, QuickName* q);
// Numbers the name begun away from taken names as settle_output_names does: false, after
// saying so as it does, when every candidate is taken.
bool find_quick_name(QuickName* q);
// Takes the name found for this run's listing, as reserve_listed_name does; `*path` is its
// output path.
void reserve_quick_name(const QuickName& q, std::string* path);

// Forgets the names placed so far (for tests that run the tool's parts in one process).
void forget_placed_names();

enum class Placement { kPlaced, kKept, kNoName };

// Gives the finished temporary file its final name, replacing a file there only while
// overwriting: the unnamed file `fd` (still open) when `*temp_name` is empty, else the file
// `*temp_name`. If that fails, prints the message and moves the file to kTempName, replacing
// whatever file holds that name (kKept). Clears `*temp_name` once the file has left it. With
// searches left waiting, a taken plain name runs them, and if they run out ("No free name"
// printed) the file is not placed at all (kNoName).
Placement place_output_file(OutputNames& names, int fd, std::string* temp_name);

// Moves the temporary file (as place_output_file takes it) to kTempName, replacing a file
// of that name in one step; clears `*temp_name` once the file has left it.
void keep_as_leftover(int fd, std::string* temp_name);

#endif  // BRISONEL_NAMES_H
