// One JSON object on one line, built field by field, for the --json listing. Strings are
// written as JSON strings of UTF-8: valid UTF-8 as it is, any byte that isn't part of a valid
// sequence as U+FFFD; control characters escaped.
#ifndef BRISONEL_JSON_H
#define BRISONEL_JSON_H

#include <cstdint>
#include <string>

struct JsonLine {
  std::string text = "{";

  // Adds "key": value. Keys are the program's own, plain ASCII.
  JsonLine& add(const char* key, const std::string& value);
  JsonLine& add(const char* key, const char* value);
  JsonLine& add(const char* key, int64_t value);
  JsonLine& add(const char* key, uint64_t value);
  JsonLine& add(const char* key, int value) { return add(key, static_cast<int64_t>(value)); }
  JsonLine& add(const char* key, unsigned value) { return add(key, static_cast<uint64_t>(value)); }
  JsonLine& add_bool(const char* key, bool value);
  // Adds "key": value with the number written as it is (a decimal the caller made).
  JsonLine& add_raw(const char* key, const std::string& number);
  // The object, closed, without a line break.
  std::string done() const { return text + "}"; }
};

// `text` as a JSON string, quotes included.
std::string json_string(const std::string& text);

// The bytes of `text` in lower-case hex, two digits each.
std::string hex_bytes(const std::string& text);

#endif  // BRISONEL_JSON_H
