// Brisonel: converts the 'snd ' resources of Macintosh resource forks into WAV files.
#include "driver.h"

#if defined(BRISONEL_NO_LFN) || defined(BRISONEL_NO_UNNAMED)
#include <cerrno>

#include "platform.h"
#endif

int main(int argc, char** argv) {
#ifdef BRISONEL_NO_LFN
  // A build for tests of the short-name fallbacks: the long-name service is left out.
  static FileServices without_long_names = kPosixFiles;
  without_long_names.long_exists = nullptr;
  without_long_names.long_rename = nullptr;
  g_files = &without_long_names;
#endif
#ifdef BRISONEL_NO_UNNAMED
  // A build for tests of the named temporary files: as on a file system without unnamed ones.
  static FileServices without_unnamed = kPosixFiles;
  without_unnamed.create_unnamed = [](const std::string&, int*) { return ENOSYS; };
  g_files = &without_unnamed;
#endif
  return run_brisonel(argc, argv);
}
