#include "names.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <unordered_map>

#include "common.h"
#include "console.h"
#include "name_set.h"
#include "platform.h"

const char kTempName[] = "TEMPWAV.$$$";
int g_os_error = 0;

namespace {

unsigned char fold(unsigned char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - 'a' + 'A') : c;
}

}  // namespace

bool wildcard_match(const std::string& pattern, const std::string& name) {
  // Hidden files stay hidden unless the user asks for them by a leading dot.
  if (!name.empty() && name[0] == '.' && (pattern.empty() || pattern[0] != '.')) return false;
  if (pattern == "*.*") return true;
  // Greedy match with backtracking to the last '*': linear in practice, never recursive.
  size_t p = 0, n = 0, star = std::string::npos, star_n = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      star_n = n;
    } else if (p < pattern.size() &&
               (pattern[p] == '?' || fold(static_cast<unsigned char>(pattern[p])) ==
                                         fold(static_cast<unsigned char>(name[n])))) {
      ++p;
      ++n;
    } else if (star != std::string::npos) {
      p = star + 1;
      n = ++star_n;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

namespace {

// The last folder listed, kept for the filespecs that follow in it (a shell's expansion of
// DIR/* names each file of a folder): its names, and by their case-folded form. It serves
// as long as the run has written nothing since; then the folder is listed afresh.
struct Listing {
  std::string dir;
  uint64_t generation = 0;
  std::vector<std::string> names;
  std::vector<EntryKind> kinds;  // each name's kind, links not followed (kOther: unknown)
  std::unordered_map<std::string, std::vector<size_t>> by_folded;
};
Listing g_listing;
uint64_t g_generation = 1;  // 0: no listing yet

// The folder last searched for one name without a listing (see find_first), and what it
// kept: the entries whose names fold to the name looked for.
struct Scanned {
  std::string dir;
  uint64_t generation = 0;
};
Scanned g_scanned;
struct FolderScan {
  std::string folded;
  std::vector<DirEntry> found;
  std::vector<DirEntry> all;  // every entry, while there are no more than kListedAtOnce
  bool whole = true;
};

std::string folded(const std::string& name) {
  std::string f = name;
  for (char& c : f) c = static_cast<char>(fold(static_cast<unsigned char>(c)));
  return f;
}

}  // namespace

void output_folder_changes() { ++g_generation; }

EntryKind listed_kind(const std::string& path) {
  const size_t cut = path.find_last_of('/');
  const std::string dir = cut == std::string::npos ? "" : path.substr(0, cut + 1);
  if (g_listing.generation != g_generation || g_listing.dir != dir) return EntryKind::kOther;
  auto it = g_listing.by_folded.find(folded(path.substr(dir.size())));
  if (it == g_listing.by_folded.end()) return EntryKind::kOther;
  for (size_t k : it->second)
    if (g_listing.names[k].size() + dir.size() == path.size() &&
        path.compare(dir.size(), std::string::npos, g_listing.names[k]) == 0)
      return g_listing.kinds[k];
  return EntryKind::kOther;
}

namespace {

// A folder of at most this many entries is kept whole by the pass that looks for one name in
// it, as the listing the names after it are found in; a larger one keeps only the names
// that fold to the one looked for.
constexpr size_t kListedAtOnce = 16384;

// Makes `entries` (each with its kind, or kOther where not told) the listing of `dir`.
void keep_listing(const std::string& dir, std::vector<DirEntry>& entries) {
  g_listing = Listing();
  g_listing.names.reserve(entries.size());
  g_listing.kinds.reserve(entries.size());
  for (DirEntry& e : entries) {
    g_listing.names.push_back(std::move(e.name));
    g_listing.kinds.push_back(e.kind);
  }
  g_listing.dir = dir;
  g_listing.generation = g_generation;
  for (size_t k = 0; k < g_listing.names.size(); ++k)
    g_listing.by_folded[folded(g_listing.names[k])].push_back(k);
}

}  // namespace

int find_first(const std::string& pattern, FindData& data) {
  data = FindData();
  size_t cut = pattern.find_last_of("/\\");
  std::string dir = cut == std::string::npos ? "" : pattern.substr(0, cut + 1);
  std::string name_pattern = cut == std::string::npos ? pattern : pattern.substr(cut + 1);
  std::replace(dir.begin(), dir.end(), '\\', '/');
  if (name_pattern.empty()) return ENOENT;
  const bool plain = name_pattern.find_first_of("*?") == std::string::npos;
  const bool listed = g_listing.generation == g_generation && g_listing.dir == dir;
  const std::string folder = dir.empty() ? "." : dir;
  if (plain && !listed && (g_scanned.generation != g_generation || g_scanned.dir != dir)) {
    // One name in a folder not listed: a name of no letters can only match itself, and is
    // checked alone; another is looked for in one pass over the folder, which keeps it as
    // the listing where it is small, else only the names that fold to the one looked for. A
    // second name looked for in a large folder has it listed, for the names that follow (a
    // shell's DIR/* names each file). A folder that can't be opened is left to the
    // listing, which says why.
    int fd = -1;
    if (g_files->open_folder(kWorkingFolder, folder, true, &fd) == 0) {
      const bool letters = std::any_of(name_pattern.begin(), name_pattern.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      });
      FolderScan scan;
      scan.folded = folded(name_pattern);
      int err = 0;
      if (letters) {
        err = g_files->scan_folder(
            fd,
            [](void* context, const DirEntry& entry) {
              FolderScan& s = *static_cast<FolderScan*>(context);
              if (entry.name.size() == s.folded.size() && folded(entry.name) == s.folded)
                s.found.push_back(entry);
              if (!s.whole) return;
              if (s.all.size() < kListedAtOnce) {
                s.all.push_back(entry);
              } else {
                s.whole = false;
                std::vector<DirEntry>().swap(s.all);
              }
            },
            &scan);
        if (err == 0) g_scanned = {dir, g_generation};
        if (err == 0 && scan.whole) keep_listing(dir, scan.all);
      } else {
        scan.found.push_back({name_pattern, EntryKind::kOther});
      }
      g_files->close_file(fd);
      if (err == 0) {
        for (const DirEntry& e : scan.found)
          if (wildcard_match(name_pattern, e.name) &&
              (e.kind == EntryKind::kFile ||
               (e.kind == EntryKind::kOther && g_files->is_regular_file(dir + e.name))))
            data.matches.push_back(e.name);
        if (data.matches.empty()) return ENOENT;
        std::sort(data.matches.begin(), data.matches.end());
        return find_next(data);
      }
    }
  }
  if (!listed) {
    // Listed with each entry's kind where the folder can be opened, so that a regular file
    // needs no check of its own; by its names alone otherwise.
    std::vector<DirEntry> entries;
    int fd = -1;
    bool with_kinds = false;
    if (g_files->open_folder(kWorkingFolder, folder, true, &fd) == 0) {
      with_kinds = g_files->list_folder(fd, &entries) == 0;
      g_files->close_file(fd);
    }
    if (!with_kinds) {
      g_listing = Listing();
      std::vector<std::string> names;
      if (int err = g_files->list_dir(folder, &names)) return err;
      entries.clear();
      for (std::string& n : names) entries.push_back({std::move(n), EntryKind::kOther});
    }
    keep_listing(dir, entries);
  }
  // A regular file as listed is one; anything else listed as other than a folder (a
  // symbolic link, say) is checked, links followed.
  auto consider = [&](size_t k) {
    const std::string& name = g_listing.names[k];
    if (!wildcard_match(name_pattern, name)) return;
    const EntryKind kind = g_listing.kinds[k];
    if (kind == EntryKind::kFile ||
        (kind == EntryKind::kOther && g_files->is_regular_file(dir + name)))
      data.matches.push_back(name);
  };
  if (plain) {
    // A name without wildcards matches the names that fold to it, and only those.
    auto it = g_listing.by_folded.find(folded(name_pattern));
    if (it != g_listing.by_folded.end())
      for (size_t k : it->second) consider(k);
  } else {
    for (size_t k = 0; k < g_listing.names.size(); ++k) consider(k);
  }
  if (data.matches.empty()) return ENOENT;
  std::sort(data.matches.begin(), data.matches.end());
  return find_next(data);
}

int find_next(FindData& data) {
  if (data.next >= data.matches.size()) return ENOENT;
  data.name = data.matches[data.next++];
  return 0;
}

namespace {

int short_result(int err) {
  if (err == 0) return 0;
  g_os_error = err;
  return -1;
}

// The output folders and reasons note_output_failure has said.
std::set<std::string> g_failures_said;
// The last of them said for a name without a free number, which the sounds after it of that
// name meet again.
std::string g_last_no_free_name;

// The output folder's names, read once from one listing at the first numbered candidate
// (or, where nothing is written, the first name) looked for there, instead of a check for
// each candidate, and kept up to date with what this run places there and with the names it
// finds taken when placing (another run's, placed since). A plain name is still checked on
// its own, and one found taken that the listing doesn't hold has it read again when next
// needed: it is older than what is there.
struct FolderNames {
  std::string folder;  // the output folder they were read from, as the options name it
  bool read = false;   // the listing succeeded
  NameSet names;
};
FolderNames g_folder_names;
bool g_folder_names_loaded = false;

// The output folder's names, read where they aren't yet.
const FolderNames& folder_names() {
  if (!g_folder_names_loaded || g_folder_names.folder != g_options.output_folder) {
    g_folder_names = FolderNames();
    g_folder_names.folder = g_options.output_folder;
    std::vector<std::string> listed;
    g_folder_names.read = g_files->list_dir(output_dir(), &listed) == 0;
    for (const std::string& n : listed) g_folder_names.names.insert(n);
    g_folder_names_loaded = true;
  }
  return g_folder_names;
}

// 0 when the output file `name` exists, else the errno of the failed check, from the
// folder's names where the folder could be listed.
int listed_exists(const std::string& name, int (*exists)(const std::string&)) {
  const FolderNames& folder = folder_names();
  if (folder.read) return folder.names.contains(name) ? 0 : ENOENT;
  return exists(output_path(name));
}

// Notes that `name` of the output folder is taken: placed by this run, or found taken.
void now_taken(const std::string& name) {
  if (g_folder_names_loaded && g_folder_names.folder == g_options.output_folder &&
      g_folder_names.read)
    g_folder_names.names.insert(name);
}

// Notes that a check of its own found `name` taken: a listing that doesn't hold it is older
// than the folder, and is read again when next needed.
void found_taken(const std::string& name) {
  if (g_folder_names_loaded && g_folder_names.folder == g_options.output_folder &&
      g_folder_names.read && !g_folder_names.names.contains(name))
    g_folder_names_loaded = false;
}

}  // namespace

std::string output_path(const std::string& name) {
  return g_options.output_folder.empty() ? name : g_options.output_folder + "/" + name;
}

void note_output_failure(const std::string& name, const std::string& reason) {
  if (!g_failures_said.insert(g_options.output_folder + '\0' + reason).second) return;
  say_note("%s: %s", printable(output_path(name)).c_str(), reason.c_str());
}

std::string output_dir() { return g_options.output_folder.empty() ? "." : g_options.output_folder; }

int short_name_exists(const std::string& name) {
  return short_result(g_files->exists(output_path(name)));
}

int short_name_rename(const std::string& old_name, const std::string& new_name) {
  return short_result(g_files->rename_file(old_name, output_path(new_name)));
}

int short_name_replace(const std::string& old_name, const std::string& new_name) {
  return short_result(g_files->replace_file(old_name, output_path(new_name)));
}

int short_name_link(int fd, const std::string& name) {
  return short_result(g_files->link_unnamed(fd, output_path(name)));
}

bool long_name_service() { return g_files->long_exists && g_files->long_rename; }

int long_name_rename(const std::string& old_name, const std::string& new_long_name,
                     const std::string& new_short_name) {
  if (!long_name_service()) return short_name_rename(old_name, new_short_name);
  if (int err = g_files->long_rename(old_name, output_path(new_long_name))) return g_os_error = err;
  return 0;
}

int long_name_replace(const std::string& old_name, const std::string& new_long_name,
                      const std::string& new_short_name) {
  if (!long_name_service()) return short_name_replace(old_name, new_short_name);
  if (int err = g_files->replace_file(old_name, output_path(new_long_name)))
    return g_os_error = err;
  return 0;
}

int long_name_link(int fd, const std::string& new_long_name, const std::string& new_short_name) {
  if (!long_name_service()) return short_name_link(fd, new_short_name);
  if (int err = g_files->link_unnamed(fd, output_path(new_long_name))) return g_os_error = err;
  return 0;
}

bool long_name_exists(const std::string& long_name) {
  if (!long_name_service()) return false;
  const int err = g_files->long_exists(output_path(long_name));
  if (err == 0) return true;
  g_os_error = err;
  return false;
}

namespace {

// Numbering goes on as far as a run could ever need; the DOS limit of 99 came from its 8.3
// names and fixed buffers, which POSIX doesn't have.
constexpr int kMaxCandidate = 65535;
// A long name keeps 95 characters (99 with ".WAV"), a numbered one 92 before its number;
// either is cut further where its bytes would pass what the system takes for a name.
constexpr size_t kLongBaseMax = 95;
constexpr size_t kNumberedBaseMax = 92;

// Control bytes too: a DOS file system refuses them, and in a POSIX name they would reach
// every listing of the directory. Bytes from 0x80 up are characters only in UTF-8 names.
struct ForbiddenBytes {
  bool bytes[128];
};
constexpr ForbiddenBytes forbidden_bytes() {
  ForbiddenBytes t{};
  for (int c = 1; c < 0x20; ++c) t.bytes[c] = true;
  t.bytes[0x7F] = true;
  for (const char* p = "?*\\/'@\":;<>|="; *p; ++p) t.bytes[static_cast<unsigned char>(*p)] = true;
  return t;
}
constexpr ForbiddenBytes kForbidden = forbidden_bytes();

bool forbidden_in_long_name(unsigned char c) {
  return c >= 0x80 ? !g_options.utf8_names : kForbidden.bytes[c];
}

// Names starting with '.' are hidden on POSIX, so an empty or dotted base gets a '_' there.
void keep_visible(std::string& base) {
  if (base.empty())
    base = "_";
  else if (base[0] == '.')
    base[0] = '_';
}

// `text` without its last character (a UTF-8 sequence, or a byte that is none).
void drop_last_character(std::string& text) {
  size_t last = 0;
  for (size_t at = 0; at < text.size(); at = utf8_char_end(text, at)) last = at;
  text.resize(last);
}

// The name made of `base` cut to `chars` characters in all with `suffix`, then `suffix` and
// `ending`, cut further (at a character) to what the system takes for a name.
std::string fitted_name(const std::string& base, const std::string& suffix, size_t chars,
                        const char* ending, size_t ending_size) {
  // Most names fit as they are: no more bytes than the characters they may keep (so no need
  // to count them), nor than the system takes. They are put together in one piece.
  const size_t whole = base.size() + suffix.size();
  if (whole <= chars && whole + ending_size <= kLongestName) {
    char text[kLongestName];
    char* at = copy_small(text, base.data(), base.size());
    at = copy_small(at, suffix.data(), suffix.size());
    copy_small(at, ending, ending_size);
    return std::string(text, whole + ending_size);
  }
  const size_t suffix_chars = utf8_length(suffix.data(), suffix.size());
  const size_t base_chars = chars > suffix_chars ? chars - suffix_chars : 0;
  std::string cut;
  cut.reserve(base.size() + suffix.size() + ending_size);
  // A base of no more bytes than characters it may keep is kept whole: no need to count.
  if (base.size() <= base_chars)
    cut = base;
  else
    cut = utf8_prefix(base, base_chars);
  while (!cut.empty() && cut.size() + suffix.size() + ending_size > kLongestName)
    drop_last_character(cut);
  cut += suffix;
  cut.append(ending, ending_size);
  return cut;
}

// ".WAV" after `number`, and `prefix` before it (at least `digits` digits): the ending of a
// numbered name. Returns its length in `out` (room for 24 bytes).
size_t numbered_ending(char* out, const char* prefix, int number, int digits) {
  char* at = out;
  while (*prefix) *at++ = *prefix++;
  char text[12];
  const size_t n = static_cast<size_t>(std::to_chars(text, text + sizeof text, number).ptr - text);
  for (size_t k = n; k < static_cast<size_t>(digits); ++k) *at++ = '0';
  memcpy(at, text, n);
  at += n;
  memcpy(at, ".WAV", 4);
  return static_cast<size_t>(at + 4 - out);
}

std::string plain_long_name(const OutputNames& names) {
  return fitted_name(names.long_base, names.long_suffix, kLongBaseMax, ".WAV", 4);
}

std::string numbered_long_name(const OutputNames& names, int i) {
  char ending[24];
  const size_t n = numbered_ending(ending, ".", i, 1);
  return fitted_name(names.long_base, names.long_suffix, kNumberedBaseMax, ending, n);
}

std::string plain_short_name(const OutputNames& names) {
  return fitted_name(names.short_base, "", kLongestName, ".WAV", 4);
}

std::string numbered_short_name(const OutputNames& names, int i) {
  char ending[24];
  const size_t n = numbered_ending(ending, "", i, 2);
  std::string name =
      names.short_base.size() <= 6 ? names.short_base : utf8_prefix(names.short_base, 6);
  name.append(ending, n);
  return name;
}

// A short name's base, from a file's name: each control byte (NUL too) and each C1 control
// character of UTF-8 (U+0080-U+009F, which terminals obey) becomes '_', so that the name
// written is the one shown, and no listing of the folder receives a command.
void sanitize_short_name(std::string& base) {
  std::string out;
  out.reserve(base.size());
  for (size_t k = 0; k < base.size(); ++k) {
    const uint8_t c = static_cast<uint8_t>(base[k]);
    if (c < 0x20 || c == 0x7F) {
      out += '_';
    } else if (c == 0xC2 && k + 1 < base.size() && static_cast<uint8_t>(base[k + 1]) >= 0x80 &&
               static_cast<uint8_t>(base[k + 1]) <= 0x9F) {
      out += '_';
      ++k;
    } else {
      out += static_cast<char>(c);
    }
  }
  base.swap(out);
}

}  // namespace

void sanitize_long_name(std::string& text) {
  for (char& c : text)
    if (forbidden_in_long_name(static_cast<unsigned char>(c))) c = '_';
}

namespace {

// The names this run has placed files under. While overwriting they count as taken, so that
// a run never replaces its own output; a file that was there before the run is replaced.
NameSet g_placed;

// For each plain name this run found taken, the number its search goes on from: every
// candidate below it was taken when last looked at, so a run of many sounds of one name
// costs one check a sound, not one for each number before. Long and short names, and the
// two meanings of taken (a file there, or this run's own while overwriting), apart.
// (A value stays where it is as the set grows.)
NameSet g_next_number(true);

// The key of `plain`'s memory, built in one buffer the run keeps (valid until the next call).
std::string_view memory_key(bool is_long, std::string_view plain) {
  static std::string key;
  const std::string& folder = g_options.output_folder;
  const size_t size = 2 + (folder.empty() ? 0 : folder.size() + 1) + plain.size();
  if (key.size() < size) key.resize(size);
  char* at = &key[0];
  *at++ = is_long ? 'L' : 'S';
  *at++ = g_options.avoid_collisions ? 'n' : 'o';
  if (!folder.empty()) {
    at = copy_small(at, folder.data(), folder.size());
    *at++ = '/';
  }
  copy_small(at, plain.data(), plain.size());
  return std::string_view(key.data(), size);
}

// The names a listing with `no_output` has said it would write.
NameSet g_listed;

// Whether the output folder holds `name`: from its listing for a `numbered` candidate, or
// where nothing is written; else by a check of its own.
bool folder_holds(const std::string& name, bool numbered, bool is_long) {
  if (is_long && !long_name_service()) return false;
  int (*exists)(const std::string&) = is_long ? g_files->long_exists : g_files->exists;
  if (numbered || g_options.no_output) {
    const int err = listed_exists(name, exists);
    if (err != 0) g_os_error = err;
    return err == 0;
  }
  const bool held = is_long ? long_name_exists(name) : short_name_exists(name) == 0;
  if (held) found_taken(name);
  return held;
}

// Whether the set of output paths `set` holds the output file `name` (no path to build for
// the current folder).
bool holds_output(const NameSet& set, const std::string& name) {
  if (set.empty()) return false;
  if (g_options.output_folder.empty()) return set.contains(name);
  return set.contains(output_path(name));
}

bool long_name_taken(const std::string& name, bool numbered) {
  if (g_options.no_output && long_name_service() && holds_output(g_listed, name)) return true;
  return g_options.avoid_collisions ? folder_holds(name, numbered, true)
                                    : long_name_service() && g_placed.contains(output_path(name));
}

bool short_name_taken(const std::string& name, bool numbered) {
  if (g_options.no_output && holds_output(g_listed, name)) return true;
  return g_options.avoid_collisions ? folder_holds(name, numbered, false)
                                    : g_placed.contains(output_path(name));
}

std::string candidate(bool is_long, const OutputNames& names, int i) {
  return is_long ? numbered_long_name(names, i) : numbered_short_name(names, i);
}

std::string plain_name(bool is_long, const OutputNames& names) {
  return is_long ? plain_long_name(names) : plain_short_name(names);
}

// Numbers `*name` (the long or the short name of `names`) away from taken names, from
// candidate `*number` on: `*name` is that candidate (0: the plain name, checked first).
// Sets the name and number found, and where the name's memory is in `*memory` (given: where
// it was found before, for this name); false when every candidate is taken.
bool number_away(bool is_long, const OutputNames& names, std::string* name, int* number,
                 int** memory = nullptr) {
  auto taken = [is_long](const std::string& n, bool numbered = true) {
    return is_long ? long_name_taken(n, numbered) : short_name_taken(n, numbered);
  };
  int i = *number;
  // (A value stays where it is as the set grows.)
  int* remembered = memory ? *memory : nullptr;
  bool built = true;  // `*name` is candidate i
  if (i == 0) {
    const std::string_view key = memory_key(is_long, *name);
    int* known = g_next_number.find_value(key);
    if (!known) {
      if (!taken(*name, false)) return true;
      i = 1;
      remembered = g_next_number.value_of(key);  // (the checks made no key of their own)
    } else {
      i = *known;
      remembered = known;
    }
    built = false;
  } else if (!remembered) {
    remembered = g_next_number.value_of(memory_key(is_long, plain_name(is_long, names)));
  }
  std::string next;
  for (; i <= kMaxCandidate; ++i, built = false) {
    if (!built) next = candidate(is_long, names, i);
    if (!taken(built ? *name : next)) break;
  }
  *remembered = i;
  if (memory) *memory = remembered;
  if (i > kMaxCandidate) return false;
  if (!built) *name = std::move(next);
  *number = i;
  return true;
}

// Says that every candidate of the plain name `plain` is taken; false.
bool say_no_free_name(const std::string& plain) {
  // (A --json run shows no text: the name is not made printable for it.)
  say_failure("  No free name for %s.", json_output() ? "" : printable(plain).c_str());
  // On standard error once for each name and output folder: a fork of a million sounds of
  // one name would otherwise say it a million times. Such sounds come one after the other:
  // the last name said needs no lookup.
  const std::string key = g_options.output_folder + '\0' + plain + '\0' + "no free name";
  if (key == g_last_no_free_name) return false;
  if (g_failures_said.insert(key).second)
    say_note("%s: every numbered name up to %d is taken", printable(plain).c_str(), kMaxCandidate);
  g_last_no_free_name = key;
  return false;
}

bool say_no_free_name(bool is_long, const OutputNames& names) {
  return say_no_free_name(plain_name(is_long, names));
}

// The name a sound is placed under is the long one, unless short names are asked for or
// there is no long-name service.
bool placed_short() { return g_options.short_names || !long_name_service(); }

}  // namespace

const std::string& placed_name(const OutputNames& names) {
  return placed_short() ? names.short_name : names.long_name;
}

void reserve_listed_name(const OutputNames& names) {
  const std::string& placed = placed_name(names);
  if (g_options.output_folder.empty())
    g_listed.insert(placed);
  else
    g_listed.insert(output_path(placed));
  // The next sound of this name goes on after the number taken, as placing has it. A plain
  // name taken leaves no memory: the listing holds it, and a run of names that differ keeps
  // nothing more.
  const bool is_long = !placed_short();
  const int number = is_long ? names.long_number : names.short_number;
  int* next = is_long ? names.long_memory : names.short_memory;
  if (number != 0 && next) *next = std::max(*next, number + 1);
}

void prefetch_listed_name(const OutputNames& names) {
  const std::string& placed = placed_name(names);
  g_listed.prefetch(name_hash(g_options.output_folder.empty() ? placed : output_path(placed)));
}

namespace {

// The output path of the name in `q`, as the listing keeps it.
std::string_view quick_path(const QuickName& q) {
  if (g_options.output_folder.empty()) return std::string_view(q.text, q.size);
  static std::string path;
  path.assign(g_options.output_folder).append(1, '/').append(q.text, q.size);
  return path;
}

// Whether the name in `q` is taken for the listing: listed already, or in the output folder
// (whose names begin_quick_name has read). The name's hash is the listing's for the current
// folder.
bool quick_taken(const QuickName& q) {
  const std::string_view name(q.text, q.size);
  if (g_listed.contains(quick_path(q), q.hash)) return true;
  const NameSet& folder = folder_names().names;
  if (g_options.output_folder.empty() ? folder.contains(name, q.hash) : folder.contains(name))
    return true;
  g_os_error = ENOENT;  // as the check of the folder's names says of a name not there
  return false;
}

// Makes the name in `q` its base numbered `number` (0: the plain name).
void quick_number(QuickName* q, int number) {
  char* at = q->text + q->base;
  if (number != 0) {
    *at++ = '.';
    at = std::to_chars(at, at + 8, number).ptr;
  }
  memcpy(at, ".WAV", 4);
  q->size = static_cast<size_t>(at + 4 - q->text);
  q->hash = name_hash(quick_path(*q));
}

}  // namespace

bool begin_quick_name(const char* name, QuickName* q) {
  q->ready = false;
  if (!g_options.no_output || g_options.short_names || !g_options.avoid_collisions ||
      g_options.with_ids || g_options.utf8_names || !long_name_service())
    return false;
  const size_t size = strlen(name);
  if (size == 0 || size > kNumberedBaseMax || !folder_names().read) return false;
  for (size_t k = 0; k < size; ++k) {
    const unsigned char c = static_cast<unsigned char>(name[k]);
    q->text[k] = forbidden_in_long_name(c) ? '_' : static_cast<char>(c);
  }
  if (q->text[0] == '.') q->text[0] = '_';
  q->base = size;
  quick_number(q, 0);
  q->memory = g_next_number.find_value(memory_key(true, std::string_view(q->text, q->size)));
  q->number = q->memory ? *q->memory : 0;
  if (q->number != 0 && q->number <= kMaxCandidate) quick_number(q, q->number);
  g_listed.prefetch(q->hash);
  q->ready = true;
  return true;
}

bool find_quick_name(QuickName* q) {
  int i = q->number;
  int* remembered = q->memory;
  auto no_free_name = [q] { return say_no_free_name(std::string(q->text, q->base) + ".WAV"); };
  if (i > kMaxCandidate) return no_free_name();
  if (i == 0) {
    if (!quick_taken(*q)) return true;
    i = 1;
    remembered = g_next_number.value_of(memory_key(true, std::string_view(q->text, q->size)));
  } else if (!quick_taken(*q)) {
    return true;
  } else {
    ++i;
  }
  for (; i <= kMaxCandidate; ++i) {
    quick_number(q, i);
    if (!quick_taken(*q)) break;
  }
  *remembered = i;
  q->memory = remembered;
  if (i > kMaxCandidate) return no_free_name();
  q->number = i;
  return true;
}

void reserve_quick_name(const QuickName& q, std::string* path) {
  const std::string_view placed = quick_path(q);
  g_listed.insert(placed, q.hash);
  path->assign(placed.data(), placed.size());
  if (q.number != 0) *q.memory = std::max(*q.memory, q.number + 1);
}

void forget_placed_names() {
  g_folder_names_loaded = false;
  g_failures_said.clear();
  g_last_no_free_name.clear();
  g_listed.clear();
  g_placed.clear();
  g_next_number.clear();
}

bool choose_output_names(const char* name, int16_t id, const std::string& naming_path,
                         OutputNames* names, bool lazily, const char* type_tag) {
  // An unnamed sound is named by its ID, which tells its file from the others and leads
  // back to the resource.
  std::string id_text;
  if (name[0] == '\0' || g_options.with_ids)
    id_text = (*type_tag ? std::string(type_tag) + "_" : std::string()) + std::to_string(id);
  if (name[0] == '\0') {
    names->long_base = (*type_tag ? "" : "snd_") + id_text;
  } else {
    if (g_options.utf8_names)
      names->long_base = mac_roman_to_utf8(name, strlen(name));
    else
      names->long_base.assign(name);
    sanitize_long_name(names->long_base);
    keep_visible(names->long_base);
  }
  if (g_options.with_ids && name[0] != '\0')
    names->long_suffix = "_" + id_text;
  else
    names->long_suffix.clear();
  names->long_name = plain_long_name(*names);
  names->long_number = 0;
  names->long_memory = names->short_memory = nullptr;
  names->short_searched = false;

  // A listing of what would be written under long names shows no short name.
  names->short_number = 0;
  if (g_options.no_output && !placed_short()) {
    names->short_base.clear();
    names->short_name.clear();
  } else {
    names->short_base = naming_path.substr(file_name_part(naming_path));
    size_t dot = names->short_base.rfind('.');
    if (dot != std::string::npos) names->short_base.erase(dot);
    sanitize_short_name(names->short_base);
    keep_visible(names->short_base);
    if (g_options.with_ids) names->short_base += "_" + id_text;
    names->short_name = plain_short_name(*names);
  }

  // Where the long name is placed without replacing, placing onto a name fails by itself if
  // it is taken: the searches can wait until then, or until a message needs them. A name
  // this run has found taken before goes on from where its search ended, and one with no
  // candidate left fails now, before its sound is written.
  names->settled = false;
  const bool wait =
      lazily && g_options.avoid_collisions && !g_options.short_names && long_name_service();
  if (!wait) return settle_output_names(names);
  int* known = g_next_number.find_value(memory_key(true, names->long_name));
  if (!known) return true;
  if (*known > kMaxCandidate) return settle_output_names(names);
  names->long_number = *known;
  names->long_name = numbered_long_name(*names, *known);
  names->long_memory = known;
  return true;
}

bool settle_output_names(OutputNames* names) {
  if (names->settled) return true;
  names->settled = true;
  // A search that runs out keeps the plain name. That is harmless for the name the file is
  // not placed under, but placing onto a taken name would replace a user's file (or, while
  // overwriting, this run's own).
  if (!g_options.short_names &&
      !number_away(true, *names, &names->long_name, &names->long_number, &names->long_memory))
    return say_no_free_name(true, *names);
  // A listing of what would be written shows only the name placed.
  if (g_options.no_output && !placed_short()) return true;
  names->short_searched = true;
  if (!number_away(false, *names, &names->short_name, &names->short_number, &names->short_memory)) {
    names->short_name = plain_short_name(*names);
    if (placed_short()) return say_no_free_name(false, *names);
  }
  return true;
}

namespace {

// Gives the unnamed file `fd` a unique private name in the output folder, for a rename that
// replaces in one step (which only a named file can take part in): 0, or an errno. The file
// is linked straight to a name no entry has, taking another where one appeared meanwhile:
// never a placeholder made first, which a run killed between the two steps would leave.
int name_privately(int fd, std::string* temp_name) {
  static std::mt19937_64 pick{std::random_device{}()};
  static const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  int err = EEXIST;
  for (int attempt = 0; attempt < 100 && err == EEXIST; ++attempt) {
    std::string leaf = "TEMPWAV-";
    uint64_t v = pick();
    for (int k = 0; k < 6; ++k, v /= 62) leaf += kLetters[v % 62];
    leaf += ".$$$";
    const std::string path = output_path(leaf);
    err = g_files->link_unnamed(fd, path);
    if (err == 0) *temp_name = path;
  }
  return err;
}

}  // namespace

void keep_as_leftover(int fd, std::string* temp_name) {
  // An unnamed file gets a unique name first, which then replaces kTempName in one step.
  if (temp_name->empty() && name_privately(fd, temp_name) != 0) return;
  if (g_files->replace_file(*temp_name, output_path(kTempName)) == 0) temp_name->clear();
}

namespace {

// Moves the temporary file (as place_output_file takes it) to the name it is placed under:
// 0, or nonzero with g_os_error set. An unnamed file that is to replace one is named
// privately first (`temp_name` then set).
int move_to_final(const OutputNames& names, int fd, std::string& temp_name) {
  const bool replace = !g_options.avoid_collisions;
  if (temp_name.empty() && replace) {
    // Where the name is free, the file takes it at once, as when not replacing; else it is
    // named privately first, and replaces what is there in one step.
    const int linked = g_options.short_names
                           ? short_name_link(fd, names.short_name)
                           : long_name_link(fd, names.long_name, names.short_name);
    if (linked == 0) return 0;
    if (int err = name_privately(fd, &temp_name)) return g_os_error = err;
  }
  const bool unnamed = temp_name.empty();
  if (g_options.short_names)
    return unnamed   ? short_name_link(fd, names.short_name)
           : replace ? short_name_replace(temp_name, names.short_name)
                     : short_name_rename(temp_name, names.short_name);
  return unnamed   ? long_name_link(fd, names.long_name, names.short_name)
         : replace ? long_name_replace(temp_name, names.long_name, names.short_name)
                   : long_name_rename(temp_name, names.long_name, names.short_name);
}

}  // namespace

Placement place_output_file(OutputNames& names, int fd, std::string* temp_name) {
  // When collisions are avoided the chosen name is free, and a file that appeared there since
  // must survive: the rename then fails rather than replace it, and the next free candidate
  // is taken instead (another run in the same folder may have taken the name between the
  // search and the rename). While overwriting, the finished file replaces the old one in one
  // step, so the name never holds neither.
  int err = move_to_final(names, fd, *temp_name);
  while (err != 0 && g_os_error == EEXIST && g_options.avoid_collisions) {
    // Their own tests must not change what is reported if no candidate is left.
    const int failed = g_os_error;
    now_taken(placed_name(names));
    if (names.settled) {
      // Go on past the taken candidate.
      const bool is_long = !placed_short();
      std::string& name = is_long ? names.long_name : names.short_name;
      int& number = is_long ? names.long_number : names.short_number;
      ++number;
      std::string next = candidate(is_long, names, number);
      if (!number_away(is_long, names, &next, &number)) {
        say_no_free_name(is_long, names);
        return Placement::kNoName;
      }
      name = std::move(next);
    } else {
      // The long name was placed without a search (see choose_output_names), and refused.
      // Its search starts past it: a plain name just refused needs no check of its own. The
      // short name's, which only a message would show, waits for one.
      names.settled = true;
      if (names.long_number == 0) {
        int& next = *g_next_number.value_of(memory_key(true, names.long_name));
        next = std::max(next, 1);
      }
      if (!number_away(true, names, &names.long_name, &names.long_number, &names.long_memory)) {
        say_no_free_name(true, names);
        return Placement::kNoName;
      }
    }
    g_os_error = failed;
    err = move_to_final(names, fd, *temp_name);
  }
  if (err != 0) {
    // The short name shown beside the long one is the one a search would give, as the
    // verbose listing shows it before the sound is written.
    if (!names.short_searched && !g_options.short_names) {
      const int failed = g_os_error;
      if (!number_away(false, names, &names.short_name, &names.short_number))
        names.short_name = plain_short_name(names);
      g_os_error = failed;
    }
    if (g_options.short_names)
      say_failure("  Could not rename to %s (%d)", printable(names.short_name).c_str(),
                  static_cast<int16_t>(g_os_error));
    else
      say_failure("  Could not rename to %s [or %s] (%d)", printable(names.long_name).c_str(),
                  printable(names.short_name).c_str(), static_cast<int16_t>(g_os_error));
    note_output_failure(placed_name(names), strerror(g_os_error));
    // The sound stays in kTempName.
    keep_as_leftover(fd, temp_name);
    return Placement::kKept;
  }
  temp_name->clear();
  const bool is_long = !placed_short();
  g_placed.insert(output_path(placed_name(names)));
  now_taken(placed_name(names));
  // The next sound of this name goes on after the number taken.
  const int number = is_long ? names.long_number : names.short_number;
  int& next = *g_next_number.value_of(memory_key(is_long, plain_name(is_long, names)));
  next = std::max(next, number + 1);
  return Placement::kPlaced;
}
