// Writes the wrappings a 'snd ' resource is found in: System 7 compression (dcmp 0, 1 and 2),
// SoundMusicSys's 'esnd' cipher and 'csnd' LZSS and deltas, and Beatnik's IREZ files. The
// writers need not compress well, only validly: each token is written on request, so that a
// test can make every kind occur, and each writer knows what its stream decodes to.
#ifndef BRISONEL_SOUND_WRAPPERS_H
#define BRISONEL_SOUND_WRAPPERS_H

#include <cstdint>
#include <vector>

#include "fork_builder.h"

// A dcmp 0 or 1 stream being written token by token: `codes` is the stream, `plain` what it
// decodes to, `remembered` the literals it can refer to, by number.
struct DcmpStream {
  int dcmp = 0;  // 0 or 1
  Bytes codes;
  Bytes plain;
  std::vector<Bytes> remembered;
};

// The variable-length integer of dcmp 0 and 1, in its shortest form (or, with `wide`, its
// five-byte form).
void put_dcmp_var(Bytes& b, int32_t v, bool wide = false);

// A literal (dcmp 0: an even number of bytes), remembered if asked; `separate_length` puts
// its length in a byte of its own (dcmp 0: code 0x00/0x10; dcmp 1: 0xD0/0xD1).
void dcmp_literal(DcmpStream& s, const Bytes& bytes, bool remember, bool separate_length = false);
// Remembered literal number `index`, in the shortest code that names it.
void dcmp_recall(DcmpStream& s, size_t index);
// Constant code `code`, standing for `word` (the caller gives the word of the System's table).
void dcmp_constant(DcmpStream& s, uint8_t code, uint16_t word);
// `count` + 1 bytes `value` (extended form 0x02).
void dcmp_byte_run(DcmpStream& s, uint8_t value, int32_t count);
// dcmp 0's other extended forms: a word run, 16-bit and 32-bit delta sequences, a jump table.
void dcmp0_word_run(DcmpStream& s, uint16_t value, int32_t count);
void dcmp0_deltas16(DcmpStream& s, uint16_t first, const std::vector<int8_t>& deltas);
void dcmp0_deltas32(DcmpStream& s, uint32_t first, const std::vector<int32_t>& deltas);
void dcmp0_jump_table(DcmpStream& s, uint16_t segment, uint16_t first,
                      const std::vector<int32_t>& deltas);
// The end code.
void dcmp_end(DcmpStream& s);

// A whole resource: the 18-byte header (version 8 for dcmp 0 and 1, 9 for 2) declaring
// `length` bytes, then `stream`. `dcmp_id` and `version` may be any, for damaged forms.
Bytes dcmp_resource(int dcmp_id, const Bytes& stream, uint32_t length, int version = -1,
                    uint8_t table_words_minus_one = 0, uint8_t flags = 0);

// `plain` compressed with dcmp 0 or 1 (literals, back-references, the zero constant word and
// byte runs; dcmp 0 pads an odd length): a valid resource of any bytes.
Bytes dcmp_compress(int dcmp, const Bytes& plain);

// `plain` compressed with dcmp 2: with `custom`, a table of its own holding its distinct
// words (at most 256, else the rest go literal, which needs `tagged`); without, the default
// table, of which the writer knows the words 0x0000 (index 0), 0x0008 (1) and 0x0220 (255):
// untagged, `plain` must hold only those.
Bytes dcmp2_compress(const Bytes& plain, bool custom, bool tagged);

// The 'esnd' form of a 'snd ' resource.
Bytes encipher_esnd(const Bytes& plain);

// The 'csnd' form of a 'snd ' resource: `delta` (0xFF, 0, 1, 2 or 3) applied, then LZSS with
// literals and back-references (overlapping ones too, where the data repeats).
Bytes csnd_compress(const Bytes& plain, uint8_t delta);

// A Beatnik IREZ file holding `resources` in order (a name where `named`), version 1.
Bytes build_irez(const std::vector<Resource>& resources);

#endif  // BRISONEL_SOUND_WRAPPERS_H
