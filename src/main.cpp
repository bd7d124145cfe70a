// Brisonel: converts the 'snd ' resources of Macintosh resource forks into WAV files.
#include "driver.h"

#ifdef BRISONEL_NO_LFN
#include "platform.h"
#endif

int main(int argc, char** argv) {
#ifdef BRISONEL_NO_LFN
  // A build for tests of the short-name fallbacks: the long-name service is left out.
  static FileServices without_long_names = kPosixFiles;
  without_long_names.long_exists = nullptr;
  without_long_names.long_remove = nullptr;
  without_long_names.long_rename = nullptr;
  g_files = &without_long_names;
#endif
  return run_brisonel(argc, argv);
}
