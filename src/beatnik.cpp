#include "beatnik.h"

#include <cstring>

bool read_beatnik(ForkReader& r, BeatnikFile* out) {
  *out = BeatnikFile();
  const ByteView head = fetch(r, 0, 12);
  if (head.size < 12 || memcmp(head.data, "IREZ", 4) != 0) return false;
  if (read_be32(head, 4) != 1) {
    out->damage = "a version other than 1";
    return true;
  }
  const uint32_t count = read_be32(head, 8);
  uint64_t at = 12;
  for (uint32_t k = 0; k < count; ++k) {
    if (k == kMaxBeatnikEntries) {
      out->damage = "more entries than are read";
      return true;
    }
    // next, type, ID and the name's length byte.
    if (r.size < 13 || at > r.size - 13) {
      out->damage = "an entry past the end of the file";
      return true;
    }
    const ByteView e = fetch(r, at, 13);
    const uint64_t next = read_be32(e, 0);
    const int32_t id = static_cast<int32_t>(read_be32(e, 8));
    const uint64_t name_at = at + 12;
    const uint64_t data_at = name_at + 1 + read_u8(e, 12);  // the data length's position
    if (data_at > r.size || r.size - data_at < 4) {
      out->damage = "an entry past the end of the file";
      return true;
    }
    const uint64_t length = read_be32(fetch(r, data_at, 4), 0);
    if (length > r.size - data_at - 4 || data_at + 4 + length > 0xFFFFFFFFu) {
      out->damage = "an entry's data past the end of the file";
      return true;
    }
    // The next entry lies past this one's data: entries never overlap (a "next" that didn't
    // move forward would walk in a loop), and what the listing reads is linear in the file.
    const uint64_t end = data_at + 4 + length;
    if (next < end || next > r.size) {
      out->damage = "an entry's next offset out of order";
      return true;
    }
    char type[4];
    memcpy(type, e.data + 4, 4);
    if (memcmp(type, "CACH", 4) != 0 && memcmp(type, "TRSH", 4) != 0) {
      if (id < INT16_MIN || id > INT16_MAX) {
        ++out->wide_ids;
      } else {
        LooseResource res;
        memcpy(res.type, type, 4);
        res.id = static_cast<int16_t>(id);
        res.named = read_u8(e, 12) != 0;
        res.name_at = static_cast<uint32_t>(name_at);
        res.data_at = static_cast<uint32_t>(data_at);
        out->resources.push_back(res);
      }
    }
    at = next;
  }
  return true;
}
