// Sounds in wrappings: System 7 compressed resources (dcmp 0, 1, 2), SoundMusicSys 'esnd' and
// 'csnd', and Beatnik IREZ files. The decoders against streams the kit writes token by token
// (every kind of token, with what it stands for), their damaged forms, and the tool end to
// end: a wrapped sound gives the WAV its bare 'snd ' gives.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

#include "common.h"
#include "dcmp.h"
#include "fork_builder.h"
#include "run_tool.h"
#include "sound_wrappers.h"
#include "soundmusicsys.h"

namespace {

// Runs decompress_resource and hands back the bytes it made, or DE AD for a result other than
// kDecoded, so that a refused resource can't be taken for one that decodes to nothing. The result
// and the decompressor's ID go out through the pointers where a caller gives them.
Bytes decompressed(const Bytes& resource, Dcmp* result = nullptr, int* id = nullptr) {
  Bytes out;
  int dcmp_id = 0;
  const Dcmp r = decompress_resource(resource.data(), resource.size(), &out, &dcmp_id);
  if (result) *result = r;
  if (id) *id = dcmp_id;
  return r == Dcmp::kDecoded ? out : Bytes{0xDE, 0xAD};
}

// Test bytes in steps of 7, cut to 8 bits: counting(4, 9) is 9, 16, 23, 30. Another `from` gives
// another literal, so that a recall of the wrong one can be seen.
Bytes counting(size_t n, size_t from = 0) {
  Bytes b;
  for (size_t k = 0; k < n; ++k) b.push_back(static_cast<uint8_t>(from + k * 7));
  return b;
}

// A dcmp 0 stream of every kind of token, with the constant words the System's table holds
// at its first and last codes.
DcmpStream every_dcmp0_token() {
  // The stream is built twice over: `codes` takes the tokens and `plain` the bytes they stand for.
  // The test declares plain.size() as the length and compares the decoder's output with `plain`.
  DcmpStream s;
  s.dcmp = 0;
  dcmp_literal(s, counting(6), false);
  dcmp_literal(s, counting(40, 3), false);  // 20 words: the length in a byte of its own
  dcmp_literal(s, counting(4, 9), false, true);
  dcmp_literal(s, counting(6, 77), true, true);  // remembered, its length apart
  // With the literal just before, 555 are remembered, numbered from 0 to 554. The recalls below
  // need that many: the 0x22 form starts at 0x28 + 512 = 552, after 40 one-byte codes and 256
  // indexes each for the 0x20 and 0x21 forms.
  for (size_t k = 0; k < 0x28 + 512 + 2; ++k) dcmp_literal(s, counting(2, k), true);
  dcmp_recall(s, 0);           // one-byte form
  dcmp_recall(s, 0x27);        // its last
  dcmp_recall(s, 0x28);        // 0x20 form
  dcmp_recall(s, 0x128);       // 0x21 form
  dcmp_recall(s, 0x28 + 512);  // 0x22 form
  dcmp_constant(s, 0x4B, 0x0000);
  dcmp_constant(s, 0xFD, 0x4841);
  dcmp_constant(s, 0x6F, 0x0006);
  dcmp_byte_run(s, 0xAA, 9);
  dcmp_byte_run(s, 200, 1);  // a value in the two-byte form
  dcmp0_word_run(s, 0xBEEF, 3);
  // The sums are kept to 16 bits: 0xFFF0 + 5 is 0xFFF5, and 20 more gives 0x0009. 127 and -128 are
  // the ends of a signed byte, which is what a delta is stored in here.
  dcmp0_deltas16(s, 0xFFF0, {5, 20, -100, 127, -128});  // wraps past 0xFFFF
  // Here deltas are numbers of varying length. 0x20 fits one byte and carries the sum past 32
  // bits, to 0x10; -16384 and 16127 are the ends of the two-byte form, whose first byte less 0xC0
  // is the high part; 0x7FFFFFFF needs the longest form.
  dcmp0_deltas32(s, 0xFFFFFFF0u, {0x20, -16384, 16127, 0x7FFFFFFF});
  dcmp0_jump_table(s, 3, 0x0100, {14, 6, -2});
  dcmp_end(s);
  return s;
}

// The same for dcmp 1, which counts in bytes where dcmp 0 counts in words: literals of 1, 3 and 5
// bytes are whole tokens here, and no pad byte comes into it.
DcmpStream every_dcmp1_token() {
  DcmpStream s;
  s.dcmp = 1;
  dcmp_literal(s, counting(1), false);
  dcmp_literal(s, counting(16, 1), false);
  dcmp_literal(s, counting(200, 2), false);  // the length in a byte of its own
  dcmp_literal(s, counting(3, 5), true, true);
  // 180 literals are remembered with the one before, numbered 0 to 0xB3, so that both recalls in
  // the 0xD2 form find theirs. Lengths go round from 1 to 5 bytes, so a decoder has to keep the
  // length of a remembered literal along with its place.
  for (size_t k = 0; k < 0xB0 + 3; ++k) dcmp_literal(s, counting(1 + k % 5, k), true);
  dcmp_recall(s, 0);
  dcmp_recall(s, 0xAF);
  dcmp_recall(s, 0xB0);  // 0xD2 form
  dcmp_recall(s, 0xB2);
  dcmp_constant(s, 0xD5, 0x0000);
  dcmp_constant(s, 0xFD, 0x3637);
  dcmp_constant(s, 0xDD, 0xFFFF);
  dcmp_byte_run(s, 0x55, 300);
  dcmp_end(s);
  return s;
}

TEST(Dcmp, EveryTokenDecodesToWhatItStandsFor) {
  for (const DcmpStream& s : {every_dcmp0_token(), every_dcmp1_token()}) {
    SCOPED_TRACE(s.dcmp);
    // The declared length has to be the length the stream makes: a resource that declares more or
    // less is damaged, as the cases further down show.
    const Bytes r = dcmp_resource(s.dcmp, s.codes, static_cast<uint32_t>(s.plain.size()));
    EXPECT_TRUE(same_bytes(s.plain, decompressed(r)));
  }
  // dcmp 0 makes whole words: an odd length drops the pad byte; dcmp 1 any length.
  DcmpStream odd;
  dcmp_literal(odd, {1, 2, 3, 0}, false);
  dcmp_end(odd);
  EXPECT_TRUE(same_bytes({1, 2, 3}, decompressed(dcmp_resource(0, odd.codes, 3))));
  const Bytes plain = tone(5001, 33);
  // 5001 is odd, so the dcmp 0 round also goes through the dropping of the pad byte, this time at
  // the end of a long stream.
  for (int dcmp : {0, 1}) EXPECT_TRUE(same_bytes(plain, decompressed(dcmp_compress(dcmp, plain))));
}

TEST(Dcmp, TheWordTableForms) {
  Bytes any = tone(3001, 19);  // more than 256 distinct words: some go literal
  Bytes few;                   // only words of the default table the kit knows
  // k * 7 % 3 goes round 0, 1, 2, so the three words take turns. 250 words are 500 bytes, and the
  // 0x5A added after the loop makes the length odd.
  for (size_t k = 0; k < 250; ++k) {
    const uint16_t words[] = {0x0000, 0x0008, 0x0220};
    few.push_back(static_cast<uint8_t>(words[k * 7 % 3] >> 8));
    few.push_back(static_cast<uint8_t>(words[k * 7 % 3]));
  }
  few.push_back(0x5A);
  // Untagged data is nothing but table indexes, so each word has to be in the table: that is why
  // `few` goes with the untagged forms. Tags mark which words are indexes and which are literal,
  // so `any` can hold more words than a table has room for. The third case leaves off the last
  // byte to try an even length.
  const struct {
    const char* name;
    Bytes plain;
    bool custom, tagged;
  } cases[] = {
      {"default table, untagged, odd length", few, false, false},
      {"default table, tagged", any, false, true},
      {"own table, untagged", Bytes(few.begin(), few.end() - 1), true, false},
      {"own table, tagged, odd length", any, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(same_bytes(c.plain, decompressed(dcmp2_compress(c.plain, c.custom, c.tagged))));
  }
}

TEST(Dcmp, DamagedAndUnknownFormsAreToldApart) {
  const Bytes plain = tone(300, 11);
  const Bytes good0 = dcmp_compress(0, plain);
  // The stream without its 18-byte header, so that dcmp_resource can put another ID, version or
  // declared length before the same good codes.
  const Bytes codes0(good0.begin() + 18, good0.end());
  // Makes a dcmp 0 resource of the codes `f` writes. The declared length is given apart, so a case
  // can make it agree with the stream or not.
  auto stream0 = [](const std::function<void(DcmpStream&)>& f, uint32_t length) {
    DcmpStream s;
    f(s);
    return dcmp_resource(0, s.codes, length);
  };
  auto edited = [](Bytes b, const std::function<void(Bytes&)>& f) {
    f(b);
    return b;
  };
  // Four words, three of them distinct, so the table has indexes 0 to 2. With neither tags nor an
  // odd byte the stream ends in the index of the last word, and that is the byte changed.
  Bytes small_table = dcmp2_compress({0, 1, 0, 2, 0, 3, 0, 1}, true, false);
  small_table.back() = 3;  // index 3 of a table of three words
  // kUnknown is for a form that isn't decoded, kDamaged for a known form that is broken; the tool
  // reports the two differently. `id` is the decompressor the header names, even where it is
  // refused, and -1 where the header can't be read that far: a version not known, or fewer than 18
  // bytes.
  const struct {
    const char* name;
    Bytes resource;
    Dcmp want;
    int id;
  } cases[] = {
      {"decompressor 3", dcmp_resource(3, codes0, 300, 9), Dcmp::kUnknown, 3},
      {"decompressor 2 under version 8", dcmp_resource(2, codes0, 300, 8), Dcmp::kUnknown, 2},
      {"header version 7", dcmp_resource(0, codes0, 300, 7), Dcmp::kUnknown, -1},
      {"header cut short", Bytes(good0.begin(), good0.begin() + 17), Dcmp::kDamaged, -1},
      {"header length 20", edited(good0, [](Bytes& b) { b[5] = 20; }), Dcmp::kDamaged, 0},
      {"declared past 64 MiB", dcmp_resource(0, codes0, kMaxDecompressed + 1), Dcmp::kDamaged, 0},
      {"made past 64 MiB, as declared",
       stream0(
           [](DcmpStream& s) {
             // A word run makes one copy more than its count: 33554432 + 1 words are 67108866
             // bytes, and without the pad byte 67108865, just what the header declares. The
             // lengths agree, so it is the limit that has to refuse it.
             s.codes = {0xFE, 0x03, 0x01};
             put_dcmp_var(s.codes, int32_t{kMaxDecompressed / 2});  // one word more
             s.codes.push_back(0xFF);
           },
           kMaxDecompressed + 1),
       Dcmp::kDamaged, 0},
      {"no end code", Bytes(good0.begin(), good0.end() - 1), Dcmp::kDamaged, 0},
      {"stream cut inside a literal", Bytes(good0.begin(), good0.begin() + 22), Dcmp::kDamaged, 0},
      {"declared longer than made", dcmp_resource(0, codes0, 302), Dcmp::kDamaged, 0},
      {"declared shorter than made", dcmp_resource(0, codes0, 298), Dcmp::kDamaged, 0},
      {"a literal that passes the declared length",
       stream0([](DcmpStream& s) { dcmp_literal(s, counting(8), false), dcmp_end(s); }, 6),
       Dcmp::kDamaged, 0},
      {"a literal not yet remembered",
       stream0(
           [](DcmpStream& s) {
             // 0x11 is a remembered literal of one word and gets index 0, which code 0x23 recalls.
             // 0x24 asks for index 1, which isn't there. The length of 4 is what the stream would
             // make if that recall gave a word.
             s.codes = {0x10 | 1, 1, 2, 0x24, 0xFF};
           },
           4),
       Dcmp::kDamaged, 0},
      {"the literal after the last of four remembered",
       stream0(
           [](DcmpStream& s) {
             // Four literals take codes 0x23 to 0x26, so 0x27 is one too far. They make the 8
             // declared bytes by themselves: a recall that quietly gave nothing would pass the
             // length check, and the index has to be checked for itself. The next case does the
             // same with three.
             s.codes = {0x11, 1, 2, 0x11, 3, 4, 0x11, 5, 6, 0x11, 7, 8, 0x27, 0xFF};
           },
           8),
       Dcmp::kDamaged, 0},
      {"the literal after the last remembered",
       stream0([](DcmpStream& s) { s.codes = {0x11, 1, 2, 0x11, 3, 4, 0x11, 5, 6, 0x26, 0xFF}; },
               6),
       Dcmp::kDamaged, 0},
      {"a run of 2^31 bytes",
       stream0(
           [](DcmpStream& s) {
             // The run makes count + 1 bytes, and 0x7FFFFFFF + 1 doesn't fit a signed 32-bit
             // number. The count has to be held against the declared 64 bytes without that
             // overflow. In the next case 0xBF 0xFF is a two-byte number: (0xBF - 0xC0) * 256 +
             // 255 = -1.
             s.codes = {0xFE, 0x02, 0x01};
             put_dcmp_var(s.codes, 0x7FFFFFFF);
             s.codes.push_back(0xFF);
           },
           64),
       Dcmp::kDamaged, 0},
      {"a run of a negative count (-1: no copies at all)",
       stream0([](DcmpStream& s) { s.codes = {0xFE, 0x03, 0x01, 0xBF, 0xFF, 0xFF}; }, 0),
       Dcmp::kDamaged, 0},
      {"a byte run of a value past 255",
       stream0([](DcmpStream& s) { s.codes = {0xFE, 0x02, 0xC1, 0x00, 0x01, 0xFF}; }, 2),
       Dcmp::kDamaged, 0},
      {"a jump table of no entries",
       stream0([](DcmpStream& s) { s.codes = {0xFE, 0x00, 0x01, 0x00, 0x10, 0xFF}; }, 14),
       Dcmp::kDamaged, 0},
      {"deltas past the declared length",
       stream0(
           [](DcmpStream& s) {
             // The starting value is a word of its own: with three deltas that is four words, 8
             // bytes, where 6 are declared. The 32-bit case below makes two long words, again 8
             // bytes against 6.
             dcmp0_deltas16(s, 1, {1, 1, 1}), dcmp_end(s);
           },
           6),
       Dcmp::kDamaged, 0},
      {"32-bit deltas past the declared length",
       stream0([](DcmpStream& s) { dcmp0_deltas32(s, 1, {1}), dcmp_end(s); }, 6), Dcmp::kDamaged,
       0},
      {"an undefined extended form",
       stream0(
           [](DcmpStream& s) {
             // The end code follows at once, so a decoder that skipped the form it doesn't know
             // would still come to a proper end; the damage has to be seen at the 0x05.
             s.codes = {0xFE, 0x05, 0xFF};
           },
           2),
       Dcmp::kDamaged, 0},
      {"dcmp 1 code 0xD3", dcmp_resource(1, {0xD3, 0xFF}, 0), Dcmp::kDamaged, 1},
      {"dcmp 1 code 0xD4", dcmp_resource(1, {0xD4, 0xFF}, 0), Dcmp::kDamaged, 1},
      {"dcmp 1 extended form other than a run", dcmp_resource(1, {0xFE, 0x03, 1, 1, 0xFF}, 2),
       Dcmp::kDamaged, 1},
      {"dcmp 1 literal not yet remembered", dcmp_resource(1, {0xD2, 0x00, 0xFF}, 2), Dcmp::kDamaged,
       1},
      {"dcmp 2 index past its own table", small_table, Dcmp::kDamaged, 2},
      {"dcmp 2 flags of unknown meaning", dcmp_resource(2, {0, 0}, 4, 9, 0, 0x04), Dcmp::kDamaged,
       2},
      {"dcmp 2 cut before the end", dcmp_resource(2, {0, 0}, 6, 9, 0, 0), Dcmp::kDamaged, 2},
      {"dcmp 2 tagged, cut inside a literal", dcmp_resource(2, {0x00, 0x12}, 4, 9, 0, 0x02),
       Dcmp::kDamaged, 2},
      {"dcmp 2 of odd length without its last byte", dcmp_resource(2, {0, 0}, 5, 9, 0, 0),
       Dcmp::kDamaged, 2},
      {"dcmp 2 own table cut short", dcmp_resource(2, {0, 1, 0}, 2, 9, 1, 0x01), Dcmp::kDamaged, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Dcmp result;
    int id = -9;
    decompressed(c.resource, &result, &id);
    // Compared as ints, so that a failure prints the values.
    EXPECT_EQ(static_cast<int>(c.want), static_cast<int>(result));
    EXPECT_EQ(c.id, id);
  }
  // Bytes after the end code are let be.
  Bytes extra = good0;
  // Read as a token, 0x12 would be a remembered literal of two words with no bytes behind it, and
  // so damage. The decoder has to stop at the end code.
  extra.push_back(0x12);
  EXPECT_TRUE(same_bytes(plain, decompressed(extra)));
}

TEST(Dcmp, TheAttributeAndTheSignatureBoth) {
  const Bytes r = dcmp_compress(0, tone(100, 5));
  // Bit 0x01 of the attributes is the one that counts: 0x21 has it beside another bit, 0x20 lacks
  // it. A resource with the bit set but no signature at the start of its data is plain.
  EXPECT_TRUE(is_compressed_resource(0x01, r.data(), r.size()));
  EXPECT_TRUE(is_compressed_resource(0x21, r.data(), r.size()));
  EXPECT_FALSE(is_compressed_resource(0x20, r.data(), r.size()));
  const Bytes plain = simple_snd(tone(100, 5));
  EXPECT_FALSE(is_compressed_resource(0x01, plain.data(), plain.size()));
  // Three bytes can't hold the four-byte signature. The pointer leads to a longer buffer, so the
  // answer has to come from the size.
  EXPECT_FALSE(is_compressed_resource(0x01, r.data(), 3));
}

TEST(SoundMusicSys, TheCipher) {
  // The key starts at 0xDCE5: the first plain byte is the stored one XOR 0xDC; the next key
  // is (0x00 + 0xDCE5) * 52845 + 22719 mod 65536 = 0xAC40, so the second XOR is 0xAC.
  Bytes stored = {0x00, 0x00};
  // Deciphering is done in place, and the next key is made from the stored byte, not the plain
  // one; that byte has to be used for the key before it is lost.
  decipher_esnd(stored.data(), stored.size());
  EXPECT_EQ((Bytes{0xDC, 0xAC}), stored);
  const Bytes plain = simple_snd(tone(4000, 7));
  Bytes b = encipher_esnd(plain);
  // Without this check a pair of functions that did nothing would pass the round trip.
  EXPECT_NE(plain, b);
  decipher_esnd(b.data(), b.size());
  EXPECT_TRUE(same_bytes(plain, b));
  decipher_esnd(nullptr, 0);  // empty: nothing to do
}

TEST(SoundMusicSys, CsndEveryDeltaType) {
  Bytes plain = simple_snd(tone(3001, 9));
  // A hundred equal bytes compress to references that reach into the bytes they are themselves
  // making, so the decoder has to copy one byte at a time, from the front.
  plain.insert(plain.end(), 100, 0x80);  // a run: an overlapping reference
  for (uint8_t delta : {0xFF, 0, 1, 2, 3}) {
    for (size_t cut : {0, 1, 2, 3}) {  // sizes of every remainder a frame leaves
      // int{delta} makes the trace show a number; a uint8_t would be streamed as a character.
      SCOPED_TRACE(testing::Message() << "delta " << int{delta} << " cut " << cut);
      const Bytes p(plain.begin(), plain.end() - static_cast<long>(cut));
      const Bytes c = csnd_compress(p, delta);
      Bytes out;
      EXPECT_EQ(static_cast<int>(Csnd::kDecoded),
                static_cast<int>(decode_csnd(c.data(), c.size(), &out)));
      EXPECT_TRUE(same_bytes(p, out));
    }
  }
  // Tiny buffers, which some decoders run away on.
  for (uint8_t delta : {0, 1, 2, 3}) {
    // Buffers of 0, 1 and 3 bytes, shorter than or not a multiple of a longer frame: undoing the
    // deltas has to stop before a frame that isn't whole. What counts here is the bytes made.
    for (const Bytes& p : {Bytes{}, Bytes{7}, Bytes{7, 9, 11}}) {
      const Bytes c = csnd_compress(p, delta);
      Bytes out;
      decode_csnd(c.data(), c.size(), &out);
      EXPECT_TRUE(same_bytes(p, out));
    }
  }
}

TEST(SoundMusicSys, CsndDamage) {
  const Bytes good = csnd_compress(simple_snd(tone(500, 3)), 0);
  // One buffer serves the whole test, so decode_csnd has to start it over at each call: the last
  // check finds 0x42 alone in it, after a call that kept what it had made.
  Bytes out;
  // A reference before the start: 0x0FFF is one byte back, with nothing made yet.
  const Bytes before = {0xFF, 0x00, 0x00, 0x10, 0x00, 0x0F, 0xFF};
  EXPECT_EQ(static_cast<int>(Csnd::kDamaged),
            static_cast<int>(decode_csnd(before.data(), before.size(), &out)));
  EXPECT_TRUE(out.empty());
  Bytes type4 = good;
  // 0xFF and 0 to 3 are the types that decode; 4 is the first past them.
  type4[0] = 4;
  EXPECT_EQ(static_cast<int>(Csnd::kDamaged),
            static_cast<int>(decode_csnd(type4.data(), type4.size(), &out)));
  // Three bytes are less than the type and size take, so there is no size to fall short of: the
  // data is damaged, not short.
  EXPECT_EQ(static_cast<int>(Csnd::kDamaged), static_cast<int>(decode_csnd(good.data(), 3, &out)));
  // Cut: what was made is kept, and said to be short.
  EXPECT_EQ(static_cast<int>(Csnd::kShort),
            static_cast<int>(decode_csnd(good.data(), good.size() - 5, &out)));
  EXPECT_LT(out.size(), 522u);
  // A size of 16 MiB - 1 from a few bytes: no more is made than the stream makes.
  const Bytes huge = {0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x42};
  EXPECT_EQ(static_cast<int>(Csnd::kShort),
            static_cast<int>(decode_csnd(huge.data(), huge.size(), &out)));
  EXPECT_EQ((Bytes{0x42}), out);
}

// A fork with a single resource. The default name and ID are the "Boing" and 128 of the expected
// lines below; an empty name makes the resource unnamed, which is another thing to the tool than
// one with a name.
Bytes fork_of(const std::string& type, const Bytes& data, uint8_t attributes = 0,
              const std::string& name = "Boing", int16_t id = 128) {
  ForkDesc d;
  Resource r;
  r.type = type;
  r.id = id;
  r.named = !name.empty();
  r.name = name;
  r.data = data;
  r.attributes = attributes;
  d.resources.push_back(r);
  return build_fork(d);
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  // The search goes on after the text just put in, so `to` may contain `from` without the loop
  // going round for good.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// With -C each wrapping gives the WAV the bare 'snd ' gives, named as its is; the listing
// is the 'snd ''s under the resource's own type (a deciphered 'esnd' keeps its positions).
TEST(Wrapped, EachWrappingConvertsAsTheSndItHolds) {
  const Bytes snd = simple_snd(tone(3000, 13));
  ToolResult bare;
  const auto want = converted_files("GAME.RSC", fork_of("snd ", snd), {"-C", "-V"}, &bare);
  // The bare sound must have given a file: two empty sets would be the same, and the wrapped cases
  // would pass without a WAV.
  ASSERT_EQ(1u, want.size());
  // Where a sound is wrapped twice the compression is the outer layer: "esnd compressed too" has
  // to be decompressed first and deciphered after. Attribute 0x01 goes with the compressed ones;
  // 'esnd' and 'csnd' are known by their type alone.
  const struct {
    const char* name;
    std::string type;
    Bytes data;
    uint8_t attributes;
  } cases[] = {
      {"dcmp 0", "snd ", dcmp_compress(0, snd), 0x01},
      {"dcmp 1", "snd ", dcmp_compress(1, snd), 0x21},
      {"dcmp 2", "snd ", dcmp2_compress(snd, true, true), 0x01},
      {"esnd", "esnd", encipher_esnd(snd), 0},
      {"esnd compressed too", "esnd", dcmp_compress(0, encipher_esnd(snd)), 0x01},
      {"csnd", "csnd", csnd_compress(snd, 0xFF), 0},
      {"csnd of 8-bit deltas", "csnd", csnd_compress(snd, 0), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ToolResult r;
    EXPECT_TRUE(same_files(
        want, converted_files("GAME.RSC", fork_of(c.type, c.data, c.attributes), {"-C", "-V"}, &r)))
        << r.out << r.err;
    EXPECT_EQ(0, r.status);
    EXPECT_NE(std::string::npos, r.out.find("Resource type: " + c.type + ";  Items: 1")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("Writing Boing.WAV (or GAME.WAV) at 22050hz."))
        << r.out;
    EXPECT_EQ("", r.err);
  }
  ToolResult r;
  converted_files("GAME.RSC", fork_of("esnd", encipher_esnd(snd)), {"-C", "-V"}, &r);
  // The cipher changes no lengths, so the whole output can be compared once the type in its
  // heading is changed.
  EXPECT_EQ(replaced(bare.out, "type: snd ;", "type: esnd;"), r.out);
  // A 'csnd' whose stream ends before its size is read as far as it goes, and said to.
  Bytes longer = csnd_compress(snd, 0xFF);
  // Rewrites the type and size together: 0xFF stays in the top byte, and the size becomes ten more
  // than the stream makes. The sound itself is whole, so the WAV is the same and the note on
  // stderr is the difference.
  put_be32(longer, 0, 0xFF000000u | uint32_t(snd.size() + 10));
  EXPECT_TRUE(
      same_files(want, converted_files("GAME.RSC", fork_of("csnd", longer), {"-C", "-V"}, &r)));
  EXPECT_EQ(
      "brisonel: GAME.RSC: csnd resource ends before its declared size; read as far as it "
      "goes\n",
      r.err);
  // With -I the name shows the type; unnamed, the type names it.
  EXPECT_EQ(1u, converted_files("GAME.RSC", fork_of("esnd", encipher_esnd(snd)), {"-C", "-I"}, &r)
                    .count("Boing_esnd_128.WAV"));
  // Resource 7 has no name, so the file name is made of the type and the ID, without -I being
  // given.
  EXPECT_EQ(
      1u, converted_files("GAME.RSC", fork_of("csnd", csnd_compress(snd, 1), 0, "", 7), {"-C"}, &r)
              .count("csnd_7.WAV"));
  // A compressed 'snd ' is still of type 'snd ', so -I adds its ID and leaves the type out, unlike
  // the 'esnd' above.
  EXPECT_EQ(1u,
            converted_files("GAME.RSC", fork_of("snd ", dcmp_compress(0, snd), 1), {"-C", "-I"}, &r)
                .count("Boing_128.WAV"));
}

// Without -C a run writes what it always did: a compressed 'snd ' is an unrecognized format,
// the other types are listed as any; the sounds -C would convert are counted.
TEST(Wrapped, WithoutDecodingNothingChangesButTheCount) {
  const Bytes snd = simple_snd(tone(3000, 13));
  ToolResult r;
  EXPECT_TRUE(
      converted_files("GAME.RSC", fork_of("snd ", dcmp_compress(0, snd), 1), {}, &r).empty());
  EXPECT_EQ(
      std::string(kBanner) + "\nFile: GAME.RSC       Boing                  Unrecognized format.\n",
      r.out);
  EXPECT_EQ("brisonel: 1 sound was passed over for its encoding; -C converts it\n", r.err);
  // These types are listed with -V but not opened as sounds, so the listing has the name and the
  // offset and no complaint. The offset 0x100 is where the data of fork_of's resource starts.
  for (const std::string type : {"esnd", "csnd"}) {
    const Bytes data = type == "esnd" ? encipher_esnd(snd) : csnd_compress(snd, 2);
    EXPECT_TRUE(converted_files("GAME.RSC", fork_of(type, data), {"-V"}, &r).empty());
    EXPECT_EQ(
        std::string(kBanner) + "\nFile: GAME.RSC       \n  Resource type: " + type +
            ";  Items: 1\n    1. Name: Boing                           Data at offset 00000100\n",
        r.out);
    EXPECT_EQ("brisonel: 1 sound was passed over for its encoding; -C converts it\n", r.err);
  }
  // Each sound -C would convert is counted, extended headers too.
  SndDesc two;
  // One resource with two sound commands, each with a header of its own. The note says 2 because
  // it counts sounds, not resources, so the 'esnd' has to be deciphered and looked into even
  // without -C.
  two.commands = {{0x8051, 0, 0}, {0x8051, 1, 0}};
  two.headers = {SndHeader(), compressed_header("", 1, 100, tone(100, 1), 8)};
  two.headers[0].samples = tone(50, 2);
  // An encode byte of 0xFF makes the second header an extended one.
  two.headers[1].encoding = 0xFF;
  converted_files("GAME.RSC", fork_of("esnd", encipher_esnd(build_snd(two))), {}, &r);
  EXPECT_EQ("brisonel: 2 sounds were passed over for their encoding; -C converts them\n", r.err);
  // The attribute without the signature: plain data, read as it is, with -C or without.
  for (const std::vector<std::string>& sw : {std::vector<std::string>{}, {"-C"}}) {
    EXPECT_EQ(1u,
              converted_files("GAME.RSC", fork_of("snd ", snd, 0x01), sw, &r).count("Boing.WAV"));
    EXPECT_EQ("", r.err);
  }
}

TEST(Wrapped, ThoseThatDontDecodeAreReported) {
  const Bytes snd = simple_snd(tone(300, 13));
  Bytes cut_csnd = csnd_compress(snd, 0xFF);
  cut_csnd[0] = 9;  // a delta type that isn't defined
  // The same resource is seen in three places: `line` in the listing, `err` on stderr and `reason`
  // in the JSON. A form that isn't decoded is "Unsupported encoding." in the listing, and stderr
  // says which one; damage is told in the listing alone. Both go by the resource's own type. Under
  // header version 1 the decompressor can't be told, so the message has no number.
  const struct {
    const char* name;
    std::string type;
    Bytes data;
    uint8_t attributes;
    const char* line;
    const char* err;
    const char* reason;
  } cases[] = {
      {"dcmp 3", "snd ", dcmp_resource(3, {0xFF}, 300, 9), 1, "Unsupported encoding.",
       "brisonel: GAME.RSC: 'snd ' 128: compressed with dcmp 3, not decoded\n",
       "compressed with dcmp 3, not decoded"},
      {"header version 1", "esnd", dcmp_resource(0, {0xFF}, 300, 1), 1, "Unsupported encoding.",
       "brisonel: GAME.RSC: 'esnd' 128: compressed in a form not known, not decoded\n",
       "compressed in a form not known, not decoded"},
      {"damaged dcmp 0", "snd ", dcmp_resource(0, {0x01, 0x00}, 300), 1,
       "  Damaged snd resource 128.", "", "damaged snd resource"},
      {"csnd of an undefined delta", "csnd", cut_csnd, 0, "  Damaged csnd resource 128.", "",
       "damaged csnd resource"},
      {"damaged dcmp under esnd", "esnd", dcmp_resource(1, {0xD4}, 3), 1,
       "  Damaged esnd resource 128.", "", "damaged esnd resource"},
      {"damaged dcmp under HSND", "HSND", dcmp_resource(1, {0xD4}, 3), 1,
       "  Damaged HSND resource 128.", "", "damaged HSND resource"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ToolResult r;
    const Bytes fork = fork_of(c.type, c.data, c.attributes);
    EXPECT_TRUE(converted_files("GAME.RSC", fork, {"-C"}, &r).empty());
    EXPECT_EQ(
        std::string(kBanner) + "\nFile: GAME.RSC       Boing                  " + c.line + "\n",
        r.out);
    EXPECT_EQ(c.err, r.err);
    ScopedTempDir dir;
    ASSERT_TRUE(write_file("GAME.RSC", fork));
    // The same fork once more with --json, where an empty output and the reason stand in place of
    // the listing's words.
    r = run_tool(BRISONEL_EXE, {"--json", "-C", "GAME.RSC"});
    EXPECT_NE(std::string::npos, r.out.find("\"resource_type\":\"" + c.type +
                                            "\",\"output\":\"\",\"reason\":\"" + c.reason + "\"}"))
        << r.out;
  }
}

TEST(Wrapped, JsonSaysHowEachWasUnwrapped) {
  const Bytes snd = simple_snd(tone(300, 13));
  ForkDesc d;
  // The layers are named from the outside in, as "dcmp2+esnd". B has the attribute but plain data,
  // so it was not unwrapped from anything. E has a header version that isn't known, so its "dcmp"
  // comes without a number.
  d.resources = {{"snd ", 1, true, "A", dcmp_compress(1, snd), 1},
                 {"snd ", 2, true, "B", snd, 1},
                 {"esnd", 3, true, "C", dcmp2_compress(encipher_esnd(snd), true, true), 1},
                 {"csnd", 4, true, "D", csnd_compress(snd, 3), 0},
                 {"esnd", 5, true, "E", dcmp_resource(0, {0xFF}, 2, 1), 1}};
  ScopedTempDir dir;
  ASSERT_TRUE(write_file("GAME.RSC", build_fork(d)));
  ToolResult r = run_tool(BRISONEL_EXE, {"--json", "-N", "-C", "GAME.RSC"});
  for (const char* part : {"\"id\":1,\"name\":\"A\"", "\"id\":2,\"name\":\"B\"",
                           "\"id\":3,\"name\":\"C\"", "\"id\":4,\"name\":\"D\""})
    EXPECT_EQ(1u, count_of(r.out, part)) << r.out;
  // Each part must be there exactly once, so a layer noted on the wrong record shows up as a count
  // of 0 or 2. The output name is given even with -N.
  for (const char* part :
       {"\"unwrapped\":\"dcmp1\"}", "\"unwrapped\":\"\"}", "\"unwrapped\":\"dcmp2+esnd\"}",
        "\"unwrapped\":\"csnd\"}", "\"unwrapped\":\"dcmp+esnd\"}",
        "\"id\":3,\"resource_type\":\"esnd\",\"command\":1,\"code\":32849", "\"output\":\"C.WAV\""})
    EXPECT_EQ(1u, count_of(r.out, part)) << part << "\n" << r.out;
  // Without -C the compressed 'snd ' is read as stored.
  r = run_tool(BRISONEL_EXE, {"--json", "-N", "GAME.RSC"});
  EXPECT_EQ(0u, count_of(r.out, "dcmp")) << r.out;
  EXPECT_EQ(0u, count_of(r.out, "esnd")) << r.out;
}

// Beatnik's format 3 (MPEG data) is reported with -C as an encoding not read, with its codec
// in JSON; without -C it stays an unrecognized format.
TEST(Wrapped, BeatnikFormat3) {
  // A header of 126 bytes and 40 bytes of coded data. In the fork the resource's data starts at
  // 256 + 4 = 260, so the coded data runs from 260 + 126 = 386 to 426, the start and end the JSON
  // gives.
  Bytes f3(126 + 40, 0);
  put_be16(f3, 0, 3);
  f3[2] = 'm', f3[3] = 'p', f3[4] = 'g', f3[5] = 'b';
  // The rate is 16.16 fixed point, so 22050 Hz goes in the upper half.
  put_be32(f3, 6, 22050u << 16);
  put_be32(f3, 18, 40);
  f3[87] = 1, f3[88] = 16;
  ToolResult r;
  EXPECT_TRUE(converted_files("SONG.RSC", fork_of("snd ", f3), {"-C"}, &r).empty());
  EXPECT_EQ(std::string(kBanner) +
                "\nFile: SONG.RSC       Boing                  Unsupported encoding.\n",
            r.out);
  converted_files("SONG.RSC", fork_of("snd ", f3), {}, &r);
  EXPECT_EQ(
      std::string(kBanner) + "\nFile: SONG.RSC       Boing                  Unrecognized format.\n",
      r.out);
  ScopedTempDir dir;
  ASSERT_TRUE(write_file("SONG.RSC", fork_of("snd ", f3)));
  r = run_tool(BRISONEL_EXE, {"--json", "-C", "SONG.RSC"});
  EXPECT_NE(std::string::npos,
            r.out.find("\"format\":3,\"codec\":\"MPEG layer 3, 48 kbit/s\",\"header_rate\":22050,"
                       "\"rate\":22050,\"channels\":1,\"bits\":16,\"start\":386,\"end\":426,"
                       "\"output\":\"\",\"reason\":\"unsupported encoding\"}"))
      << r.out;
  f3[5] = 'n';  // 'mpgn': the lowest rate
  ASSERT_TRUE(write_file("SONG.RSC", fork_of("snd ", f3)));
  r = run_tool(BRISONEL_EXE, {"--json", "-C", "SONG.RSC"});
  EXPECT_NE(std::string::npos, r.out.find("\"codec\":\"MPEG layer 3, 32 kbit/s\"")) << r.out;
  // Not Beatnik's, where its header can't be: an unrecognized format.
  auto with = [&](size_t at, uint32_t v, int width) {
    Bytes b = f3;
    width == 4 ? put_be32(b, at, v) : void(b[at] = static_cast<uint8_t>(v));
    return b;
  };
  const struct {
    const char* name;
    Bytes resource;
  } cases[] = {
      {"coded data past the fork", with(18, 0x10000, 4)},
      {"no channel", with(87, 0, 1)},
      {"seven channels", with(87, 7, 1)},
      {"12-bit samples", with(88, 12, 1)},
      {"a rate of 0", with(6, 0, 4)},
      {"a header cut short", Bytes(f3.begin(), f3.begin() + 100)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With nothing after the resource, no bytes of the map can stand in for those a short header
    // lacks or for coded data past the end.
    ForkDesc d;  // the map first: the resource ends the fork
    d.map_first = true;
    d.resources.push_back({"snd ", 128, true, "Boing", c.resource, 0});
    converted_files("SONG.RSC", build_fork(d), {"-C"}, &r);
    EXPECT_NE(std::string::npos, r.out.find("Boing                  Unrecognized format."))
        << r.out;
  }
}

// A resource stored past its fork, or longer than the largest read (64 MiB), is damaged.
TEST(Wrapped, StoredSizesAreBounded) {
  Bytes past = fork_of("esnd", encipher_esnd(simple_snd(tone(300, 1))));
  // Offset 256 holds the resource's own length, so this makes it claim 1 MiB in a fork of a few
  // hundred bytes.
  put_be32(past, 256, 0x00100000);
  ToolResult r;
  converted_files("GAME.RSC", past, {"-C"}, &r);
  EXPECT_EQ(std::string(kBanner) +
                "\nFile: GAME.RSC       Boing                    Damaged esnd "
                "resource 128.\n",
            r.out);
  // A fork of 64 MiB and a byte of data (a sparse file), its map first.
  ForkDesc d;
  d.map_first = true;
  d.resources.push_back({"esnd", 128, true, "Boing", encipher_esnd(simple_snd(tone(300, 1))), 0});
  Bytes fork = build_fork(d);
  // The fork starts with the offset of its data. The map lies before that, so the data can be cut
  // and stretched without moving it.
  const uint32_t data_at = be32(fork.data());
  // Keeps no more than the length field of the resource; the data itself will be the hole truncate
  // leaves.
  fork.resize(data_at + 4);
  // Two lengths have to agree: that of the data area in the fork's header, which counts the four
  // bytes of the length field too, and the resource's own. Then the fork is sound and the size
  // alone is at fault.
  put_be32(fork, 8, 4 + kMaxDecompressed + 1);
  put_be32(fork, data_at, kMaxDecompressed + 1);
  ScopedTempDir dir;
  ASSERT_TRUE(write_file("HUGE.RSC", fork));
  // Stretches the file to its full size, so that the resource really lies inside its fork and 64
  // MiB needn't be written.
  ASSERT_EQ(0, truncate("HUGE.RSC", off_t{data_at} + 4 + kMaxDecompressed + 1));
  r = run_tool(BRISONEL_EXE, {"-C", "-N", "HUGE.RSC"});
  EXPECT_EQ(std::string(kBanner) +
                "\nFile: HUGE.RSC       Boing                    Damaged esnd "
                "resource 128.\n",
            r.out);
  // One byte less in both lengths and in the file: now the resource is 64 MiB, the most that is
  // read.
  put_be32(fork, 8, 4 + kMaxDecompressed);
  put_be32(fork, data_at, kMaxDecompressed);
  ASSERT_TRUE(write_file("HUGE.RSC", fork));
  ASSERT_EQ(0, truncate("HUGE.RSC", off_t{data_at} + 4 + kMaxDecompressed));
  r = run_tool(BRISONEL_EXE, {"-C", "-N", "HUGE.RSC"});
  EXPECT_NE(std::string::npos, r.out.find("Boing                  ")) << r.out;
}

// fork_of's resource without the fork, for lists of several; here too an empty name means an
// unnamed one.
Resource res(const std::string& type, int16_t id, const std::string& name, const Bytes& data) {
  Resource r;
  r.type = type, r.id = id, r.named = !name.empty(), r.name = name, r.data = data;
  return r;
}

// A Beatnik file is read like a fork of the same resources (its CACH index passed over): its
// 'snd ' without -C, its 'esnd' and 'csnd' with it.
TEST(Beatnik, ReadAsTheForkOfItsResources) {
  const Bytes sa = tone(2000, 1), sb = tone(1000, 2);
  const Bytes a = simple_snd(sa), b = simple_snd(sb, 2, 11025u << 16);
  // The two 'snd ' stand apart, with an 'esnd' and the index between them, so the listing has to
  // gather them by type. Pong and snd_12 hold the same sound, one enciphered and one bare, and
  // must give the same WAV.
  const std::vector<Resource> list = {res("SONG", 1, "Song", {1, 2, 3}), res("snd ", 10, "Ping", a),
                                      res("esnd", 11, "Pong", encipher_esnd(b)),
                                      res("CACH", 0, "", Bytes(40, 0)), res("snd ", 12, "", b)};
  ToolResult r;
  auto files = converted_files("SONG.RMF", build_irez(list), {"-V"}, &r);
  EXPECT_TRUE(
      same_files({{"Ping.WAV", wav_file(sa, 22050)}, {"snd_12.WAV", wav_file(sb, 11025)}}, files))
      << r.out;
  EXPECT_EQ(2u, count_of(r.out, "Resource type: snd ;  Items: 2") +
                    count_of(r.out, "Resource type: SONG;  Items: 1"))
      << r.out;
  EXPECT_EQ(0u, count_of(r.out, "CACH")) << r.out;
  EXPECT_EQ("brisonel: 1 sound was passed over for its encoding; -C converts it\n", r.err);
  files = converted_files("SONG.RMF", build_irez(list), {"-C", "-I"}, &r);
  EXPECT_TRUE(same_files({{"Ping_10.WAV", wav_file(sa, 22050)},
                          {"Pong_esnd_11.WAV", wav_file(sb, 11025)},
                          {"snd_12.WAV", wav_file(sb, 11025)}},
                         files))
      << r.out;
  EXPECT_EQ("", r.err);
  // The listing is the listing of a fork of the same resources, grouped by type.
  ForkDesc d;
  // The order the listing of the Beatnik file should have: types as they first come up, the two
  // 'snd ' together, and CACH left out.
  d.resources = {list[0], list[1], list[4], list[2]};
  ToolResult as_fork;
  converted_files("SONG.RMF", build_fork(d), {"-C", "-V", "-N"}, &as_fork);
  converted_files("SONG.RMF", build_irez(list), {"-C", "-V", "-N"}, &r);
  // Positions differ, the rest not.
  auto without_offsets = [](std::string s) {
    // Masks the eight digits after "offset ", then both ends of a range such as "00000100 -
    // 00000200", 19 characters from eight before the dash's space. It supposes eight digits on
    // either side. The text found is still there after the change, so the search has to go on from
    // at + 1.
    for (size_t at = s.find("offset "); at != std::string::npos; at = s.find("offset ", at + 1))
      s.replace(at + 7, 8, "XXXXXXXX");
    for (size_t at = s.find(" - "); at != std::string::npos; at = s.find(" - ", at + 1))
      s.replace(at - 8, 19, "XXXXXXXX - XXXXXXXX");
    return s;
  };
  EXPECT_EQ(without_offsets(as_fork.out), without_offsets(r.out));
  ScopedTempDir dir;
  ASSERT_TRUE(write_file("SONG.RMF", build_irez(list)));
  r = run_tool(BRISONEL_EXE, {"--json", "-N", "SONG.RMF"});
  // Without -C too the file record gives the kind, so a reader can tell such a file from a fork.
  EXPECT_EQ(1u, count_of(r.out, "{\"type\":\"file\",\"path\":\"SONG.RMF\",\"kind\":\"beatnik\"}"))
      << r.out;
}

TEST(Beatnik, DamagedFiles) {
  const Bytes a = simple_snd(tone(500, 1));
  const Bytes good = build_irez({res("snd ", 1, "One", a), res("snd ", 2, "Two", a)});
  // The header takes 12 bytes: a mark, the version at 4 and the number of entries at 8. The first
  // entry follows, and its first field is the offset of the next. Within an entry the ID is at 8,
  // the name's length at 12, and with a three-letter name the length of the data at 16.
  const size_t second = be32(good.data() + 12);
  auto edited = [&](const std::function<void(Bytes&)>& f) {
    Bytes b = good;
    f(b);
    return b;
  };
  // Entries before the damage are kept, and the note says so in brackets; where the first entry or
  // the header is bad nothing was read, and the note has a colon instead. An offset of second - 1
  // would cut into the first entry's data, so that entry isn't taken either. With 10 bytes the
  // file isn't long enough to be seen as a Beatnik file.
  const struct {
    const char* name;
    Bytes file;
    size_t written;  // sounds converted before the damage
    const char* note;
  } cases[] = {
      {"version 2", edited([](Bytes& b) { put_be32(b, 4, 2); }), 0,
       "brisonel: X.RMF: a damaged Beatnik file: a version other than 1\n"},
      {"more entries than it holds", edited([](Bytes& b) { put_be32(b, 8, 3); }), 2,
       "brisonel: X.RMF: a damaged Beatnik file (an entry past the end of the file); the "
       "entries before it were read\n"},
      {"a next offset back to itself", edited([](Bytes& b) { put_be32(b, 12, 12); }), 0,
       "brisonel: X.RMF: a damaged Beatnik file: an entry's next offset out of order\n"},
      {"a next offset inside its data",
       edited([&](Bytes& b) { put_be32(b, 12, uint32_t(second - 1)); }), 0,
       "brisonel: X.RMF: a damaged Beatnik file: an entry's next offset out of order\n"},
      {"a next offset past the end",
       edited([&](Bytes& b) { put_be32(b, second, uint32_t(b.size() + 1)); }), 1,
       "brisonel: X.RMF: a damaged Beatnik file (an entry's next offset out of order); the "
       "entries before it were read\n"},
      {"data past the end", edited([&](Bytes& b) { put_be32(b, second + 16, 0x10000); }), 1,
       "brisonel: X.RMF: a damaged Beatnik file (an entry's data past the end of the file); the "
       "entries before it were read\n"},
      {"a name past the end", Bytes(good.begin(), good.begin() + static_cast<long>(second + 14)), 1,
       "brisonel: X.RMF: a damaged Beatnik file (an entry past the end of the file); the "
       "entries before it were read\n"},
      {"the header cut", Bytes(good.begin(), good.begin() + 10), 0,
       "brisonel: X.RMF: not a resource fork\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ToolResult r;
    EXPECT_EQ(c.written, converted_files("X.RMF", c.file, {}, &r).size()) << r.out;
    EXPECT_EQ(c.note, r.err);
    // Damage is a note on stderr and leaves the exit status at 0.
    EXPECT_EQ(0, r.status);
  }
  // An ID past 16 bits, either way, is passed over, and said.
  ToolResult r;
  // Cut to 16 bits these would pass for IDs 0 and 25536, so the range has to be checked on all 32
  // bits, as a signed number.
  for (const uint32_t id : {0x10000u, uint32_t(-40000)}) {
    Bytes wide = good;
    // Offset 20 is the ID of the first entry, 12 + 8. The second entry is untouched, and its sound
    // is the one file still written.
    put_be32(wide, 20, id);
    EXPECT_EQ(1u, converted_files("X.RMF", wide, {}, &r).size());
    EXPECT_EQ("brisonel: X.RMF: 1 resource with an ID past 16 bits passed over\n", r.err);
  }
}

}  // namespace
