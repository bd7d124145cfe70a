#include "platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/uio.h>
#if defined(__linux__)
#include <sys/vfs.h>
#endif
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>

namespace {

int posix_list_dir(const std::string& dir, std::vector<std::string>* names) {
  DIR* d = opendir(dir.c_str());
  if (!d) return errno;
  errno = 0;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names->push_back(name);
  }
  int err = errno;
  closedir(d);
  return err;
}

int posix_open_folder(int parent, const std::string& name, bool follow, int* fd) {
  const int f = openat(parent == kWorkingFolder ? AT_FDCWD : parent, name.c_str(),
                       O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
  if (f < 0) return errno;
  *fd = f;
  return 0;
}

int posix_scan_folder(int fd, void (*visit)(void* context, const DirEntry& entry), void* context) {
  // The listing reads a copy of the descriptor, which its closing closes; the folder's own
  // stays open for opening what is in it.
  const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return errno;
  DIR* d = fdopendir(copy);
  if (!d) {
    const int err = errno;
    close(copy);
    return err;
  }
  rewinddir(d);
  errno = 0;
  DirEntry entry;
  while (dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    entry.name = e->d_name;
    entry.kind = e->d_type == DT_REG   ? EntryKind::kFile
                 : e->d_type == DT_DIR ? EntryKind::kDirectory
                                       : EntryKind::kOther;
    if (e->d_type == DT_UNKNOWN) {  // some file systems don't say: ask without following
      struct stat st;
      entry.kind = fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ? EntryKind::kOther
                   : S_ISREG(st.st_mode)                                 ? EntryKind::kFile
                   : S_ISDIR(st.st_mode)                                 ? EntryKind::kDirectory
                                                                         : EntryKind::kOther;
    }
    visit(context, entry);
    errno = 0;
  }
  int err = errno;
  closedir(d);
  return err;
}

int posix_list_folder(int fd, std::vector<DirEntry>* entries) {
  return posix_scan_folder(
      fd,
      [](void* context, const DirEntry& entry) {
        static_cast<std::vector<DirEntry>*>(context)->push_back(entry);
      },
      entries);
}

bool posix_is_directory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool posix_is_regular_file(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Takes the descriptor `f` just opened for an input if it is a regular file.
int keep_if_regular(int f, int* fd, uint64_t* size) {
  if (f < 0) return errno;
  struct stat st;
  int err = fstat(f, &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : EINVAL;
  if (err) {
    close(f);
    return err;
  }
  *fd = f;
  *size = static_cast<uint64_t>(st.st_size);
  return 0;
}

int posix_open_input(const std::string& path, int* fd, uint64_t* size) {
  // Without blocking, and only a regular file: a match replaced by a FIFO or a device after
  // the search must not hang the run.
  return keep_if_regular(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK), fd, size);
}

int posix_open_input_at(int folder, const std::string& name, int* fd, uint64_t* size) {
  // A file swapped for a link after the listing is not followed out of the tree.
  return keep_if_regular(
      openat(folder, name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW), fd, size);
}

int posix_read_at(int fd, void* buf, size_t len, uint64_t offset, size_t* got) {
  *got = 0;
  char* p = static_cast<char*>(buf);
  while (*got < len) {
    ssize_t n = pread(fd, p + *got, len - *got, static_cast<off_t>(offset + *got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) break;
    *got += static_cast<size_t>(n);
  }
  return 0;
}

// A run's temporaries are locked while it lives (the lock goes with the descriptor, so with
// the process, however it ends): a private temporary no one holds was left by a killed run.
void hold_as_ours(int fd) { flock(fd, LOCK_EX | LOCK_NB); }

// "TEMPWAV-", six letters or digits, ".$$$": the names private temporaries are given.
bool is_private_temp_name(const char* name) {
  if (strlen(name) != 18 || memcmp(name, "TEMPWAV-", 8) != 0 || strcmp(name + 14, ".$$$") != 0)
    return false;
  for (int k = 8; k < 14; ++k)
    if (!isalnum(static_cast<unsigned char>(name[k]))) return false;
  return true;
}

void posix_remove_orphans(const std::string& dir) {
  const int folder = open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return;
  DIR* d = fdopendir(folder);
  if (!d) {
    close(folder);
    return;
  }
  const time_t now = time(nullptr);
  while (const dirent* e = readdir(d)) {
    if (!is_private_temp_name(e->d_name)) continue;
    // Only a regular file of this user's (others' can't be opened), no run holds, and that
    // is older than the moment between a run's creating a named temporary and locking it.
    const int f = openat(folder, e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (f < 0) continue;
    struct stat held, named;
    if (fstat(f, &held) == 0 && S_ISREG(held.st_mode) && held.st_uid == geteuid() &&
        now - held.st_mtime >= kOrphanAge && flock(f, LOCK_EX | LOCK_NB) == 0 &&
        fstatat(folder, e->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        named.st_dev == held.st_dev && named.st_ino == held.st_ino)
      unlinkat(folder, e->d_name, 0);
    close(f);
  }
  closedir(d);
}

int posix_create_temp(const std::string& dir, int* fd, std::string* name) {
  // mkostemps creates the file exclusively (O_EXCL), mode 0600, under a name it makes unique.
  std::string path = (dir.empty() || dir == "." ? "" : dir + "/") + "TEMPWAV-XXXXXX.$$$";
  int f = mkostemps(&path[0], 4, O_CLOEXEC);
  if (f < 0) return errno;
  hold_as_ours(f);
  *fd = f;
  *name = path;
  return 0;
}

// The user's file-creation mask, read once: reading it means setting it.
mode_t user_mask() {
  static const mode_t mask = [] {
    const mode_t m = umask(022);
    umask(m);
    return m;
  }();
  return mask;
}

int posix_publish_mode(int fd) { return fchmod(fd, 0666 & ~user_mask()) == 0 ? 0 : errno; }

int posix_create_unnamed(const std::string& dir, int* fd) {
#if defined(O_TMPFILE)
  // Naming the file later goes through /proc; without it there is no way to.
  static const bool can_name = access("/proc/self/fd", X_OK) == 0;
  if (!can_name) return ENOSYS;
  int f = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
  if (f < 0) return errno;
  *fd = f;
  return 0;
#else
  (void)dir, (void)fd;
  return ENOSYS;
#endif
}

int create_scratch_in(const std::string& dir, int* fd) {
  int f = -1;
#if defined(O_TMPFILE)
  f = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (f >= 0) {
    *fd = f;
    return 0;
  }
#endif
  // Where there are no unnamed files, a unique name removed at once comes to the same.
  std::string path = dir + "/brisonel-XXXXXX";
  f = mkostemp(&path[0], O_CLOEXEC);
  if (f < 0) return errno;
  unlink(path.c_str());
  *fd = f;
  return 0;
}

// In $TMPDIR, or in /tmp where that is unset or can't be used (missing, full, read-only).
int posix_create_scratch(int* fd) {
  const char* tmp = getenv("TMPDIR");
  if (tmp && *tmp && create_scratch_in(tmp, fd) == 0) return 0;
  return create_scratch_in("/tmp", fd);
}

int posix_link_unnamed(int fd, const std::string& path) {
  // A file given a private temporary's name is held first, so that no other run takes it
  // for one a killed run left; one linked to its final name needs no lock.
  const size_t leaf = path.find_last_of('/');
  if (is_private_temp_name(path.c_str() + (leaf == std::string::npos ? 0 : leaf + 1)))
    hold_as_ours(fd);
#if defined(AT_EMPTY_PATH)
  // Naming the descriptor itself saves the lookup through /proc, where the process may (the
  // system asks for the right to read any file); once refused, it isn't asked again.
  static bool by_descriptor = true;
  if (by_descriptor) {
    if (linkat(fd, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0) return 0;
    if (errno != ENOENT && errno != EPERM && errno != EINVAL) return errno;
    by_descriptor = false;
  }
#endif
  char self[64];
  snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  return linkat(AT_FDCWD, self, AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
}

int posix_reserve(int fd, uint64_t size) {
#if defined(__linux__)
  // A file system in memory (tmpfs, ramfs) has no blocks to lay out: allocating there only
  // clears pages that the writes then fill, and costs a tenth of the copy. The magic
  // numbers are those of Linux's <linux/magic.h>.
  struct statfs fs;
  if (fstatfs(fd, &fs) == 0 && (static_cast<uint32_t>(fs.f_type) == 0x01021994u ||
                                static_cast<uint32_t>(fs.f_type) == 0x858458F6u))
    return 0;
  // Not posix_fallocate, which writes zeros where the file system can't allocate.
  return fallocate(fd, 0, 0, static_cast<off_t>(size)) == 0 ? 0 : errno;
#else
  (void)fd, (void)size;
  return EOPNOTSUPP;
#endif
}

int posix_write_all(int fd, const void* buf, size_t len) {
  const char* p = static_cast<const char*>(buf);
  while (len > 0) {
    ssize_t n = write(fd, p, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    p += n;
    len -= static_cast<size_t>(n);
  }
  return 0;
}

int posix_write_two(int fd, const void* first, size_t first_len, const void* second,
                    size_t second_len) {
  iovec io[2] = {{const_cast<void*>(first), first_len}, {const_cast<void*>(second), second_len}};
  while (io[0].iov_len + io[1].iov_len > 0) {
    ssize_t n = writev(fd, io, 2);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    for (iovec& v : io) {
      size_t used = std::min(static_cast<size_t>(n), v.iov_len);
      v.iov_base = static_cast<char*>(v.iov_base) + used;
      v.iov_len -= used;
      n -= static_cast<ssize_t>(used);
    }
  }
  return 0;
}

int posix_copy_range(int in_fd, uint64_t offset, int out_fd, size_t len, size_t* copied) {
  // Reads and writes through one buffer of 1 MiB the process keeps. Measured against a
  // window mapped from the input (one copy, but each page mapped and unmapped) and against
  // copy_file_range and sendfile (which on ext4 take twice as long where the input's and the
  // output's offsets aren't aligned alike, as a WAV's samples after its 44-byte header never
  // are), this was the fastest on ext4 and on tmpfs; on ext4 smaller writes cost more. It is
  // safe on every file system, where a mapped read that fails on a network one can hang.
  constexpr size_t kBuffer = size_t{1} << 20;
  static std::unique_ptr<char[]> buffer;
  *copied = 0;
  if (!buffer) buffer.reset(new (std::nothrow) char[kBuffer]);
  if (!buffer) return ENOMEM;
  while (*copied < len) {
    const size_t want = std::min(kBuffer, len - *copied);
    const ssize_t got = pread(in_fd, buffer.get(), want, static_cast<off_t>(offset + *copied));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return got == 0 ? EIO : errno;
    // The bytes read are all written, or the copy stops where the write did.
    size_t put = 0;
    while (put < static_cast<size_t>(got)) {
      const ssize_t n = write(out_fd, buffer.get() + put, static_cast<size_t>(got) - put);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return n == 0 ? EIO : errno;
      put += static_cast<size_t>(n);
      *copied += static_cast<size_t>(n);
    }
  }
  return 0;
}

int posix_close_file(int fd) { return close(fd) == 0 ? 0 : errno; }

int posix_exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? 0 : errno;
}

bool posix_stat_entry(const std::string& path, EntryInfo* info) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return false;
  info->kind = S_ISREG(st.st_mode)   ? EntryKind::kFile
               : S_ISDIR(st.st_mode) ? EntryKind::kDirectory
                                     : EntryKind::kOther;
  info->device = static_cast<uint64_t>(st.st_dev);
  info->inode = static_cast<uint64_t>(st.st_ino);
  return true;
}

int posix_remove_file(const std::string& path) { return unlink(path.c_str()) == 0 ? 0 : errno; }

int posix_rename_file(const std::string& from, const std::string& to) {
#if defined(__linux__) && defined(RENAME_NOREPLACE)
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return errno;
#endif
  // Where the file system can't rename without replacing, a hard link gives the same
  // guarantee: link() fails with EEXIST on an existing target.
  if (link(from.c_str(), to.c_str()) != 0) return errno;
  unlink(from.c_str());
  return 0;
}

int posix_replace_file(const std::string& from, const std::string& to) {
  return rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int posix_write_console(int stream, const void* buf, size_t len) {
  return posix_write_all(stream == 2 ? STDERR_FILENO : STDOUT_FILENO, buf, len);
}

bool posix_console_is_terminal() { return isatty(STDOUT_FILENO) == 1; }

bool posix_errors_on_terminal() { return isatty(STDERR_FILENO) == 1; }

void (*g_on_interrupt)() = nullptr;

void interrupted(int sig) {
  if (g_on_interrupt) g_on_interrupt();
  signal(sig, SIG_DFL);
  raise(sig);
}

}  // namespace

namespace {

sigset_t interrupt_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, sig);
  return set;
}

}  // namespace

// Holds nest: interrupts come again when the outermost hold is released.
int g_holds = 0;

void hold_interrupts() {
  if (g_holds++ > 0) return;
  const sigset_t set = interrupt_set();
  sigprocmask(SIG_BLOCK, &set, nullptr);
}

void release_interrupts() {
  if (g_holds == 0 || --g_holds > 0) return;
  const sigset_t set = interrupt_set();
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

void remove_now(const char* path) { unlink(path); }

void catch_interrupts(void (*on_interrupt)()) {
  g_on_interrupt = on_interrupt;
  signal(SIGPIPE, SIG_IGN);
  struct sigaction sa = {};
  sa.sa_handler = interrupted;
  sa.sa_mask = interrupt_set();
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
}

int terminal_columns(int fd) {
  struct winsize size;
  return ioctl(fd, TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
}

void allow_many_open_files() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

const FileServices kPosixFiles = {
    posix_list_dir,
    posix_open_folder,
    posix_list_folder,
    posix_scan_folder,
    posix_is_directory,
    posix_is_regular_file,
    posix_open_input,
    posix_open_input_at,
    posix_read_at,
    posix_create_temp,
    posix_create_unnamed,
    posix_create_scratch,
    posix_link_unnamed,
    posix_publish_mode,
    posix_reserve,
    posix_write_all,
    posix_write_two,
    posix_copy_range,
    posix_close_file,
    posix_exists,
    posix_stat_entry,
    posix_remove_file,
    posix_rename_file,
    posix_replace_file,
    posix_write_console,
    posix_console_is_terminal,
    posix_errors_on_terminal,
    posix_exists,
    posix_rename_file,
    posix_remove_orphans,
};

const FileServices* g_files = &kPosixFiles;
