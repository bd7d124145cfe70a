// One JSON object on one line, built field by field, for the --json listing. Strings are
// written as JSON strings of UTF-8: valid UTF-8 as it is, any byte that isn't part of a valid
// sequence as U+FFFD; control characters (C0, DEL and C1) escaped.
#ifndef BRISONEL_JSON_H
#define BRISONEL_JSON_H

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "common.h"

// The most bytes the JSON string of `size` bytes takes, quotes included.
inline size_t json_string_room(size_t size) { return 6 * size + 2; }

// True when `text` is valid UTF-8 (shortest forms, no surrogates, nothing past U+10FFFF).
bool is_utf8(const std::string& text);

struct JsonLine {
  // Starts an object, with room for a sound's, the largest there is, so that building it
  // doesn't grow it.
  JsonLine();
  JsonLine(JsonLine&&) = default;
  // Takes `other`'s object; `other` takes this one's room, to give it back when it ends.
  JsonLine& operator=(JsonLine&& other) {
    std::swap(buffer, other.buffer);
    std::swap(capacity, other.capacity);
    std::swap(used, other.used);
    return *this;
  }
  ~JsonLine();

  // Adds "key": value. Keys are the program's own, plain ASCII; inlined, so that a literal
  // key's length is known where it is added.
  JsonLine& add(const char* key, const std::string& value) {
    return put_string(put_key(key, strlen(key), json_string_room(value.size())), value.data(),
                      value.size());
  }
  JsonLine& add(const char* key, const char* value) {
    const size_t size = strlen(value);
    return put_string(put_key(key, strlen(key), json_string_room(size)), value, size);
  }
  // Adds "key": the `size` bytes at `value` as a string.
  JsonLine& add(const char* key, const char* value, size_t size) {
    return put_string(put_key(key, strlen(key), json_string_room(size)), value, size);
  }
  JsonLine& add(const char* key, int64_t value) {
    return put_signed(put_key(key, strlen(key), 24), value);
  }
  JsonLine& add(const char* key, uint64_t value) {
    return put_unsigned(put_key(key, strlen(key), 24), value);
  }
  JsonLine& add(const char* key, int value) {
    return put_signed(put_key(key, strlen(key), 24), value);
  }
  JsonLine& add(const char* key, unsigned value) {
    return put_unsigned(put_key(key, strlen(key), 24), value);
  }
  // Adds "key": value, a string of the program's own (printable ASCII, no quote or
  // backslash), written as it is, with no bytes to look at.
  JsonLine& add_plain(const char* key, const char* value) {
    const size_t size = strlen(value);
    char* at = put_key(key, strlen(key), size + 2);
    *at++ = '"';
    at = copy_small(at, value, size);
    *at = '"';
    used = static_cast<size_t>(at + 1 - buffer.get());
    return *this;
  }
  // Adds fields written out in `fields` (",\"key\":value" each, the program's own; the first
  // without its comma where they are the object's first): the same bytes as adding them one
  // by one.
  template <size_t N>
  JsonLine& add_fields(const char (&fields)[N]) {
    char* at = room(N - 1);
    memcpy(at, fields, N - 1);
    used += N - 1;
    return *this;
  }
  JsonLine& add_fields(const std::string& fields) {
    char* at = room(fields.size());
    memcpy(at, fields.data(), fields.size());
    used += fields.size();
    return *this;
  }
  // Adds "key": the `size` bytes at `data` in lower-case hex, as a string.
  JsonLine& add_hex(const char* key, const char* data, size_t size);
  // Adds "key": path, and where the path isn't valid UTF-8 (so the string can't give its
  // bytes back) "key_hex": its bytes in hex.
  JsonLine& add_path(const char* key, const std::string& path) {
    return add_path(key, path, is_utf8(path));
  }
  // The same, where whether `path` is valid UTF-8 was told before.
  JsonLine& add_path(const char* key, const std::string& path, bool path_is_utf8);
  // Adds "key": value written as it is (a decimal, or JSON the caller made).
  JsonLine& add_raw(const char* key, const std::string& number) {
    return put_raw(put_key(key, strlen(key), number.size()), number.data(), number.size());
  }
  JsonLine& add_raw(const char* key, const char* number, size_t size) {
    return put_raw(put_key(key, strlen(key), size), number, size);
  }
  JsonLine& add_raw(const char* key, const char* number) {
    const size_t size = strlen(number);
    return put_raw(put_key(key, strlen(key), size), number, size);
  }
  // The object, closed, without a line break.
  std::string done() const { return std::string(buffer.get(), used) + "}"; }
  // The object closed in place, for printing it once without a copy; nothing is added after.
  std::string_view close() {
    *room(1) = '}';
    return std::string_view(buffer.get(), ++used);
  }

 private:
  // The object so far is the buffer's first `used` bytes; the rest, to `capacity`, is room
  // to write into (not cleared first).
  std::unique_ptr<char[]> buffer;
  size_t capacity = 0;
  size_t used = 0;

  // Where `n` more bytes go: room for them made.
  char* room(size_t n) {
    if (capacity - used < n) grow(n);
    return buffer.get() + used;
  }
  void grow(size_t n);
  // Writes the key, with the comma before it where a field came first, and the colon, and
  // makes room for `value_room` bytes after it. Inlined, so that a literal key is copied as
  // the few bytes it is.
  char* put_key(const char* key, size_t key_size, size_t value_room) {
    char* at = room(key_size + 4 + value_room);
    if (used > 1) *at++ = ',';
    *at++ = '"';
    memcpy(at, key, key_size);
    at += key_size;
    *at++ = '"';
    *at++ = ':';
    return at;
  }
  // Write a value at `at`, just after its key, in the room made for it, and take it in.
  JsonLine& put_string(char* at, const char* value, size_t size);
  JsonLine& put_signed(char* at, int64_t value);
  JsonLine& put_unsigned(char* at, uint64_t value);
  JsonLine& put_raw(char* at, const char* number, size_t size);
};

// `text` as a JSON string, quotes included.
std::string json_string(const std::string& text);
// Writes the `size` bytes at `data` at `out` as a JSON string, quotes included, into room of
// json_string_room(size) bytes; returns the end of what it wrote.
char* put_json_string(char* out, const char* data, size_t size);

// The bytes of `text` in lower-case hex, two digits each.
std::string hex_bytes(const std::string& text);

#endif  // BRISONEL_JSON_H
