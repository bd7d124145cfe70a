// A stand-in for the file services: it passes every call on to the POSIX services (in a
// test's temporary directory), records it, and can fail a chosen call on a chosen path with
// a chosen errno, or switch the long-name service off. Also a restorer for the option flags.
#ifndef BRISONEL_FAKE_PLATFORM_H
#define BRISONEL_FAKE_PLATFORM_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common.h"
#include "platform.h"

// Installs the stand-in for its lifetime and restores the previous services after.
struct ScopedFakeFiles {
  ScopedFakeFiles();
  ~ScopedFakeFiles();
  // Makes every later call of service `call` ("create_temp", "write_all", "read_at",
  // "close_file", "exists", "remove_file", "rename_file", "open_input", ...) on `path` fail
  // with `err`. For descriptor calls `path` is the name the descriptor was opened with, or
  // "<temp>" for a temporary output file; an empty `path` matches every path. `after` lets
  // that many matching calls pass first.
  void fail(const std::string& call, const std::string& path, int err, int after = 0);
  // Removes (or restores) the long-name service.
  void long_names(bool present);
  // Called before every service call with the service's name and path, so a test can change
  // the file system between two calls.
  std::function<void(const std::string& call, const std::string& path)> before;
  // The calls made so far, each as "service path".
  std::vector<std::string> calls;

  const FileServices* saved;
};

// Saves the option flags and restores them on destruction.
struct ScopedFlags {
  ScopedFlags();
  ~ScopedFlags();
  Options saved;
};

#endif  // BRISONEL_FAKE_PLATFORM_H
