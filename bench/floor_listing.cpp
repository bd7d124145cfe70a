// A floor for the listing benchmarks: the least a program can do to print what `brisonel
// -N -V` prints for the bench's forks (B3), or to walk their commands as `brisonel -N` does
// (B7, with `--quiet`). It reads each fork whole and formats straight into one output buffer;
// it checks nothing a bench fork can't break and knows nothing but what the bench's forks
// hold (format 1 'snd ' resources of standard headers). Written from the fork layout in
// src/resfork.h; the bench compares its output with the tool's, byte for byte.
// Usage: floor_listing [--quiet] FORK...
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t* p) { return uint32_t{be16(p)} << 16 | be16(p + 2); }

// What is printed, written out a MiB at a time.
char g_out[2 << 20];
size_t g_len = 0;

void put(const char* text, size_t n) {
  memcpy(g_out + g_len, text, n);
  g_len += n;
}
void put(const char* text) { put(text, strlen(text)); }

void put_format(const char* format, ...) __attribute__((format(printf, 1, 2)));
void put_format(const char* format, ...) {
  char line[512];
  va_list args;
  va_start(args, format);
  const int n = vsnprintf(line, sizeof line, format, args);
  va_end(args);
  if (n > 0)
    put(line, static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1);
}

// The number `v` in decimal, or in `width` lower-case hex digits (at least).
void put_decimal(uint32_t v) {
  char digits[12];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v);
  while (n) g_out[g_len++] = digits[--n];
}
void put_hex(uint32_t v, int width) {
  static const char kDigits[] = "0123456789abcdef";
  char digits[8];
  int n = 0;
  do {
    digits[n++] = kDigits[v & 15];
    v >>= 4;
  } while (v);
  for (int k = n; k < width; ++k) g_out[g_len++] = '0';
  while (n) g_out[g_len++] = digits[--n];
}
// `text`, padded with spaces to `width`.
void put_padded(const char* text, size_t width) {
  const size_t n = strlen(text);
  put(text, n);
  if (n < width) {
    memset(g_out + g_len, ' ', width - n);
    g_len += width - n;
  }
}

void flush() {
  fwrite(g_out, 1, g_len, stdout);
  g_len = 0;
}

// The commands of the 'snd ' at `start`: listed, or with `quiet` only walked (what a
// quiet run must still look at: each buffer command's header and whether its samples fit).
uint64_t g_sounds = 0;
void sound(const std::vector<uint8_t>& f, uint32_t start, bool quiet) {
  const uint8_t* r = f.data() + start;
  const uint16_t entries = be16(r + 2);
  const uint8_t* c = r + 4 + 6 * entries;
  const uint16_t commands = be16(c);
  c += 2;
  for (uint16_t k = 0; k < commands; ++k, c += 8) {
    const uint16_t code = be16(c);
    if (g_len > (1 << 20)) flush();
    if (!quiet) {
      static const char kDigits[] = "0123456789ABCDEF";
      const char text[] = {'\n',
                           ' ',
                           ' ',
                           ' ',
                           ' ',
                           ' ',
                           ' ',
                           'C',
                           'o',
                           'm',
                           'm',
                           'a',
                           'n',
                           'd',
                           ':',
                           ' ',
                           kDigits[code >> 12],
                           kDigits[code >> 8 & 15],
                           kDigits[code >> 4 & 15],
                           kDigits[code & 15]};
      put(text, sizeof text);
    }
    if (code != 0x8051 && code != 0x8050) continue;
    const uint8_t* h = r + be32(c + 4);
    const uint32_t begin = static_cast<uint32_t>(h - f.data()) + 22 + be32(h);
    const uint32_t end = begin + be32(h + 4);
    if (!quiet) {
      put("        ");
      put_hex(begin, 8);
      put(" - ");
      put_hex(end, 8);
      put(" at ");
      put_decimal(be16(h + 8));
      put("hz");
    } else if (end <= f.size()) {
      ++g_sounds;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  int first = 1;
  const bool quiet = argc > 1 && strcmp(argv[1], "--quiet") == 0;
  if (quiet) first = 2;
  put("Macintosh SND resource -> Windows .WAV converter\nVersion 1.0 for POSIX\n");
  std::vector<uint8_t> f;
  for (int a = first; a < argc; ++a) {
    FILE* in = fopen(argv[a], "rb");
    if (!in) return 1;
    fseek(in, 0, SEEK_END);
    f.resize(static_cast<size_t>(ftell(in)));
    fseek(in, 0, SEEK_SET);
    if (fread(f.data(), 1, f.size(), in) != f.size()) return 1;
    fclose(in);
    const uint32_t data = be32(f.data()), map = be32(f.data() + 4);
    const uint8_t* m = f.data() + map;
    const uint8_t* types = m + be16(m + 24);
    const uint8_t* names = m + be16(m + 26);
    const int type_count = be16(m + 28) + 1;
    put_format("\nFile: %-12s   ", argv[a]);
    for (int t = 0; t < type_count; ++t) {
      const uint8_t* e = types + 2 + 8 * t;
      const int count = be16(e + 4) + 1;
      const uint8_t* refs = types + be16(e + 6);
      const bool snd = memcmp(e, "snd ", 4) == 0;
      if (!quiet)
        put_format("\n  Resource type: %.4s;  Items: %d", reinterpret_cast<const char*>(e), count);
      for (int i = 0; i < count; ++i) {
        const uint8_t* ref = refs + 12 * i;
        const uint32_t at = data + (be32(ref + 4) & 0xFFFFFF);
        char name[256] = "";
        if (be16(ref + 2) != 0xFFFF) {
          const uint8_t* n = names + be16(ref + 2);
          memcpy(name, n + 1, n[0]);
          name[n[0]] = '\0';
        }
        if (quiet) {
          if (snd) {
            put_padded(name, 20);
            put("   ");
          }
        } else {
          put("\n    ");
          put_decimal(static_cast<uint32_t>(i + 1));
          put(". Name: ");
          put_padded(name, 30);
          put("  Data at offset ");
          put_hex(at, 8);
        }
        if (snd) sound(f, at + 4, quiet);
        if (g_len > (1 << 20)) flush();
      }
    }
  }
  put("\n");
  flush();
  return g_sounds == ~uint64_t{0};  // the walk's count is used, so it isn't left out
}
