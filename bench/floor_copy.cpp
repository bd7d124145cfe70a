// A floor for the bulk benchmark (B1): the least a program does to write the WAV files
// `brisonel -O` writes for 8-bit sounds whose samples lie whole in a fork. For each line of
// a manifest (INPUT START END RATE OUTPUT, tab-separated, as the bench takes them from the
// tool's --json listing, untimed) it creates the output, allocates it at once, writes the
// 44-byte header and copies the samples with pread and write through a buffer of 1 MiB.
// It checks nothing the bench's forks can't break.
// Usage: floor_copy MANIFEST
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

void put_le16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void put_le32(uint8_t* p, uint32_t v) {
  put_le16(p, v & 0xFFFF);
  put_le16(p + 2, v >> 16);
}

// The header of an 8-bit mono PCM WAV of `length` samples at `rate`.
void wav_header(uint8_t* h, uint32_t length, uint32_t rate) {
  memcpy(h, "RIFF", 4);
  put_le32(h + 4, 36 + length);
  memcpy(h + 8, "WAVEfmt ", 8);
  put_le32(h + 16, 16);
  put_le16(h + 20, 1);
  put_le16(h + 22, 1);
  put_le32(h + 24, rate);
  put_le32(h + 28, rate);
  put_le16(h + 32, 1);
  put_le16(h + 34, 8);
  memcpy(h + 36, "data", 4);
  put_le32(h + 40, length);
}

bool copy_one(const std::string& input, uint64_t start, uint64_t end, uint32_t rate,
              const std::string& output, std::vector<char>& buffer) {
  const int in = open(input.c_str(), O_RDONLY | O_CLOEXEC);
  const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (in < 0 || out < 0) return false;
  const uint64_t length = end - start;
  posix_fallocate(out, 0, static_cast<off_t>(44 + length));
  uint8_t header[44];
  wav_header(header, static_cast<uint32_t>(length), rate);
  bool ok = write(out, header, 44) == 44;
  for (uint64_t done = 0; ok && done < length;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), length - done));
    const ssize_t got = pread(in, buffer.data(), want, static_cast<off_t>(start + done));
    ok = got > 0 && write(out, buffer.data(), static_cast<size_t>(got)) == got;
    done += got > 0 ? static_cast<uint64_t>(got) : 0;
  }
  close(in);
  return close(out) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: floor_copy MANIFEST\n");
    return 2;
  }
  FILE* manifest = fopen(argv[1], "r");
  if (!manifest) return 2;
  std::vector<char> buffer(1 << 20);
  char line[8192];
  int status = 0;
  while (fgets(line, sizeof line, manifest)) {
    char* fields[5];
    char* at = line;
    for (char*& f : fields) {
      f = at;
      at = at ? strpbrk(at, "\t\n") : nullptr;
      if (at) *at++ = '\0';
    }
    if (!fields[4]) continue;
    if (!copy_one(fields[0], strtoull(fields[1], nullptr, 10), strtoull(fields[2], nullptr, 10),
                  static_cast<uint32_t>(strtoul(fields[3], nullptr, 10)), fields[4], buffer))
      status = 1;
  }
  fclose(manifest);
  return status;
}
