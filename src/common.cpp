#include "common.h"

int16_t verbose = 0;
int16_t short_names = 0;
int16_t no_output = 0;
int16_t avoid_collisions = 1;
int16_t decode_compressed = 0;
int16_t exact_rates = 0;

size_t file_name_part(const std::string& path) {
  size_t cut = path.find_last_of("/\\");
  return cut == std::string::npos ? 0 : cut + 1;
}
