// The compact set of names: exact for any bytes and any length, and as many names as a run
// can place.
#include "name_set.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

TEST(NameSet, HoldsExactlyWhatWasPut) {
  const std::string nul("a\0b", 3);
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"a NUL inside", nul},
      {"254 bytes (the length in a byte)", std::string(254, 'a')},
      {"255 bytes (the length in five)", std::string(255, 'b')},
      {"256 bytes", std::string(256, 'c')},
      {"longer than a block", std::string(70000, 'd')},
      {"after a long one", "e"},
      {"a block's worth", std::string(64 * 1024 - 5, 'f')},
      {"after that", "g"},
  };
  NameSet set;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(set.contains(c.text));
    EXPECT_TRUE(set.insert(c.text));
    EXPECT_FALSE(set.insert(c.text));
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(set.contains(c.text));
    // One byte more or less, or the last one changed, is another name.
    EXPECT_FALSE(set.contains(c.text + "x"));
    if (!c.text.empty()) {
      EXPECT_FALSE(set.contains(c.text.substr(0, c.text.size() - 1) + "q"));
    }
    if (c.text.size() > 1) {
      EXPECT_FALSE(set.contains(c.text.substr(1)));
    }
  }
  EXPECT_EQ(sizeof cases / sizeof cases[0], set.size());
  set.clear();
  EXPECT_TRUE(set.empty());
  EXPECT_FALSE(set.contains(""));
  EXPECT_TRUE(set.insert(""));
}

// Each name's value is its own, stays where it is through every growth and past blocks, and
// starts at 0.
TEST(NameSet, ValuesStayWithTheirNames) {
  NameSet set(true);
  std::vector<int*> where;
  std::vector<std::string> names;
  for (int i = 0; i < 100000; ++i) {
    // Lengths of every remainder by 4, and now and then one past a block or the long form.
    std::string name = "n" + std::string(static_cast<size_t>(i % 7), 'x') + std::to_string(i);
    if (i % 10007 == 0) name += std::string(i % 2 ? 300 : 70000, 'L');
    EXPECT_EQ(nullptr, set.find_value(name));
    int* v = set.value_of(name);
    ASSERT_EQ(0, *v) << i;
    ASSERT_EQ(0u, reinterpret_cast<uintptr_t>(v) % alignof(int));
    *v = i;
    where.push_back(v);
    names.push_back(name);
  }
  for (size_t i = 0; i < names.size(); ++i) {
    ASSERT_EQ(where[i], set.find_value(names[i])) << i;
    ASSERT_EQ(where[i], set.value_of(names[i])) << i;
    ASSERT_EQ(static_cast<int>(i), *where[i]) << i;
  }
  EXPECT_EQ(nullptr, set.find_value("n0x"));
  set.clear();
  EXPECT_EQ(nullptr, set.find_value(names[5]));
  EXPECT_EQ(0, *set.value_of(names[5]));  // still a set with values
}

// Names of 9 to 16 bytes that share their first 8: among 300,000 of them some share a hash,
// and each is still told from the others by all its bytes.
TEST(NameSet, NamesSharingAHashAreToldApart) {
  NameSet set;
  char name[17];
  for (int i = 0; i < 300000; ++i) {
    const int n = snprintf(name, sizeof name, "Prefix__%0*x", 1 + i % 8, i);
    ASSERT_TRUE(set.insert(std::string_view(name, static_cast<size_t>(n)))) << name;
  }
  EXPECT_EQ(300000u, set.size());
}

TEST(NameSet, ManyNamesThroughEveryGrowth) {
  NameSet set;
  for (int i = 0; i < 300000; ++i) ASSERT_TRUE(set.insert("Item " + std::to_string(i) + ".WAV"));
  EXPECT_EQ(300000u, set.size());
  for (int i = 0; i < 300000; ++i) {
    ASSERT_TRUE(set.contains("Item " + std::to_string(i) + ".WAV")) << i;
    ASSERT_FALSE(set.contains("Item " + std::to_string(i) + ".wav")) << i;
    ASSERT_FALSE(set.insert("Item " + std::to_string(i) + ".WAV")) << i;
  }
}

}  // namespace
