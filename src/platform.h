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

struct FileServices {
  // Appends the names of the entries of directory `dir` ("." and ".." left out) to `names`.
  int (*list_dir)(const std::string& dir, std::vector<std::string>* names);
  // Appends the entries of directory `dir` ("." and ".." left out) with their kinds: regular
  // files, directories, and anything else (symbolic links included).
  int (*list_entries)(const std::string& dir, std::vector<DirEntry>* entries);
  // True when `path` is a directory, symbolic links followed.
  bool (*is_directory)(const std::string& path);
  // True when `path` is a regular file, symbolic links followed.
  bool (*is_regular_file)(const std::string& path);
  // Opens `path` for reading; sets `fd` and the file's `size`.
  int (*open_input)(const std::string& path, int* fd, uint64_t* size);
  // Reads up to `len` bytes at `offset`; sets `got` to the count read (less only at the end
  // of the file or on an error, which the result then gives).
  int (*read_at)(int fd, void* buf, size_t len, uint64_t offset, size_t* got);
  // Creates `path` for reading and writing, or empties it if it exists; sets `fd`. Fails
  // (ELOOP) where `path` is a symbolic link.
  int (*create_file)(const std::string& path, int* fd);
  // Creates a file without a name in directory `dir`, for reading and writing; it vanishes
  // when closed unless link_unnamed names it. Sets `fd`. ENOSYS where there are none.
  int (*create_unnamed)(const std::string& dir, int* fd);
  // Creates a file for scratch data, in the system's directory for temporary files, that no
  // name reaches and that vanishes when closed; sets `fd`.
  int (*create_scratch)(int* fd);
  // Names the file `fd` from create_unnamed `path`, failing with EEXIST rather than
  // replacing an existing `path`.
  int (*link_unnamed)(int fd, const std::string& path);
  // Sets aside disk space for the first `size` bytes of `fd`, which then reads as that long;
  // a speed hint that may fail (EOPNOTSUPP where the file system can't), leaving the file
  // as it was.
  int (*reserve)(int fd, uint64_t size);
  // Writes all `len` bytes of `buf` at the file's current end.
  int (*write_all)(int fd, const void* buf, size_t len);
  // Writes all of `first`, then all of `second`, in as few calls as the system allows.
  int (*write_two)(int fd, const void* first, size_t first_len, const void* second,
                   size_t second_len);
  // Copies `len` bytes at `offset` of `in_fd` to the current end of `out_fd` without a
  // buffer of the caller's; sets `copied`. On any error (ENOSYS where there is no such
  // path) the rest is left for an ordinary read and write.
  int (*copy_range)(int in_fd, uint64_t offset, int out_fd, size_t len, size_t* copied);
  // Closes a descriptor from open_input, create_file or create_unnamed.
  int (*close_file)(int fd);
  // True when an entry named `path` exists, of any kind (links not followed); false, with
  // errno as the failed call left it, otherwise.
  bool (*exists)(const std::string& path);
  // Removes the name `path`.
  int (*remove_file)(const std::string& path);
  // Renames `from` to `to`, failing with EEXIST rather than replacing an existing `to`.
  int (*rename_file)(const std::string& from, const std::string& to);
  // The long-name service, or null where it is absent: the same contracts as above.
  bool (*long_exists)(const std::string& path);
  int (*long_remove)(const std::string& path);
  int (*long_rename)(const std::string& from, const std::string& to);
};

// The POSIX services, with the long-name service present.
extern const FileServices kPosixFiles;
// The services in use: kPosixFiles unless a test or the no-long-name build installs another.
extern const FileServices* g_files;

#endif  // BRISONEL_PLATFORM_H
