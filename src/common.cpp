#include "common.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

int16_t verbose = 0;
int16_t short_names = 0;
int16_t no_output = 0;
int16_t avoid_collisions = 1;

size_t file_name_part(const std::string& path) {
  size_t cut = path.find_last_of("/\\");
  return cut == std::string::npos ? 0 : cut + 1;
}

namespace {

std::string* g_sink = nullptr;
int g_last_byte = -1;  // -1 until something is printed
bool g_failed = false;

void emit(const char* format, va_list args) {
  char small[512];
  va_list again;
  va_copy(again, args);
  int n = vsnprintf(small, sizeof small, format, args);
  if (n <= 0) {
    va_end(again);
    return;
  }
  const char* text = small;
  std::vector<char> big;
  if (static_cast<size_t>(n) >= sizeof small) {
    big.resize(static_cast<size_t>(n) + 1);
    vsnprintf(big.data(), big.size(), format, again);
    text = big.data();
  }
  va_end(again);
  if (g_sink)
    g_sink->append(text, static_cast<size_t>(n));
  else
    fwrite(text, 1, static_cast<size_t>(n), stdout);
  g_last_byte = static_cast<unsigned char>(text[n - 1]);
}

}  // namespace

void say(const char* format, ...) {
  va_list args;
  va_start(args, format);
  emit(format, args);
  va_end(args);
}

void say_failure(const char* format, ...) {
  g_failed = true;
  va_list args;
  va_start(args, format);
  emit(format, args);
  va_end(args);
}

int finish_output() {
  // The DOS shell began its prompt on a new line; a POSIX shell doesn't, so end the line here.
  if (g_last_byte != -1 && g_last_byte != '\n') say("\n");
  if (!g_sink) fflush(stdout);
  return g_failed ? kExitFailure : kExitOk;
}

void capture_output(std::string* sink) {
  if (!g_sink) fflush(stdout);
  g_sink = sink;
  g_last_byte = -1;
  g_failed = false;
}
