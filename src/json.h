// One JSON object on one line, built field by field, for the --json listing. Strings are
// written as JSON strings of UTF-8: valid UTF-8 as it is, any byte that isn't part of a valid
// sequence as U+FFFD; control characters (C0, DEL and C1) escaped.
#ifndef BRISONEL_JSON_H
#define BRISONEL_JSON_H

#include <cstdint>
#include <string>

struct JsonLine {
  std::string text;
  // Room for a sound's object, the largest there is, so that building it doesn't grow it.
  JsonLine() {
    text.reserve(640);
    text += '{';
  }

  // Adds "key": value. Keys are the program's own, plain ASCII.
  JsonLine& add(const char* key, const std::string& value);
  JsonLine& add(const char* key, const char* value);
  JsonLine& add(const char* key, int64_t value);
  JsonLine& add(const char* key, uint64_t value);
  JsonLine& add(const char* key, int value) { return add(key, static_cast<int64_t>(value)); }
  JsonLine& add(const char* key, unsigned value) { return add(key, static_cast<uint64_t>(value)); }
  // Adds "key": path, and where the path isn't valid UTF-8 (so the string can't give its
  // bytes back) "key_hex": its bytes in hex.
  JsonLine& add_path(const char* key, const std::string& path);
  // Adds "key": value with the number written as it is (a decimal the caller made).
  JsonLine& add_raw(const char* key, const std::string& number);
  // The object, closed, without a line break.
  std::string done() const { return text + "}"; }
  // The object closed in place, for printing it once without a copy; nothing is added after.
  const std::string& close() {
    text += '}';
    return text;
  }
};

// `text` as a JSON string, quotes included.
std::string json_string(const std::string& text);
// Appends the `size` bytes at `data` to `out` as a JSON string, quotes included.
void append_json_string(std::string& out, const char* data, size_t size);

// True when `text` is valid UTF-8 (shortest forms, no surrogates, nothing past U+10FFFF).
bool is_utf8(const std::string& text);

// The bytes of `text` in lower-case hex, two digits each.
std::string hex_bytes(const std::string& text);

#endif  // BRISONEL_JSON_H
