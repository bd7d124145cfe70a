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

// How wrap_binhex lays out its text.
struct BinHexStyle {
  bool comment = true;        // the "(This file must be converted with BinHex 4.0)" line first
  const char* eol = "\n";     // the line break: "\n", "\r\n" or "\r"
  size_t line_length = 64;    // characters per line, the first ':' counted
  bool compress_runs = true;  // runs of equal bytes are encoded (0x90 is escaped either way)
};

// A BinHex 4.0 file holding `fork` as the resource fork and `data` as the data fork of a file
// named `name`.
Bytes wrap_binhex(const Bytes& fork, const BinHexStyle& style = BinHexStyle(),
                  const Bytes& data = {}, const std::string& name = "Beeps");
// The two steps of wrap_binhex, for damaging the stream between them: the stream of header,
// forks and CRCs before run-length encoding, and the text of any stream. `codes` are the
// file's type and creator, eight characters.
Bytes binhex_stream(const Bytes& fork, const Bytes& data = {}, const std::string& name = "Beeps",
                    const char* codes = "APPLRSED");
Bytes binhex_text(const Bytes& stream, const BinHexStyle& style = BinHexStyle());

// The CRC-16/XMODEM BinHex and MacBinary store, over `n` bytes at `p`.
uint16_t crc16(const uint8_t* p, size_t n);

// An AIFF-C file holding `data` of `compression` (four characters, e.g. "ima4", "MAC3",
// "ulaw") in `channels` at `rate` Hz, `frames` frames (packets for ima4 and MACE): the form an
// independent decoder reads the same bytes in.
Bytes wrap_aifc(const Bytes& data, const std::string& compression, uint16_t channels,
                uint32_t frames, uint32_t rate, uint16_t sample_size = 16);

#endif  // BRISONEL_WRAPPERS_H
