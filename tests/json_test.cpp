// JSON strings of any bytes: UTF-8 kept where it is valid, everything else made valid, and
// nothing a terminal obeys left raw.
#include "json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

TEST(JsonString, Table) {
  const std::string fffd = "\xEF\xBF\xBD";
  const struct {
    const char* name;
    std::string text;
    std::string json;  // without the quotes
  } cases[] = {
      {"plain", "Boing 1", "Boing 1"},
      {"quote and backslash", "a\"b\\c", "a\\\"b\\\\c"},
      {"NUL", std::string("a\0b", 3), "a\\u0000b"},
      {"control bytes", "\x01\x09\x0A\x1B\x1F", "\\u0001\\u0009\\u000a\\u001b\\u001f"},
      {"DEL", "\x7F", "\\u007f"},
      {"C1 controls", "\xC2\x80\xC2\x9B\xC2\x9F", "\\u0080\\u009b\\u009f"},
      {"the first characters past C1", "\xC2\xA0\xC3\xA9", "\xC2\xA0\xC3\xA9"},
      {"three and four bytes", "\xE2\x80\xA0\xF0\x9F\x8E\xB5", "\xE2\x80\xA0\xF0\x9F\x8E\xB5"},
      {"the last character", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {"a lone continuation byte", "a\x80z", "a" + fffd + "z"},
      {"a Mac OS Roman byte", "caf\x8E", "caf" + fffd},
      {"overlong two bytes", "\xC0\xAF", fffd + fffd},
      {"overlong three bytes", "\xE0\x80\xAF", fffd + fffd + fffd},
      {"overlong four bytes", "\xF0\x80\x80\xAF", fffd + fffd + fffd + fffd},
      {"a surrogate", "\xED\xA0\x80", fffd + fffd + fffd},
      {"past U+10FFFF", "\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
      {"a lead byte no sequence has", "\xF8\x88\x80\x80\x80", fffd + fffd + fffd + fffd + fffd},
      {"truncated at the end", "ab\xE2\x80", "ab" + fffd + fffd},
      {"truncated before ASCII", "\xE2\x80z", fffd + fffd + "z"},
      {"replacement character itself", fffd, fffd},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ("\"" + c.json + "\"", json_string(c.text));
  }
}

// Each byte that needs escaping (and the plain ones next to those) at every place of strings
// of every length around the eight bytes read at once.
TEST(JsonString, EveryPlaceInLongRunsOfPlainBytes) {
  const struct {
    char byte;
    std::string json;
  } cases[] = {{'"', "\\\""},
               {'\\', "\\\\"},
               {'\x01', "\\u0001"},
               {'\x1F', "\\u001f"},
               {'\x7F', "\\u007f"},
               {'\x80', "\xEF\xBF\xBD"},
               {'\xFF', "\xEF\xBF\xBD"},
               {' ', " "},
               {'~', "~"},
               {'!', "!"},
               {'#', "#"},
               {'[', "["},
               {']', "]"}};
  for (size_t length = 1; length <= 25; ++length) {
    for (size_t at = 0; at < length; ++at) {
      for (const auto& c : cases) {
        std::string text(length, 'a');
        text[at] = c.byte;
        const std::string want =
            "\"" + std::string(at, 'a') + c.json + std::string(length - at - 1, 'a') + "\"";
        ASSERT_EQ(want, json_string(text)) << length << " " << at << " " << int(c.byte);
      }
    }
  }
}

// An object longer than the room made first (a name of control bytes, escaped six times
// over) is whole, closed in place or copied.
TEST(JsonLine, GrowsPastItsFirstRoom) {
  const std::string name(300, '\x01');
  std::string escaped;
  for (size_t k = 0; k < name.size(); ++k) escaped += "\\u0001";
  const std::string want = "{\"id\":7,\"name\":\"" + escaped + "\",\"n\":-1}";
  JsonLine j;
  j.add("id", 7).add("name", name).add("n", -1);
  EXPECT_EQ(want, j.done());
  EXPECT_EQ(want, std::string(j.close()));
}

// Numbers at every change of their count of digits, and both ends of each type, as the
// standard library writes them.
TEST(JsonLine, NumbersAtEveryWidth) {
  std::vector<uint64_t> values = {0, UINT64_MAX, uint64_t{INT64_MAX}};
  for (uint64_t p = 1; p <= UINT64_MAX / 10; p *= 10) {
    values.push_back(p - 1);
    values.push_back(p);
    values.push_back(p * 10 - 1);
  }
  for (int bit = 0; bit < 64; ++bit) values.push_back(uint64_t{1} << bit);
  for (uint64_t v : values) {
    SCOPED_TRACE(v);
    EXPECT_EQ("{\"n\":" + std::to_string(v) + "}", JsonLine().add("n", v).done());
    const int64_t s = static_cast<int64_t>(v);
    EXPECT_EQ("{\"n\":" + std::to_string(s) + "}", JsonLine().add("n", s).done());
  }
  EXPECT_EQ("{\"n\":-9223372036854775808}", JsonLine().add("n", INT64_MIN).done());
  EXPECT_EQ("{\"a\":-1,\"b\":4294967295}", JsonLine().add("a", -1).add("b", UINT32_MAX).done());
}

TEST(JsonLine, PathsThatArentUtf8GiveTheirBytes) {
  EXPECT_EQ("{\"path\":\"in/a.rsc\"}", JsonLine().add_path("path", "in/a.rsc").done());
  EXPECT_EQ("{\"path\":\"in/caf\xEF\xBF\xBD\",\"path_hex\":\"696e2f6361668e\"}",
            JsonLine().add_path("path", "in/caf\x8E").done());
  EXPECT_TRUE(is_utf8("D\xC3\xA9j\xC3\xA0"));
  EXPECT_FALSE(is_utf8("\xED\xA0\x80"));
}

}  // namespace
