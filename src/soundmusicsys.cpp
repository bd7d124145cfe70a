#include "soundmusicsys.h"

#include "common.h"

void decipher_esnd(uint8_t* data, size_t len) {
  uint16_t key = 0xDCE5;
  for (size_t k = 0; k < len; ++k) {
    const uint8_t stored = data[k];
    data[k] = static_cast<uint8_t>(stored ^ (key >> 8));
    key = static_cast<uint16_t>((stored + key) * 52845u + 22719u);  // mod 65536
  }
}

namespace {

// Undoes delta type `type` over `b`; false for a type that isn't defined.
bool undo_delta(uint8_t type, std::vector<uint8_t>& b) {
  const size_t n = b.size();
  switch (type) {
    case 0xFF:
      return true;
    case 0:  // one running sum of bytes
      for (size_t i = 1; i < n; ++i) b[i] = static_cast<uint8_t>(b[i] + b[i - 1]);
      return true;
    case 1:  // two interleaved sums of bytes, over whole frames
      for (size_t i = 2; i < (n & ~size_t{1}); ++i) b[i] = static_cast<uint8_t>(b[i] + b[i - 2]);
      return true;
    case 2:                                   // one running sum of big-endian words
    case 3: {                                 // two interleaved sums of words, over whole frames
      const size_t step = type == 2 ? 2 : 4;  // from a word to the one it adds to
      const size_t end = n & ~(step - 1);
      for (size_t i = step; i < end; i += 2) {
        const uint16_t sum = static_cast<uint16_t>(be16(&b[i]) + be16(&b[i - step]));
        b[i] = static_cast<uint8_t>(sum >> 8);
        b[i + 1] = static_cast<uint8_t>(sum);
      }
      return true;
    }
    default:
      return false;
  }
}

}  // namespace

Csnd decode_csnd(const uint8_t* data, size_t len, std::vector<uint8_t>* out) {
  out->clear();
  if (len < 4) return Csnd::kDamaged;
  const uint8_t type = data[0];
  const size_t size = be32(data) & 0x00FFFFFF;
  if (type > 3 && type != 0xFF) return Csnd::kDamaged;
  out->reserve(size);  // at once: growing to it would hold two copies for a moment
  size_t pos = 4;
  while (out->size() < size && pos < len) {
    const uint8_t flags = data[pos++];
    for (int bit = 0; bit < 8 && out->size() < size && pos < len; ++bit) {
      if (flags >> bit & 1) {
        out->push_back(data[pos++]);
        continue;
      }
      if (len - pos < 2) {
        pos = len;  // a reference cut off by the end: the stream simply ends
        break;
      }
      const uint16_t word = be16(data + pos);
      pos += 2;
      const size_t back = 4096 - (word & 0x0FFFu);  // 1 to 4096 bytes back
      if (back > out->size()) return out->clear(), Csnd::kDamaged;
      const size_t from = out->size() - back;
      const size_t count = (word >> 12) + 3u;
      for (size_t k = 0; k < count && out->size() < size; ++k) out->push_back((*out)[from + k]);
    }
  }
  undo_delta(type, *out);
  return out->size() < size ? Csnd::kShort : Csnd::kDecoded;
}
