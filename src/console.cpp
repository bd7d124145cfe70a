#include "console.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common.h"
#include "json.h"
#include "platform.h"

bool g_json_output = false;

namespace {

std::string* g_sink = nullptr;
int g_last_byte = -1;  // -1 until something is printed
bool g_failed = false;
bool& g_json = g_json_output;  // only JSON objects reach standard output

// The longest name or type a listing line shows: a resource name's limit.
constexpr size_t kMaxListedText = 255;

// Console output collects here and goes to stdout in large pieces.
constexpr size_t kPendingSize = 64 * 1024;
char g_pending[kPendingSize];
size_t g_pending_len = 0;

// The errno of the first failed write to standard output; later output is dropped then.
int g_write_error = 0;
// Standard output is a terminal: each line goes to it as soon as it is complete.
int g_terminal = -1;  // -1 until asked

bool on_terminal() {
  if (g_terminal < 0) g_terminal = !g_sink && g_files->console_is_terminal() ? 1 : 0;
  return g_terminal == 1;
}

// What the run has read and written: for the status line and the JSON stream's last object.
struct Totals {
  uint64_t files = 0, forks = 0, sounds = 0, bytes = 0;
};
Totals g_totals;

// The status line of progress_start().
struct Progress {
  bool enabled = false;
  bool shown = false;  // a status line is on the terminal now
  bool drawn_once = false;
  std::chrono::steady_clock::time_point start, drawn;
  std::string current;
};
Progress g_progress;

constexpr char kEraseLine[] = "\r\033[K";

void erase_progress() {
  if (!g_progress.shown) return;
  g_files->write_console(2, kEraseLine, sizeof kEraseLine - 1);
  g_progress.shown = false;
}

void draw_progress() {
  const auto now = std::chrono::steady_clock::now();
  // Ten times a second at most, also where the listing erases it between draws.
  if (now - g_progress.start < std::chrono::seconds(1) ||
      (g_progress.drawn_once && now - g_progress.drawn < std::chrono::milliseconds(100)))
    return;
  g_progress.drawn = now;
  g_progress.drawn_once = true;
  // The current input's last 40 bytes at most, as the console shows names.
  std::string current = printable(g_progress.current);
  if (current.size() > 40) {
    // Cut at a character, not inside one.
    size_t from = current.size() - 37;
    while (from < current.size() && (static_cast<unsigned char>(current[from]) & 0xC0) == 0x80)
      ++from;
    current = "..." + current.substr(from);
  }
  char line[256];
  const int n = snprintf(line, sizeof line,
                         "\rbrisonel: %llu files read, %llu forks, %llu sounds written (%.1f MB): "
                         "%s\033[K",
                         static_cast<unsigned long long>(g_totals.files),
                         static_cast<unsigned long long>(g_totals.forks),
                         static_cast<unsigned long long>(g_totals.sounds),
                         static_cast<double>(g_totals.bytes) / 1e6, current.c_str());
  if (n <= 0) return;
  // Cut to the terminal's width (less one column, where a terminal would wrap), at a
  // character: a line that wraps leaves a line behind at every draw.
  const size_t text_end = std::min(static_cast<size_t>(n), sizeof line - 1) - 3;  // "\033[K"
  const int columns = terminal_columns(2);
  const size_t room = (columns > 1 ? static_cast<size_t>(columns) : 80) - 1;
  const std::string text(line, text_end);
  size_t end = 1;  // after the '\r'
  for (size_t shown = 0; end < text_end && shown < room; ++shown) end = utf8_char_end(text, end);
  memcpy(line + end, "\033[K", 3);
  g_files->write_console(2, line, end + 3);
  g_progress.shown = true;
}

void send(const char* text, size_t len) {
  // A status line on the terminal makes room for the listing.
  if (g_progress.shown && on_terminal()) erase_progress();
  if (g_sink) {
    g_sink->append(text, len);
  } else if (len > 0 && g_write_error == 0) {
    g_write_error = g_files->write_console(1, text, len);
  }
}

// The interrupt handler writes out what is pending: what has been sent must be gone from it
// when the handler can run, or it would be written twice.
void flush_pending() {
  if (g_pending_len == 0) return;
  hold_interrupts();
  send(g_pending, g_pending_len);
  g_pending_len = 0;
  release_interrupts();
}

// Sends the pending output up to its last line break, keeping the unfinished line.
void flush_lines() {
  size_t end = g_pending_len;
  while (end > 0 && g_pending[end - 1] != '\n') --end;
  if (end == 0) return;
  hold_interrupts();
  send(g_pending, end);
  memmove(g_pending, g_pending + end, g_pending_len - end);
  g_pending_len -= end;
  release_interrupts();
}

template <size_t N>
inline char* put_literal(char* at, const char (&text)[N]) {
  memcpy(at, text, N - 1);
  return at + N - 1;
}

// %u
inline char* put_unsigned(char* at, unsigned long v) { return put_decimal(at, v); }

// %d
inline char* put_signed(char* at, long v) {
  if (v < 0) *at++ = '-';
  return put_unsigned(at,
                      v < 0 ? 0UL - static_cast<unsigned long>(v) : static_cast<unsigned long>(v));
}

// The two hex digits of each byte, lower and upper case, so that a hex number takes half the
// steps.
struct HexPairs {
  char pairs[2][512];
  HexPairs() {
    for (int c = 0; c < 2; ++c) {
      const char* digits = c ? "0123456789ABCDEF" : "0123456789abcdef";
      for (int b = 0; b < 256; ++b) {
        pairs[c][2 * b] = digits[b >> 4];
        pairs[c][2 * b + 1] = digits[b & 0xF];
      }
    }
  }
};
const HexPairs kHex;

// `v` in hex, at least `width` digits, zero-padded; upper-case digits if `upper`. The digit
// count comes from the value's own 64 bits, whatever the width of `long` on this machine.
inline char* put_hex(char* at, uint64_t v, size_t width, bool upper) {
  size_t n = (64 - static_cast<size_t>(__builtin_clzll(v | 1)) + 3) / 4;
  if (n < width) n = width;
  const char* pairs = kHex.pairs[upper];
  char* end = at + n;
  char* p = end;
  for (; p - at >= 2; v >>= 8) {
    p -= 2;
    memcpy(p, pairs + 2 * (v & 0xFF), 2);
  }
  if (p > at) *--p = pairs[2 * (v & 0xF) + 1];
  return end;
}

// %-<width>s with `len` = strlen(text): the spaces are laid first, at least 32 of them, and
// the text over them; what follows overwrites the spaces past the width.
inline char* put_left(char* at, const char* text, size_t len, size_t width) {
  // A fixed-size fill is a few stores; only a wide column (a UTF-8 name's) takes a call.
  if (width <= 32)
    memset(at, ' ', 32);
  else
    memset(at, ' ', width);
  copy_small(at, text, len);
  return at + (len > width ? len : width);
}

// What every message does once it is in the pending output.
void message_done() {
  if (g_pending_len > 0) g_last_byte = static_cast<unsigned char>(g_pending[g_pending_len - 1]);
  // A test's sink sees each message whole as soon as it is printed; a terminal each line.
  if (g_sink)
    flush_pending();
  else if (on_terminal())
    flush_lines();
}

// Formats a message straight into the pending output; one that doesn't fit in what is left
// goes in after a flush, and one larger than the whole buffer is sent by itself.
void emit(const char* format, va_list args) {
  va_list again;
  va_copy(again, args);
  const int n = vsnprintf(g_pending + g_pending_len, kPendingSize - g_pending_len, format, args);
  if (n > 0) {
    const size_t len = static_cast<size_t>(n);
    if (len < kPendingSize - g_pending_len) {
      g_pending_len += len;
    } else {
      flush_pending();
      if (len < kPendingSize) {
        vsnprintf(g_pending, kPendingSize, format, again);
        g_pending_len = len;
      } else {
        std::vector<char> text(len + 1);
        vsnprintf(text.data(), text.size(), format, again);
        send(text.data(), len);
        g_last_byte = static_cast<unsigned char>(text[len - 1]);
      }
    }
  }
  va_end(again);
  message_done();
}

// Room for a message of up to `max` bytes (at most the pending buffer's size) at the end of
// the pending output: where to write it.
char* room(size_t max) {
  if (kPendingSize - g_pending_len < max) flush_pending();
  return g_pending + g_pending_len;
}

// Ends a message written into room() up to `end`.
void said(char* end) {
  g_pending_len = static_cast<size_t>(end - g_pending);
  message_done();
}

}  // namespace

void say_text(const std::string& text, size_t width) {
  if (g_json) return;
  const size_t pad = text.size() < width ? width - text.size() : 0;
  if (text.size() + pad <= kPendingSize) {
    char* at = room(text.size() + pad);
    memcpy(at, text.data(), text.size());
    memset(at + text.size(), ' ', pad);
    said(at + text.size() + pad);
    return;
  }
  // Longer than the buffer: sent as it is, without a copy.
  flush_pending();
  send(text.data(), text.size());
  g_last_byte = static_cast<unsigned char>(text.back());
  message_done();
}

void set_json_output(bool on) { g_json = on; }

namespace {

// The JSON stream's first object has been printed.
bool g_json_started = false;

// The version of the JSON stream's layout, which its first object gives: programs check it.
constexpr int kJsonFormat = 1;

}  // namespace

void say_json(std::string_view object) {
  if (!g_json_started) {
    g_json_started = true;
    say_json(std::string("{\"type\":\"start\",\"tool\":\"brisonel\",\"version\":\"1.0\",") +
             "\"format\":" + std::to_string(kJsonFormat) + "}");
  }
  if (object.size() + 1 > kPendingSize) {  // a line longer than the buffer goes by itself
    flush_pending();
    send(object.data(), object.size());
    send("\n", 1);
    g_last_byte = '\n';
    return;
  }
  char* at = room(object.size() + 1);
  memcpy(at, object.data(), object.size());
  at[object.size()] = '\n';
  said(at + object.size() + 1);
}

void say_type_line(const char* type, int16_t items) {
  if (g_json) return;
  const size_t len = strnlen(type, kMaxListedText);
  char* at = room(len + 64);
  at = put_literal(at, "\n  Resource type: ");
  at = copy_small(at, type, len);
  at = put_literal(at, ";  Items: ");
  said(put_signed(at, items));
}

void say_resource_line(int16_t index, const char* name, size_t len, uint64_t offset,
                       const int16_t* id, bool utf8) {
  if (g_json) return;
  // A name is a C string on the console: a zero byte inside it ends what is shown.
  len = strnlen(name, len);
  char* at = room(2 * len + 112);
  at = put_literal(at, "\n    ");
  at = put_signed(at, index);
  at = put_literal(at, ". Name: ");
  // A UTF-8 name fills its column by characters: its bytes past its characters add width.
  at = put_left(at, name, len, utf8 ? 30 + (len - utf8_length(name, len)) : 30);
  if (id) {
    at = put_literal(at, "  ID ");
    at = put_signed(at, *id);
  }
  at = put_literal(at, "  Data at offset ");
  said(put_hex(at, offset, 8, false));
}

void say_command_line(uint16_t code) {
  if (g_json) return;
  char* at = room(32);
  at = put_literal(at, "\n      Command: ");
  said(put_hex(at, code, 4, true));
}

void say_sound_location(uint64_t start, uint64_t end, unsigned rate) {
  if (g_json) return;
  char* at = room(80);
  at = put_literal(at, "        ");
  at = put_hex(at, start, 8, false);
  at = put_literal(at, " - ");
  at = put_hex(at, end, 8, false);
  at = put_literal(at, " at ");
  at = put_unsigned(at, rate);
  said(put_literal(at, "hz"));
}

void say(const char* format, ...) {
  if (g_json) return;
  va_list args;
  va_start(args, format);
  emit(format, args);
  va_end(args);
}

void say_failure(const char* format, ...) {
  g_failed = true;
  if (g_json) return;
  va_list args;
  va_start(args, format);
  emit(format, args);
  va_end(args);
}

void progress_start() {
  g_progress = Progress();
  // Never on a terminal that can't erase a line.
  const char* term = getenv("TERM");
  g_progress.enabled =
      !g_sink && g_files->errors_on_terminal() && !(term && strcmp(term, "dumb") == 0);
  g_progress.start = std::chrono::steady_clock::now();
}

void progress_file(const std::string& shown) {
  ++g_totals.files;
  if (!g_progress.enabled) return;
  g_progress.current = shown;
  draw_progress();
}

void progress_fork() {
  ++g_totals.forks;
  if (!g_progress.enabled) return;
  draw_progress();
}

uint64_t forks_walked() { return g_totals.forks; }

void progress_sound(uint64_t bytes) {
  ++g_totals.sounds;
  g_totals.bytes += bytes;
  if (!g_progress.enabled) return;
  draw_progress();
}

void say_note(const char* format, ...) {
  // On a terminal, standard output's line is ended first, so that the note starts a line of
  // its own (the end of the run then adds none).
  if (!g_sink && on_terminal() && g_last_byte != -1 && g_last_byte != '\n') say("\n");
  if (!g_sink) flush_pending();
  erase_progress();
  char line[1024] = "brisonel: ";
  const size_t prefix = strlen(line);
  va_list args;
  va_start(args, format);
  const int n = vsnprintf(line + prefix, sizeof line - prefix - 1, format, args);
  va_end(args);
  if (n < 0) return;
  size_t len = std::min(prefix + static_cast<size_t>(n), sizeof line - 2);
  line[len] = '\0';
  // With --json the line is an object of the stream too, so that a program reading standard
  // output alone misses nothing.
  if (g_json) say_json("{\"type\":\"notice\",\"text\":" + json_string(line + prefix) + "}");
  line[len++] = '\n';
  g_files->write_console(2, line, len);
}

void sync_console() {
  if (!g_sink && on_terminal()) flush_pending();
}

void flush_console_on_interrupt() {
  if (g_progress.shown) g_files->write_console(2, kEraseLine, sizeof kEraseLine - 1);
  // Only whole messages are counted in g_pending_len, so what goes out is never cut short.
  if (!g_sink && g_write_error == 0 && g_pending_len > 0)
    g_files->write_console(1, g_pending, g_pending_len);
}

int finish_output() {
  erase_progress();
  if (g_json) {
    // The stream's last object: the run's totals and its exit status.
    char end[200];
    snprintf(end, sizeof end,
             "{\"type\":\"end\",\"files\":%llu,\"forks\":%llu,\"sounds\":%llu,\"bytes\":%llu,"
             "\"status\":%d}",
             static_cast<unsigned long long>(g_totals.files),
             static_cast<unsigned long long>(g_totals.forks),
             static_cast<unsigned long long>(g_totals.sounds),
             static_cast<unsigned long long>(g_totals.bytes), g_failed ? kExitFailure : kExitOk);
    say_json(end);
  }
  // The DOS shell began its prompt on a new line; a POSIX shell doesn't, so end the line here.
  if (g_last_byte != -1 && g_last_byte != '\n') say("\n");
  flush_pending();
  if (g_write_error != 0) {
    // A reader that stopped reading (a pipe closed early) knows it; anything else is said.
    if (g_write_error != EPIPE) {
      char line[160];
      const int n = snprintf(line, sizeof line, "brisonel: error writing standard output: %s\n",
                             strerror(g_write_error));
      if (n > 0) g_files->write_console(2, line, static_cast<size_t>(n));
    }
    return kExitFailure;
  }
  return g_failed ? kExitFailure : kExitOk;
}

void capture_output(std::string* sink) {
  flush_pending();
  g_sink = sink;
  g_last_byte = -1;
  g_failed = false;
  g_write_error = 0;
  g_terminal = -1;
  g_json_started = false;
  g_totals = Totals();
}

namespace {

// Each byte as the console shows it: control bytes as '?', every other byte as itself.
struct PrintableTable {
  char shown[256];
  PrintableTable() {
    for (int c = 0; c < 256; ++c)
      shown[c] = (c >= 0x01 && c <= 0x1F) || c == 0x7F ? '?' : static_cast<char>(c);
  }
};
const PrintableTable kPrintable;

}  // namespace

void make_printable(char* text, size_t len) {
  for (size_t k = 0; k < len; ++k) text[k] = kPrintable.shown[static_cast<unsigned char>(text[k])];
}

std::string printable(const std::string& text) {
  std::string shown;
  shown.reserve(text.size());
  for (size_t k = 0; k < text.size(); ++k) {
    const unsigned char c = static_cast<unsigned char>(text[k]);
    if (c == 0xC2 && k + 1 < text.size() && static_cast<unsigned char>(text[k + 1]) >= 0x80 &&
        static_cast<unsigned char>(text[k + 1]) <= 0x9F) {
      shown += '?';  // a C1 control character in UTF-8
      ++k;
    } else {
      shown += c == 0 ? '?' : kPrintable.shown[c];
    }
  }
  return shown;
}
