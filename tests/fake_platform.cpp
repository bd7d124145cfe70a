/*
 * Puts a recording, failure-injecting layer between the program and the real file services. While
 * a ScopedFakeFiles lives, g_files points to g_table, whose wrappers pass the call name and a path
 * through check and then, unless a failure is due, forward to kPosixFiles, so real files are still
 * touched. Wrappers that open something note its path in g_fd_paths, which lets later calls on the
 * bare descriptor be logged and matched by path. All this state is file-level and shared, so only
 * one ScopedFakeFiles may be live at a time.
 */
#include "fake_platform.h"

#include <cerrno>
#include <map>

#include "common.h"

namespace {

// One injected failure. An empty path matches every path, and after counts the matching calls
// still to be let through. With after = 2 the first two matches pass, and the third and all later
// ones fail, since the rule is never used up.
struct Failure {
  std::string call;
  std::string path;
  int err;
  int after;
};

// Not owned; null outside the lifetime of a ScopedFakeFiles, so the wrappers may run only within
// it.
ScopedFakeFiles* g_fake = nullptr;
std::vector<Failure> g_failures;
std::map<int, std::string> g_fd_paths;
FileServices g_table;

// Records the call and gives the errno it must fail with, or 0 to pass it on.
int check(const char* call, const std::string& path) {
  g_fake->calls.push_back(std::string(call) + " " + path);
  // Runs after the call is logged but before the rules are read, so a hook that calls fail() can
  // affect this very call.
  if (g_fake->before) g_fake->before(call, path);
  for (Failure& f : g_failures) {
    if (f.call != call || (!f.path.empty() && f.path != path)) continue;
    if (f.after > 0) {
      --f.after;
      // Goes on to the later rules, so one call can count down several rules, and a later one may
      // still fail it.
      continue;
    }
    return f.err;
  }
  return 0;
}

std::string fd_path(int fd) {
  // A descriptor not opened through a labelling wrapper gives an empty path, which only rules with
  // an empty path can match.
  auto it = g_fd_paths.find(fd);
  return it == g_fd_paths.end() ? "" : it->second;
}

// For the yes/no services: records the call, and gives false with errno set when it must
// fail.
bool passes(const char* call, const std::string& path) {
  if (int err = check(call, path)) {
    errno = err;
    return false;
  }
  return true;
}

int fake_list_dir(const std::string& dir, std::vector<std::string>* names) {
  if (int err = check("list_dir", dir)) return err;
  return kPosixFiles.list_dir(dir, names);
}

// Folders are known by the path they were opened with from the current one.
int fake_open_folder(int parent, const std::string& name, bool follow, int* fd) {
  // Opening "a" from kWorkingFolder and then "b" from that descriptor gives "a/b", the form a rule
  // has to use.
  const std::string path = parent == kWorkingFolder ? name : fd_path(parent) + "/" + name;
  if (int err = check("open_folder", path)) return err;
  int err = kPosixFiles.open_folder(parent, name, follow, fd);
  if (!err) g_fd_paths[*fd] = path;
  return err;
}

int fake_list_folder(int fd, std::vector<DirEntry>* entries) {
  if (int err = check("list_folder", fd_path(fd))) return err;
  return kPosixFiles.list_folder(fd, entries);
}

int fake_scan_folder(int fd, void (*visit)(void* context, const DirEntry& entry), void* context) {
  if (int err = check("scan_folder", fd_path(fd))) return err;
  return kPosixFiles.scan_folder(fd, visit, context);
}

int fake_open_input_at(int folder, const std::string& name, int* fd, uint64_t* size) {
  const std::string path = fd_path(folder) + "/" + name;
  // Logged under the same name as fake_open_input, so one "open_input" rule covers both ways of
  // opening.
  if (int err = check("open_input", path)) return err;
  int err = kPosixFiles.open_input_at(folder, name, fd, size);
  if (!err) g_fd_paths[*fd] = path;
  return err;
}

bool fake_is_directory(const std::string& path) {
  // The && keeps the real service from running after an injected failure, so the errno set by
  // passes survives.
  return passes("is_directory", path) && kPosixFiles.is_directory(path);
}

bool fake_is_regular_file(const std::string& path) {
  if (check("is_regular_file", path)) return false;
  return kPosixFiles.is_regular_file(path);
}

int fake_open_input(const std::string& path, int* fd, uint64_t* size) {
  if (int err = check("open_input", path)) return err;
  int err = kPosixFiles.open_input(path, fd, size);
  if (!err) g_fd_paths[*fd] = path;
  return err;
}

int fake_read_at(int fd, void* buf, size_t len, uint64_t offset, size_t* got) {
  // The count is zeroed as well, so a caller never sees a stale length beside the error.
  if (int err = check("read_at", fd_path(fd))) {
    *got = 0;
    return err;
  }
  return kPosixFiles.read_at(fd, buf, len, offset, got);
}

int fake_create_temp(const std::string& dir, int* fd, std::string* name) {
  if (int err = check("create_temp", dir)) return err;
  int err = kPosixFiles.create_temp(dir, fd, name);
  if (!err) g_fd_paths[*fd] = "<temp>";  // failures are injected by this label
  return err;
}

int fake_publish_mode(int fd) {
  if (int err = check("publish_mode", fd_path(fd))) return err;
  return kPosixFiles.publish_mode(fd);
}

bool fake_stat_entry(const std::string& path, EntryInfo* info) {
  return passes("stat_entry", path) && kPosixFiles.stat_entry(path, info);
}

int fake_replace_file(const std::string& from, const std::string& to) {
  // Matched and logged by the destination; the source name does not appear in the log.
  if (int err = check("replace_file", to)) return err;
  return kPosixFiles.replace_file(from, to);
}

int fake_create_unnamed(const std::string& dir, int* fd) {
  if (int err = check("create_unnamed", dir)) return err;
  int err = kPosixFiles.create_unnamed(dir, fd);
  if (!err) g_fd_paths[*fd] = "<temp>";  // failures are injected by this label
  return err;
}

int fake_create_scratch(int* fd) {
  // There is no path to match, so a rule for this call must leave its path empty. The descriptor
  // gets no label either.
  if (int err = check("create_scratch", "")) return err;
  return kPosixFiles.create_scratch(fd);
}

int fake_link_unnamed(int fd, const std::string& path) {
  // Uses the target path, not the descriptor's label, so rules for "<temp>" do not apply here.
  if (int err = check("link_unnamed", path)) return err;
  return kPosixFiles.link_unnamed(fd, path);
}

int fake_reserve(int fd, uint64_t size) {
  if (int err = check("reserve", fd_path(fd))) return err;
  return kPosixFiles.reserve(fd, size);
}

int fake_write_all(int fd, const void* buf, size_t len) {
  if (int err = check("write_all", fd_path(fd))) return err;
  return kPosixFiles.write_all(fd, buf, len);
}

int fake_write_two(int fd, const void* first, size_t first_len, const void* second,
                   size_t second_len) {
  if (int err = check("write_two", fd_path(fd))) return err;
  return kPosixFiles.write_two(fd, first, first_len, second, second_len);
}

int fake_copy_range(int in_fd, uint64_t offset, int out_fd, size_t len, size_t* copied) {
  // Identified by the input side only; out_fd plays no part in matching.
  if (int err = check("copy_range", fd_path(in_fd))) {
    *copied = 0;
    return err;
  }
  return kPosixFiles.copy_range(in_fd, offset, out_fd, len, copied);
}

int fake_close_file(int fd) {
  // Must be read before the entry is erased, or the log and the rules would see an empty path.
  std::string path = fd_path(fd);
  // The system reuses descriptor numbers, so a label left behind could be taken for that of a
  // later file.
  g_fd_paths.erase(fd);
  // The real close comes before the check, so an injected close error still releases the
  // descriptor.
  int closed = kPosixFiles.close_file(fd);
  if (int err = check("close_file", path)) return err;
  return closed;
}

int fake_exists(const std::string& path) {
  if (int err = check("exists", path)) return err;
  return kPosixFiles.exists(path);
}

int fake_remove_file(const std::string& path) {
  if (int err = check("remove_file", path)) return err;
  return kPosixFiles.remove_file(path);
}

int fake_rename_file(const std::string& from, const std::string& to) {
  if (int err = check("rename_file", to)) return err;
  return kPosixFiles.rename_file(from, to);
}

int fake_long_exists(const std::string& path) {
  if (int err = check("long_exists", path)) return err;
  return kPosixFiles.long_exists(path);
}

int fake_long_rename(const std::string& from, const std::string& to) {
  if (int err = check("long_rename", to)) return err;
  return kPosixFiles.long_rename(from, to);
}

}  // namespace

// Refills the whole table each time, which also undoes a long_names(false) from an earlier
// instance. Descriptors opened before this point have no known path.
ScopedFakeFiles::ScopedFakeFiles() : saved(g_files) {
  g_fake = this;
  g_failures.clear();
  g_fd_paths.clear();
  g_table.list_dir = fake_list_dir;
  g_table.open_folder = fake_open_folder;
  g_table.list_folder = fake_list_folder;
  g_table.scan_folder = fake_scan_folder;
  g_table.open_input_at = fake_open_input_at;
  g_table.is_directory = fake_is_directory;
  g_table.is_regular_file = fake_is_regular_file;
  g_table.open_input = fake_open_input;
  g_table.read_at = fake_read_at;
  g_table.create_temp = fake_create_temp;
  g_table.publish_mode = fake_publish_mode;
  g_table.stat_entry = fake_stat_entry;
  g_table.replace_file = fake_replace_file;
  // The console entries go straight to the real services: they are not logged and cannot be made
  // to fail.
  g_table.write_console = kPosixFiles.write_console;
  g_table.console_is_terminal = kPosixFiles.console_is_terminal;
  g_table.errors_on_terminal = kPosixFiles.errors_on_terminal;
  g_table.create_unnamed = fake_create_unnamed;
  g_table.create_scratch = fake_create_scratch;
  g_table.link_unnamed = fake_link_unnamed;
  g_table.reserve = fake_reserve;
  g_table.write_all = fake_write_all;
  g_table.write_two = fake_write_two;
  g_table.copy_range = fake_copy_range;
  g_table.close_file = fake_close_file;
  g_table.exists = fake_exists;
  g_table.remove_file = fake_remove_file;
  g_table.rename_file = fake_rename_file;
  g_table.long_exists = fake_long_exists;
  g_table.long_rename = fake_long_rename;
  g_table.remove_orphans = kPosixFiles.remove_orphans;
  // Switched last, once g_fake and the table are ready for calls.
  g_files = &g_table;
}

ScopedFakeFiles::~ScopedFakeFiles() {
  // Restored before g_fake is cleared, because check dereferences g_fake without testing it.
  g_files = saved;
  g_fake = nullptr;
  g_failures.clear();
}

// Rules are tried in the order they were added, and the first match with no passes left decides
// the error. An err of 0 would let the call through and hide later rules.
void ScopedFakeFiles::fail(const std::string& call, const std::string& path, int err, int after) {
  g_failures.push_back({call, path, err, after});
}

// Sets or clears both entries together; with false they are null, so code under test must check
// them before calling.
void ScopedFakeFiles::long_names(bool present) {
  g_table.long_exists = present ? fake_long_exists : nullptr;
  g_table.long_rename = present ? fake_long_rename : nullptr;
}

// Keeps the options as they were at construction and puts them back on scope exit, so a test may
// change g_options freely in between.
ScopedFlags::ScopedFlags() : saved(g_options) {}

ScopedFlags::~ScopedFlags() { g_options = saved; }
