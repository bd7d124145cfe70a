// The file services Brisonel needs from the operating system, behind one narrow interface.
//
// Every file-system call of the program goes through the FileServices table that g_files
// points at. Services return 0 or the errno of the failed call (the yes/no services a bool),
// and never print; the callers pick the message. The long-name services may be absent (null),
// as on a system without long file names.
#ifndef BRISONEL_PLATFORM_H
#define BRISONEL_PLATFORM_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// One entry of a directory, of a kind told without following a symbolic link.
enum class EntryKind { kFile, kDirectory, kOther };
struct DirEntry {
  std::string name;
  EntryKind kind;
};

// What an entry is, links not followed, and which file it names.
struct EntryInfo {
  EntryKind kind = EntryKind::kOther;
  uint64_t device = 0;
  uint64_t inode = 0;
};

struct FileServices {
  // Appends the names of the entries of directory `dir` ("." and ".." left out) to `names`.
  int (*list_dir)(const std::string& dir, std::vector<std::string>* names);
  // Opens the directory `name` in the open directory `parent` (kWorkingFolder: the current
  // one), for listing and for opening what is in it. The last part of `name` may not be a
  // symbolic link unless `follow`. Sets `fd`, for close_file.
  int (*open_folder)(int parent, const std::string& name, bool follow, int* fd);
  // Appends the entries of the open directory `fd` ("." and ".." left out) with their kinds:
  // regular files, directories, and anything else (symbolic links included), told without
  // following a link.
  int (*list_folder)(int fd, std::vector<DirEntry>* entries);
  // Hands each entry of the open directory `fd` to `visit`, as list_folder tells it, keeping
  // none: for a search that needs few of a large folder's names.
  int (*scan_folder)(int fd, void (*visit)(void* context, const DirEntry& entry), void* context);
  // True when `path` is a directory, symbolic links followed.
  bool (*is_directory)(const std::string& path);
  // True when `path` is a regular file, symbolic links followed.
  bool (*is_regular_file)(const std::string& path);
  // Opens `path` for reading; sets `fd` and the file's `size`.
  int (*open_input)(const std::string& path, int* fd, uint64_t* size);
  // Opens the file `name` in the open directory `folder` for reading, without following a
  // symbolic link; sets `fd` and the file's `size`.
  int (*open_input_at)(int folder, const std::string& name, int* fd, uint64_t* size);
  // Reads up to `len` bytes at `offset`; sets `got` to the count read (less only at the end
  // of the file or on an error, which the result then gives).
  int (*read_at)(int fd, void* buf, size_t len, uint64_t offset, size_t* got);
  // Creates a new file in directory `dir` under a name no other entry has ("TEMPWAV-" six
  // characters ".$$$"), exclusively and readable by its owner only; sets `fd` and `name` (the
  // path of the file).
  int (*create_temp)(const std::string& dir, int* fd, std::string* name);
  // Creates a file without a name in directory `dir`, for reading and writing; it vanishes
  // when closed unless link_unnamed names it. Sets `fd`. ENOSYS where there are none.
  int (*create_unnamed)(const std::string& dir, int* fd);
  // Creates a file for scratch data, in the system's directory for temporary files ($TMPDIR,
  // or /tmp where that can't be used), that no name reaches and that vanishes when closed;
  // sets `fd`.
  int (*create_scratch)(int* fd);
  // Names the file `fd` from create_unnamed `path`, failing with EEXIST rather than
  // replacing an existing `path`. A private temporary's name ("TEMPWAV-" and six letters or
  // digits, ".$$$") has the file locked for the run first, as create_temp's are.
  int (*link_unnamed)(int fd, const std::string& path);
  // Gives the file `fd` from create_temp the permissions a file newly made by the user would
  // have (0666 less the user's mask).
  int (*publish_mode)(int fd);
  // Sets aside disk space for the first `size` bytes of `fd`, which then reads as that long;
  // a speed hint that may fail (EOPNOTSUPP where the file system can't), leaving the file
  // as it was, and that does nothing on a file system in memory (0 then too).
  int (*reserve)(int fd, uint64_t size);
  // Writes all `len` bytes of `buf` at the file's current end.
  int (*write_all)(int fd, const void* buf, size_t len);
  // Writes all of `first`, then all of `second`, in as few calls as the system allows.
  int (*write_two)(int fd, const void* first, size_t first_len, const void* second,
                   size_t second_len);
  // Copies `len` bytes at `offset` of `in_fd` to the current end of `out_fd` in large
  // pieces, without a buffer of the caller's; sets `copied`. On any error the rest is left
  // for the caller's own reads and writes, which tell which side failed.
  int (*copy_range)(int in_fd, uint64_t offset, int out_fd, size_t len, size_t* copied);
  // Closes a descriptor from open_input, create_temp, create_unnamed or create_scratch.
  int (*close_file)(int fd);
  // 0 when an entry named `path` exists, of any kind (links not followed); otherwise the
  // errno of the failed lookup (ENOENT when there is none).
  int (*exists)(const std::string& path);
  // True when an entry named `path` exists (links not followed), and tells what it is.
  bool (*stat_entry)(const std::string& path, EntryInfo* info);
  // Removes the name `path`.
  int (*remove_file)(const std::string& path);
  // Renames `from` to `to`, failing with EEXIST rather than replacing an existing `to`.
  int (*rename_file)(const std::string& from, const std::string& to);
  // Renames `from` to `to` in one step, replacing a file `to`: at every instant `to` names
  // either the old file or the new one.
  int (*replace_file)(const std::string& from, const std::string& to);
  // Writes all `len` bytes of `buf` to standard output (`stream` 1) or standard error (2).
  int (*write_console)(int stream, const void* buf, size_t len);
  // True when standard output is a terminal.
  bool (*console_is_terminal)();
  // True when standard error is a terminal.
  bool (*errors_on_terminal)();
  // The long-name service, or null where it is absent: the same contracts as above.
  int (*long_exists)(const std::string& path);
  int (*long_rename)(const std::string& from, const std::string& to);
  // Removes from directory `dir` the private temporaries ("TEMPWAV-" six characters
  // ".$$$") that runs killed before they could remove them left: those of this user no live
  // run holds (create_temp and create_unnamed lock theirs) and that are at least
  // kOrphanAge seconds old.
  void (*remove_orphans)(const std::string& dir);
};

// How old an unheld private temporary must be to be taken for an orphan: more than the
// moment between creating a named temporary and locking it.
constexpr int kOrphanAge = 10;

// The columns of the terminal `fd` is (standard error: 2), or 0 when it isn't one or doesn't
// say.
int terminal_columns(int fd);

// The longest path the system's calls take, in bytes (PATH_MAX on Linux and the BSDs).
constexpr size_t kLongestPath = 4096;
// The longest name of a directory entry, in bytes (NAME_MAX on Linux, the BSDs and macOS).
constexpr size_t kLongestName = 255;

// The `parent` of open_folder that stands for the current directory.
constexpr int kWorkingFolder = -1;

// Raises the limit on open descriptors as far as the system lets a process, so that a walk
// can hold one open directory for each level of a deep tree.
void allow_many_open_files();

// Calls `on_interrupt` when SIGINT, SIGTERM or SIGHUP arrives, and then ends the process by
// that signal. `on_interrupt` may only make calls that are safe in a signal handler. Also
// has SIGPIPE ignored, so that a closed standard output is an error a write reports.
void catch_interrupts(void (*on_interrupt)());

// Holds back (and then lets through) the interrupts catch_interrupts handles, around a step
// that must not be cut in two: creating a file and noting its name, say. Holds nest: the
// interrupts come when the outermost is released.
void hold_interrupts();
void release_interrupts();

// Removes the name `path` at once; safe in a signal handler.
void remove_now(const char* path);

// The POSIX services, with the long-name service present.
extern const FileServices kPosixFiles;
// The services in use: kPosixFiles unless a test or the no-long-name build installs another.
extern const FileServices* g_files;

#endif  // BRISONEL_PLATFORM_H
