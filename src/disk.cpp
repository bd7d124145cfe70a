#include "disk.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <map>

#include "btree.h"
#include "common.h"
#include "hfs.h"
#include "hfsplus.h"
#include "mfs.h"

namespace {

// What lies at `start` of the image: an HFS volume (its master directory block read into
// `mdb`), an HFS Plus one (bare, or inside an HFS wrapper: `plus_at` and `plus_length` say
// where), an MFS one, or none.
enum class VolumeKind { kNone, kHfs, kHfsPlus, kMfs };

// The reader of each kind of volume, by VolumeKind.
using VolumeReader = bool (*)(int fd, uint64_t start, uint64_t end,
                              const std::function<void(const HfsFork&)>& each);
const VolumeReader kVolumeReaders[] = {nullptr, read_hfs_volume, read_hfsplus_volume,
                                       read_mfs_volume};

VolumeKind volume_at(int fd, uint64_t image_end, uint64_t start, uint8_t* mdb, uint64_t* plus_at,
                     uint64_t* plus_length) {
  if (!read_image(fd, image_end, start + 1024, mdb, 162)) return VolumeKind::kNone;
  const uint16_t signature = be16(mdb);
  *plus_at = start;
  *plus_length = image_end - start;
  if (signature == 0x482B || signature == 0x4858) return VolumeKind::kHfsPlus;
  // MFS's signature alone is taken for one only with plausible fields around it: a block
  // size of whole sectors, 1 to 4093 blocks, a volume name of 1 to 27 bytes.
  if (signature == 0xD2D7) {
    const uint32_t block = be32(mdb + 20);
    const uint16_t blocks = be16(mdb + 18);
    const bool plausible = block != 0 && block % 512 == 0 && blocks >= 1 && blocks <= 4093 &&
                           mdb[36] >= 1 && mdb[36] <= 27;
    return plausible ? VolumeKind::kMfs : VolumeKind::kNone;
  }
  if (signature != 0x4244) return VolumeKind::kNone;
  if (be16(mdb + 124) != 0x482B) return VolumeKind::kHfs;
  // The wrapper's embedded extent, in its own allocation blocks.
  const uint64_t block = be32(mdb + 20);
  *plus_at = start + uint64_t{be16(mdb + 28)} * 512 + uint64_t{be16(mdb + 126)} * block;
  *plus_length = uint64_t{be16(mdb + 128)} * block;
  return VolumeKind::kHfsPlus;
}

// One volume found in the image: its kind and where it lies.
struct FoundVolume {
  VolumeKind kind;
  uint64_t pos;
  uint64_t length;
};

// Calls `each` with the partitions of an Apple partition map, a GPT or an MBR that may hold
// HFS or HFS Plus volumes: where each starts and how long it says it is. Calls nothing for a
// disk without a map.
void partitions(int fd, uint64_t size, const uint8_t* head,
                const std::function<void(uint64_t pos, uint64_t length)>& each) {
  uint8_t entry[512];
  if (be16(head) == 0x4552) {  // "ER": an Apple partition map, one entry a 512-byte block
    if (!read_image(fd, size, 512, entry, sizeof entry) || be16(entry) != 0x504D) return;
    const uint64_t entries = std::min<uint64_t>(be32(entry + 4), size / 512);
    for (uint64_t k = 1; k <= entries; ++k) {
      if (!read_image(fd, size, 512 * k, entry, sizeof entry) || be16(entry) != 0x504D) break;
      if (memcmp(entry + 48, "Apple_HFS", 10) != 0 && memcmp(entry + 48, "Apple_HFSX", 11) != 0 &&
          memcmp(entry + 48, "Apple_MFS", 10) != 0)
        continue;
      each(uint64_t{be32(entry + 8)} * 512, uint64_t{be32(entry + 12)} * 512);
    }
    return;
  }
  // A GPT ("EFI PART" in sector 1): its entries of the HFS Plus type. Its fields are
  // little-endian.
  auto le32 = [](const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
  };
  auto le64 = [&le32](const uint8_t* p) { return uint64_t{le32(p)} | uint64_t{le32(p + 4)} << 32; };
  uint8_t gpt[512];
  if (read_image(fd, size, 512, gpt, sizeof gpt) && memcmp(gpt, "EFI PART", 8) == 0) {
    static const uint8_t kHfsPlusType[16] = {0x00, 0x53, 0x46, 0x48, 0x00, 0x00, 0xAA, 0x11,
                                             0xAA, 0x11, 0x00, 0x30, 0x65, 0x43, 0xEC, 0xAC};
    const uint64_t table_lba = le64(gpt + 72);
    const uint32_t count = std::min<uint32_t>(le32(gpt + 80), 4096);
    const uint32_t entry_size = le32(gpt + 84);
    if (entry_size < 128 || entry_size > 4096 || table_lba > size / 512) return;
    const uint64_t table = table_lba * 512;
    std::vector<uint8_t> e(entry_size);
    for (uint32_t k = 0; k < count; ++k) {
      if (!read_image(fd, size, table + uint64_t{k} * entry_size, e.data(), entry_size)) break;
      if (memcmp(e.data(), kHfsPlusType, 16) != 0) continue;
      // Sector numbers past the disk would wrap when made byte positions: a partition starts
      // on the disk, and what it claims past the disk's end is cut.
      const uint64_t first = le64(&e[32]), last = le64(&e[40]);
      const uint64_t sectors = size / 512;
      if (last >= first && first < sectors)
        each(first * 512, (std::min(last, sectors - 1) - first + 1) * 512);
    }
    return;
  }
  // An MBR: its primary entries of type 0xAF.
  if (head[510] == 0x55 && head[511] == 0xAA) {
    for (int k = 0; k < 4; ++k) {
      const uint8_t* p = head + 446 + 16 * k;
      if (p[4] == 0xAF) each(uint64_t{le32(p + 8)} * 512, uint64_t{le32(p + 12)} * 512);
    }
  }
}

// The most volumes one disk is read for: real disks have a few; a map of more is damage.
constexpr size_t kMaxVolumes = 4096;

// The volumes of the image: bare, in a DiskCopy 4.2 image, in the partitions of a map. A
// partition that overlaps one found before is damage (`damaged` set): a map of thousands of
// entries naming one volume would have it read again and again.
std::vector<FoundVolume> find_volumes(int fd, uint64_t size, bool* damaged) {
  std::vector<FoundVolume> found;
  std::map<uint64_t, uint64_t> taken;  // the found volumes' extents: start -> end
  uint8_t mdb[162];
  uint64_t plus_at = 0, plus_length = 0;
  auto add = [&](uint64_t start, uint64_t length) {
    const VolumeKind kind = volume_at(fd, size, start, mdb, &plus_at, &plus_length);
    if (kind == VolumeKind::kNone) return false;
    const bool plus = kind == VolumeKind::kHfsPlus;
    const uint64_t pos = plus ? plus_at : start;
    const uint64_t len = plus ? std::min(plus_length, length) : length;
    // The volume's own extent: its length as given, at least its first two sectors.
    const uint64_t end = pos + std::max<uint64_t>(len, 1024 + 162);
    auto next = taken.lower_bound(pos);
    const bool overlaps = (next != taken.end() && next->first < end) ||
                          (next != taken.begin() && std::prev(next)->second > pos);
    if (overlaps || found.size() >= kMaxVolumes) {
      *damaged = true;
      return true;
    }
    taken.emplace_hint(next, pos, end);
    found.push_back({kind, pos, len});
    return true;
  };
  if (add(0, size)) return found;
  uint8_t head[512];
  if (!read_image(fd, size, 0, head, sizeof head)) return found;
  // DiskCopy 4.2: a header of 84 bytes, then the disk.
  if (head[0] <= 63 && be16(head + 82) == 0x0100 && be32(head + 64) > 0 && add(84, be32(head + 64)))
    return found;
  partitions(fd, size, head, [&](uint64_t pos, uint64_t length) { add(pos, length); });
  return found;
}

}  // namespace

ImageResult read_disk_image(ForkReader& r, const std::function<void(const HfsFork&)>& each,
                            const char** volumes) {
  const int fd = r.fd;
  const uint64_t size = r.size;
  bool overlapping = false;
  const std::vector<FoundVolume> found = find_volumes(fd, size, &overlapping);
  if (found.empty()) return ImageResult::kNotImage;
  const auto all = [&found](VolumeKind kind) {
    return std::all_of(found.begin(), found.end(),
                       [kind](const FoundVolume& v) { return v.kind == kind; });
  };
  if (volumes)
    *volumes = all(VolumeKind::kHfsPlus) ? "an HFS Plus"
               : all(VolumeKind::kMfs)   ? "an MFS"
                                         : "an HFS";
  bool ok = !overlapping;
  for (const FoundVolume& at : found) {
    const uint64_t end = at.pos + std::min(at.length, size - std::min(size, at.pos));
    if (!kVolumeReaders[static_cast<size_t>(at.kind)](fd, at.pos, end, each)) ok = false;
  }
  return ok ? ImageResult::kRead : ImageResult::kDamaged;
}
