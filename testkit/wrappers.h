// Wraps a fork image in the containers a resource fork travels in off a Mac: AppleSingle,
// AppleDouble and MacBinary I, II and III. For tests, fuzz seeds and the sample tools.
#ifndef BRISONEL_WRAPPERS_H
#define BRISONEL_WRAPPERS_H

#include "fork_builder.h"

// One entry of an AppleSingle or AppleDouble file: its id (2 is the resource fork) and bytes.
struct AppleEntry {
  uint32_t id;
  Bytes bytes;
};

// An AppleSingle (or, with `is_double`, AppleDouble) file of `version` 1 or 2 holding
// `entries` in order.
Bytes wrap_apple_entries(const std::vector<AppleEntry>& entries, bool is_double,
                         uint32_t version = 2);

// An AppleSingle file (version 1 or 2) holding `fork` as its resource fork and `data` as its
// data fork, or an AppleDouble file (with `is_double`) holding Finder info and the fork.
Bytes wrap_apple_single(const Bytes& fork, bool is_double, uint32_t version = 2,
                        const Bytes& data = {});

// A MacBinary file of version 1, 2 or 3 named `name`, holding `data` and then `fork`; II and
// III carry a secondary header of `secondary` bytes.
Bytes wrap_macbinary(const Bytes& fork, int version, const Bytes& data = {}, uint16_t secondary = 0,
                     const std::string& name = "Beeps");

// An AIFF-C file holding `data` of `compression` (four characters, e.g. "ima4", "MAC3",
// "ulaw") in `channels` at `rate` Hz, `frames` frames (packets for ima4 and MACE): the form an
// independent decoder reads the same bytes in.
Bytes wrap_aifc(const Bytes& data, const std::string& compression, uint16_t channels,
                uint32_t frames, uint32_t rate, uint16_t sample_size = 16);

#endif  // BRISONEL_WRAPPERS_H
