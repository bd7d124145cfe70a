// libFuzzer target for the name handling: wildcard matching, and choosing the output names
// for an arbitrary resource name and input path. Names must stay plain names in the current
// directory and within their length limits.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common.h"
#include "console.h"
#include "names.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string all(reinterpret_cast<const char*>(data), size);
  const size_t cut = all.find('\0');
  const std::string first = all.substr(0, cut);
  const std::string second = cut == std::string::npos ? "" : all.substr(cut + 1);
  wildcard_match(first, second);

  // Overwriting skips the existence tests, so nothing touches the file system here.
  g_options.avoid_collisions = 0;
  std::string out;
  capture_output(&out);
  OutputNames names;
  if (!choose_output_names(first.c_str(), 128, second, &names)) abort();
  capture_output(nullptr);
  for (const std::string* n : {&names.long_name, &names.short_name})
    if (n->empty() || (*n)[0] == '.' || n->find('/') != std::string::npos) abort();
  if (names.long_name.size() > 99) abort();
  return 0;
}
