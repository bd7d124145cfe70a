// Writes Brisonel's bundled sample fork: a few synthesized sounds in the shapes the tool
// handles (a named format-1 sound, a format-2 sound, a resource holding two sounds) and a
// resource that isn't a sound. The output depends only on the arguments.
//
// Usage: make_sample OUTPUT
#include <cstdio>

#include "fork_builder.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: make_sample OUTPUT\n");
    return 1;
  }
  ForkDesc fork;
  fork.resources.push_back({"snd ", 128, true, "Boing", simple_snd(tone(11127, 25), 1)});
  fork.resources.push_back(
      {"snd ", 129, true, "Click", simple_snd(tone(2000, 8, 3), 2, 11025u << 16)});
  SndDesc two;
  two.commands = {{0x8051, 0, 0}, {0x8050, 1, 0}};
  SndHeader low, high;
  low.samples = tone(5000, 40, 1);
  high.samples = tone(5000, 12, 2);
  high.rate = 11127u << 16 | 0x45D1;
  two.headers = {low, high};
  fork.resources.push_back({"snd ", 130, true, "Two Tones", build_snd(two)});
  const std::string text = "Made by Brisonel's sample generator";
  Bytes str = {static_cast<uint8_t>(text.size())};
  for (char c : text) str.push_back(static_cast<uint8_t>(c));
  fork.resources.push_back({"STR ", 128, true, "Greeting", str});
  if (!write_file(argv[1], build_fork(fork))) {
    perror(argv[1]);
    return 1;
  }
  return 0;
}
