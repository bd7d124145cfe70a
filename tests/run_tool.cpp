/*
 * Helpers for tests that run the converter as a child process and compare the files it leaves. A
 * test enters a scratch directory, starts the tool with chosen limits and output targets, drains
 * its pipes, reaps it, and takes a snapshot of the directory to match against expected bytes. The
 * current directory is shared by the whole process, so scratch directories must nest, and a
 * started process must be finished to free its pipes and child.
 */
#include "run_tool.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace {

// Deletes depth first, since rmdir takes only empty directories. Failures are ignored, so what
// can't be removed stays behind.
void remove_tree(const std::string& path) {
  struct stat st;
  // lstat looks at a symbolic link itself, so the link is unlinked and its target is never
  // entered.
  if (lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    // A test may have taken away its directory's permissions; listing and emptying it needs them
    // back.
    chmod(path.c_str(), 0700);
    if (DIR* d = opendir(path.c_str())) {
      while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name != "." && name != "..") remove_tree(path + "/" + name);
      }
      closedir(d);
    }
    rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
}

// Reads until end of file or an error. On a pipe the end comes only once every copy of the write
// end is closed.
std::string read_fd(int fd) {
  std::string s;
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
  return s;
}

}  // namespace

// Moves on one character per match, so overlaps count: "aa" is found twice in "aaa".
size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

const char kBanner[] = "Macintosh SND resource -> Windows .WAV converter\nVersion 1.0 for POSIX\n";
const char kUsage[] =
    "\nUsage:  Brisonel [-S] [-L] [-V] <filespec> <filespec> ...\n"
    "   -V turns on verbose mode (-V- turns it back off on subsequent files)\n"
    "   -S uses short filenames instead of embedded resource names\n"
    "   -N No Output, show information only, do not generate .WAV files\n"
    "   -O Overwrite existing files;\n"
    "   (default is to rename output files to avoid name collisions).\n"
    "   <filespec> should be a Macintosh SND file resource fork.\n\n";

// Builds the 44-byte header and appends the samples as given, so 16-bit samples must already be
// low byte first.
Bytes wav_file(const Bytes& samples, uint32_t rate, uint16_t channels, uint16_t bits) {
  Bytes w;
  auto le = [&w](uint32_t v, int n) {
    for (int k = 0; k < n; ++k) w.push_back(static_cast<uint8_t>(v >> (8 * k)));
  };
  auto text = [&w](const char* s) {
    while (*s) w.push_back(static_cast<uint8_t>(*s++));
  };
  const uint32_t len = static_cast<uint32_t>(samples.size());
  // Bytes per sample frame: 2 channels of 16 bits give 4, and at 22050 Hz a byte rate of 88200.
  const uint32_t frame = channels * bits / 8u;
  // The RIFF size leaves out its own first 8 bytes: 44 - 8 = 36, plus the samples.
  text("RIFF"), le(36 + len, 4), text("WAVEfmt "), le(16, 4), le(1, 2), le(channels, 2);
  le(rate, 4), le(rate * frame, 4), le(frame, 2), le(bits, 2), text("data"), le(len, 4);
  w.insert(w.end(), samples.begin(), samples.end());
  return w;
}

namespace {

std::string hex_around(const Bytes& b, size_t at) {
  std::string s;
  char byte[4];
  // The window is clamped at the start of the data: for `at` = 20 it covers bytes 12 to 27, for
  // `at` = 3 bytes 0 to 10.
  const size_t from = at < 8 ? 0 : at - 8;
  for (size_t k = from; k < b.size() && k < at + 8; ++k) {
    snprintf(byte, sizeof byte, k == at ? "[%02x]" : " %02x", b[k]);
    s += byte;
  }
  return s;
}

}  // namespace

::testing::AssertionResult same_bytes(const Bytes& want, const Bytes& got) {
  // Stops at the first difference or at the end of the shorter side. If 3 wanted bytes begin a
  // result of 5, `at` is 3 and the lengths still make it a failure.
  size_t at = 0;
  while (at < want.size() && at < got.size() && want[at] == got[at]) ++at;
  if (at == want.size() && at == got.size()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << want.size() << " bytes wanted, " << got.size() << " got; first difference at " << at
         << "\n  want:" << hex_around(want, at) << "\n  got: " << hex_around(got, at);
}

::testing::AssertionResult same_files(const std::map<std::string, Bytes>& want,
                                      const std::map<std::string, Bytes>& got) {
  // Gathers every missing, different and extra file before failing, so one run shows the whole
  // picture.
  std::string problems;
  for (const auto& [name, bytes] : want) {
    auto it = got.find(name);
    if (it == got.end())
      problems += "\n  missing: " + name;
    else if (::testing::AssertionResult r = same_bytes(bytes, it->second); !r)
      problems += "\n  different: " + name + ": " + r.message();
  }
  for (const auto& [name, bytes] : got)
    if (!want.count(name)) problems += "\n  extra: " + name;
  if (problems.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << problems;
}

ScopedTempDir::ScopedTempDir() {
  char cwd[4096];
  if (!getcwd(cwd, sizeof cwd)) throw std::runtime_error("getcwd");
  // Saved before the chdir below, because the destructor needs it to get back.
  previous = cwd;
  const char* tmp = getenv("TMPDIR");
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/brisonel-test-XXXXXX";
  // mkdtemp writes the chosen name over the X's, so it needs a writable, NUL-terminated copy.
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp");
  path = buf.data();
  if (chdir(path.c_str()) != 0) throw std::runtime_error("chdir");
}

ScopedTempDir::~ScopedTempDir() {
  // Leaves the directory before deleting it. Being back where the constructor started also makes a
  // path from a relative TMPDIR resolve again.
  if (chdir(previous.c_str()) != 0) perror("chdir");
  remove_tree(path);
}

bool read_file(const std::string& path, Bytes* out) {
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return false;
  // Cleared only after the open succeeds; a read error later returns false with the bytes read so
  // far in `out`.
  out->clear();
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out->insert(out->end(), buf, buf + n);
  bool ok = !ferror(f);
  fclose(f);
  return ok;
}

// Maps each entry's name to its contents, one level deep. Directories and unreadable files get
// marker text as contents, so they still show up in comparisons. A directory that can't be opened
// gives an empty map.
std::map<std::string, Bytes> directory_snapshot(const std::string& dir) {
  std::map<std::string, Bytes> snap;
  DIR* d = opendir(dir.c_str());
  if (!d) return snap;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string path = dir + "/" + name;
    struct stat st;
    Bytes content;
    if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      std::string tag = "<dir>";
      content.assign(tag.begin(), tag.end());
    } else if (!read_file(path, &content)) {
      std::string tag = "<unreadable>";
      content.assign(tag.begin(), tag.end());
    }
    snap[name] = content;
  }
  closedir(d);
  return snap;
}

namespace {

// The capabilities that let root past file permissions.
const int kOverrides[] = {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER};

// Drops the overriding capabilities from this process's bounding set, which an exec then
// can't give back, even to root.
bool drop_privileges() {
  // Without root the file permissions are taken to apply already, and there is nothing to drop.
  if (geteuid() != 0) return true;
  for (int cap : kOverrides)
    if (prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) return false;
  return true;
}

}  // namespace

bool can_drop_privileges(std::string* why) {
  if (geteuid() != 0) return true;
  // Tried in a child, so that this process keeps what it has.
  pid_t pid = fork();
  // _exit skips the exit handlers and stdio buffers copied from the parent, which would otherwise
  // run or be written twice.
  if (pid == 0) _exit(drop_privileges() ? 0 : 1);
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    *why = "running as root without the right to drop capabilities (CAP_SETPCAP)";
    return false;
  }
  return true;
}

// Starts the tool and returns at once with the read ends of its pipes. If a pipe can't be made,
// the default ToolProcess comes back; if the fork fails, `pid` is negative and finish_tool skips
// the wait.
ToolProcess start_tool(const std::string& exe, const std::vector<std::string>& args,
                       const RunOptions& options) {
  ToolProcess p;
  int out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  // A descriptor wins over a path, and only with neither is stdout piped. Otherwise `out_fd` stays
  // -1.
  const bool capture_out = options.stdout_path.empty() && options.stdout_fd < 0;
  if ((capture_out && pipe(out_pipe) != 0) || pipe(err_pipe) != 0) return p;
  p.pid = fork();
  if (p.pid == 0) {
    int null_in = open("/dev/null", O_RDONLY);
    dup2(null_in, 0);
    if (capture_out) {
      dup2(out_pipe[1], 1);
      // The child must not keep a read end, or it would never see a broken pipe after the parent
      // closes its own.
      close(out_pipe[0]);
    } else if (options.stdout_fd >= 0) {
      dup2(options.stdout_fd, 1);
    } else {
      int out = open(options.stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      // Setup failures get exit statuses of their own: 125 for the output file, 126 for
      // privileges, 127 for the exec.
      if (out < 0) _exit(125);
      dup2(out, 1);
    }
    dup2(err_pipe[1], 2);
    close(err_pipe[0]);
    if (options.memory_limit > 0) {
      // Soft and hard limits are equal, so an unprivileged tool can't raise its own. Limits
      // outlast the exec.
      struct rlimit lim = {static_cast<rlim_t>(options.memory_limit),
                           static_cast<rlim_t>(options.memory_limit)};
      setrlimit(RLIMIT_AS, &lim);
    }
    if (options.cpu_seconds_limit > 0) {
      // Counts processor time, not elapsed time, so a tool that merely sleeps or blocks isn't
      // stopped by it.
      struct rlimit lim = {static_cast<rlim_t>(options.cpu_seconds_limit),
                           static_cast<rlim_t>(options.cpu_seconds_limit)};
      setrlimit(RLIMIT_CPU, &lim);
    }
    if (options.file_size_limit > 0) {
      // An ignored signal stays ignored across the exec, so a write past the limit fails with
      // EFBIG instead of killing the tool.
      signal(SIGXFSZ, SIG_IGN);
      struct rlimit lim = {static_cast<rlim_t>(options.file_size_limit),
                           static_cast<rlim_t>(options.file_size_limit)};
      setrlimit(RLIMIT_FSIZE, &lim);
    }
    if (options.unprivileged && !drop_privileges()) _exit(126);
    // Holds bare pointers into `prefix`, `exe` and `args`, which must stay alive and unchanged
    // until the exec.
    std::vector<char*> argv;
    // With BRISONEL_VALGRIND set the tool runs under memcheck, which fails the run (status
    // 99, report on stderr) on any memory error or leak.
    std::vector<std::string> prefix;
    if (getenv("BRISONEL_VALGRIND") && exe.find("brisonel") != std::string::npos)
      prefix = {"valgrind", "-q", "--error-exitcode=99", "--leak-check=full",
                "--errors-for-leak-kinds=definite"};
    for (const std::string& a : prefix) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(const_cast<char*>(exe.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // Returns only on failure. A name without a slash, such as valgrind, is looked up in PATH.
    execvp(argv[0], argv.data());
    _exit(127);
  }
  // The parent's write ends must go, or reading would never reach the end of file even after the
  // tool exits.
  if (capture_out) close(out_pipe[1]);
  close(err_pipe[1]);
  p.out_fd = out_pipe[0];
  p.err_fd = err_pipe[0];
  return p;
}

bool memory_is_measured() {
#ifdef BRISONEL_SANITIZED
  return false;
#else
  return getenv("BRISONEL_VALGRIND") == nullptr;
#endif
}

// Drains the pipes before waiting: a tool blocked on a full pipe would never exit, and the wait
// would never end.
ToolResult finish_tool(ToolProcess& p) {
  ToolResult result;
  // The tool writes little to stderr, so read stdout first.
  if (p.out_fd >= 0) result.out = read_fd(p.out_fd);
  if (p.err_fd >= 0) result.err = read_fd(p.err_fd);
  if (p.out_fd >= 0) close(p.out_fd);
  if (p.err_fd >= 0) close(p.err_fd);
  // Marks the descriptors as closed, so a second call can't close numbers since reused for other
  // files.
  p.out_fd = p.err_fd = -1;
  int status = 0;
  if (p.pid > 0 && waitpid(p.pid, &status, 0) == p.pid) {
    // Exactly one of the two tells the story: an exit gives its status and signal 0, a death by
    // signal gives status -1 and the signal's number.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  }
  return result;
}

ToolResult run_tool(const std::string& exe, const std::vector<std::string>& args,
                    const RunOptions& options) {
  ToolProcess p = start_tool(exe, args, options);
  return finish_tool(p);
}

ToolResult run_tool(const std::string& exe, const std::vector<std::string>& args,
                    long file_size_limit, bool unprivileged) {
  RunOptions options;
  options.file_size_limit = file_size_limit;
  options.unprivileged = unprivileged;
  return run_tool(exe, args, options);
}

std::map<std::string, Bytes> converted_files(const std::string& name, const Bytes& input,
                                             const std::vector<std::string>& switches,
                                             ToolResult* result) {
  // Removed with its contents on return, by which time the outputs are in memory.
  ScopedTempDir dir;
  EXPECT_TRUE(write_file(name, input));
  std::vector<std::string> args = switches;
  args.push_back(name);
  *result = run_tool(BRISONEL_EXE, args);
  auto files = directory_snapshot();
  // The input was written here too; without it only what the tool made is left.
  files.erase(name);
  return files;
}

// Decodes all of `data` in one call from a fresh state. `channels` must not be 0.
Bytes decoded_whole(Codec codec, unsigned channels, const Bytes& data) {
  const CodecShape shape = codec_shape(codec);
  // A frame is one packet per channel, and a partial one at the end is ignored: with 2 channels
  // and 34-byte packets, 100 bytes hold 100 / 68 = 1 frame.
  const size_t frames = data.size() / (channels * shape.packet_bytes);
  Bytes out(frames * channels * shape.samples_per_packet * shape.wav_bits / 8);
  DecodeState state;
  EXPECT_EQ(out.size(), decode_frames(codec, state, channels, data.data(), frames, out.data()));
  return out;
}
