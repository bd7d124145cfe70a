// libFuzzer target for the disk image reader: the bytes are an image file, whose catalog is
// read and whose every resource fork is then read whole through its extents. Nothing may
// crash, hang or read outside the image, whatever the bytes.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "disk.h"
#include "platform.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A scratch file no name reaches: nothing is left behind when the process ends.
  static char path[] = "/tmp/brisonel-fuzz-image-XXXXXX";
  static int fd = [] {
    const int f = mkstemp(path);
    if (f >= 0) unlink(path);
    return f;
  }();
  if (fd < 0) abort();
  if (ftruncate(fd, 0) != 0 || (size && pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)))
    abort();
  ForkReader r;
  r.fd = fd;
  rebase(r, 0, size);
  std::vector<uint8_t> buf(64 * 1024);
  read_disk_image(r, [&](const HfsFork& fork) {
    // Every extent lies inside the image, and together they make the fork.
    uint64_t covered = 0;
    for (const Extent& e : fork.extents) {
      if (e.fork_pos != covered || e.file_pos > size || e.length > size - e.file_pos) abort();
      covered += e.length;
    }
    if (covered != fork.length) abort();
    rebase_extents(r, fork.extents, fork.length);
    for (uint64_t at = 0; at < fork.length && at < (1 << 20); at += buf.size())
      if (read_fork(r, at, buf.data(), buf.size()) == 0) abort();
  });
  return 0;
}
