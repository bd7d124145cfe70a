// Test helpers: a scoped temporary working directory, file reading, and running the built
// tool as a child process with its output captured.
#ifndef BRISONEL_RUN_TOOL_H
#define BRISONEL_RUN_TOOL_H

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "codec.h"
#include "fork_builder.h"

// The tool's banner, the first two lines of every run, and the usage block after it.
extern const char kBanner[];
extern const char kUsage[];

// The WAV file the tool writes for `samples` at the output `rate` (8-bit mono unless told
// otherwise), built here from the format's layout rather than by the tool's code.
Bytes wav_file(const Bytes& samples, uint32_t rate, uint16_t channels = 1, uint16_t bits = 8);

// Succeeds when `got` holds exactly the bytes of `want`; otherwise says where they first
// differ, with the bytes around that place in hex.
::testing::AssertionResult same_bytes(const Bytes& want, const Bytes& got);
// Succeeds when the two directory snapshots hold the same names with the same contents;
// otherwise names each file that is missing, extra or different.
::testing::AssertionResult same_files(const std::map<std::string, Bytes>& want,
                                      const std::map<std::string, Bytes>& got);

// Makes a fresh temporary directory and makes it the current one; on destruction goes back
// and removes it with everything in it.
struct ScopedTempDir {
  ScopedTempDir();
  ~ScopedTempDir();
  std::string path;
  std::string previous;
};

// The whole content of `path`, and whether it could be read.
bool read_file(const std::string& path, Bytes* out);
// Every entry of the current directory (but "." and ".."), name to content; directories
// and unreadable entries map to "<dir>" / "<unreadable>".
std::map<std::string, Bytes> directory_snapshot(const std::string& dir = ".");

struct ToolResult {
  std::string out;
  std::string err;
  int status = -1;  // exit status, or -1 if the tool did not exit normally
  int signal = 0;   // the signal that ended it, if one did
};

// Whether a run's memory is the tool's own, so that a limit on it means something: not when
// it was built with the sanitizers or runs under valgrind.
bool memory_is_measured();

// How to run the tool. By default its standard output is captured.
struct RunOptions {
  long file_size_limit = 0;
  long memory_limit = 0;  // bytes of address space the tool may have, when nonzero
  // CPU seconds the tool may use, when nonzero: a guard against hangs, far above its needs
  // (it is then ended by SIGXCPU or SIGKILL)
  long cpu_seconds_limit = 0;
  bool unprivileged = false;
  std::string stdout_path;  // standard output goes to this file instead
  int stdout_fd = -1;       // or to this descriptor
};

// A tool started and not yet waited for.
struct ToolProcess {
  int pid = -1;
  int out_fd = -1;  // its captured standard output, if captured
  int err_fd = -1;
};

// Starts `exe` with `args` in the current directory, with no standard input.
ToolProcess start_tool(const std::string& exe, const std::vector<std::string>& args,
                       const RunOptions& options);
// Reads what the tool printed until it ends, and waits for it.
ToolResult finish_tool(ToolProcess& p);
ToolResult run_tool(const std::string& exe, const std::vector<std::string>& args,
                    const RunOptions& options);

// Runs `exe` with `args` in the current directory, with no standard input. `file_size_limit`,
// when nonzero, caps the size of the files the tool may write (SIGXFSZ ignored, so a write
// past it fails with EFBIG). With `unprivileged`, a tool started as root runs without the
// capabilities that override file permissions (dropped from its bounding set, so the exec
// can't give them back), so that permissions hold for it; where they can't be dropped the
// tool is not run and the status is 126.
// True when a child can be run without the capabilities that override file permissions:
// always for an ordinary user; for root, when it may drop them. Sets `why` when not.
bool can_drop_privileges(std::string* why);

ToolResult run_tool(const std::string& exe, const std::vector<std::string>& args,
                    long file_size_limit = 0, bool unprivileged = false);

// How many times `part` occurs in `text` (overlapping ones too).
size_t count_of(const std::string& text, const std::string& part);

// Runs the tool with `switches` and then `name` in a fresh temporary directory holding only
// `input` as `name`; gives the files it left there, the input left out, and sets `result`.
std::map<std::string, Bytes> converted_files(const std::string& name, const Bytes& input,
                                             const std::vector<std::string>& switches,
                                             ToolResult* result);

// What the tool's decoder makes of `data`, whole packet frames of `codec` in `channels`; the
// decoder itself is checked against ffmpeg in codec_test.
Bytes decoded_whole(Codec codec, unsigned channels, const Bytes& data);

#endif  // BRISONEL_RUN_TOOL_H
