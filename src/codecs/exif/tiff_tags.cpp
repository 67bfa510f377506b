// TIFF tags: the header and the first directory, as an EXIF block or a TIFF file holds them.
//
//   offset  bytes  what
//   0       2      byte order: "II" (49 49) little-endian or "MM" (4D 4D) big-endian; every
//                  later number is in that order
//   2       2      42
//   4       4      offset of the first directory (from the start of the block; 8 or more)
//
// A directory: an entry count (2), then that many entries of 12 bytes, then the offset of the
// next directory (4, never read here). An entry:
//
//   0  2  tag (274 Orientation, 282 XResolution, 283 YResolution, 296 ResolutionUnit)
//   2  2  type (3 SHORT: 2 bytes a value, 4 LONG, 5 RATIONAL ...)
//   4  4  count of values
//   8  4  the values when they fit in 4 bytes, left-justified; else their offset
//
// Entries are sorted by tag; taking some out keeps the order, and the next-directory offset moves
// up behind the last entry left. Orientation is a SHORT of count 1, so its value lies in the entry
// itself (bytes 8 and 9). Example (little-endian, the block OrientationOnlyExif(6) makes, 26
// bytes):
//   49 49 2A 00 08 00 00 00 | 01 00 | 12 01 03 00 01 00 00 00 06 00 00 00 | 00 00 00 00
//
// Everything is read inside the span: a directory or entry that does not lie in it is not read.
#include "codecs/exif/tiff_tags.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>

namespace imgbatch::exif {
namespace {

constexpr std::uint16_t kOrientationTag = 274;
constexpr std::uint16_t kXResolutionTag = 282;
constexpr std::uint16_t kYResolutionTag = 283;
constexpr std::uint16_t kResolutionUnitTag = 296;
constexpr std::uint16_t kShortType = 3;
constexpr std::size_t kHeaderBytes = 8;
constexpr std::size_t kEntryBytes = 12;
constexpr std::array<std::uint8_t, 6> kExifPrefix = {'E', 'x', 'i', 'f', 0, 0};

struct Layout {
  bool bigEndian = false;
  std::size_t firstEntry = 0;  // offset of the first directory's first entry
  std::size_t entries = 0;     // those of them that lie in the block
};

std::uint16_t Read16(std::span<const std::uint8_t> bytes, std::size_t at, bool bigEndian) {
  const auto first = static_cast<std::uint16_t>(bytes[at]);
  const auto second = static_cast<std::uint16_t>(bytes[at + 1]);
  return bigEndian ? static_cast<std::uint16_t>(first << 8 | second)
                   : static_cast<std::uint16_t>(second << 8 | first);
}

std::uint32_t Read32(std::span<const std::uint8_t> bytes, std::size_t at, bool bigEndian) {
  const std::uint32_t high = Read16(bytes, at + (bigEndian ? 0 : 2), bigEndian);
  const std::uint32_t low = Read16(bytes, at + (bigEndian ? 2 : 0), bigEndian);
  return high << 16 | low;
}

std::optional<Layout> ReadLayout(std::span<const std::uint8_t> tiff) {
  if (tiff.size() < kHeaderBytes) return std::nullopt;
  Layout layout;
  if (tiff[0] == 'M' && tiff[1] == 'M') {
    layout.bigEndian = true;
  } else if (tiff[0] != 'I' || tiff[1] != 'I') {
    return std::nullopt;
  }
  if (Read16(tiff, 2, layout.bigEndian) != 42) return std::nullopt;
  const std::uint32_t directory = Read32(tiff, 4, layout.bigEndian);
  // A directory inside the header is damage (and an in-place change would then move the header).
  if (directory < kHeaderBytes || directory > tiff.size() || tiff.size() - directory < 2) {
    return std::nullopt;
  }
  const std::size_t count = Read16(tiff, directory, layout.bigEndian);
  layout.firstEntry = std::size_t{directory} + 2;
  layout.entries = std::min(count, (tiff.size() - layout.firstEntry) / kEntryBytes);
  return layout;
}

// The offset of the first directory's entry for `tag`.
std::optional<std::size_t> FindEntry(std::span<const std::uint8_t> tiff, const Layout& layout,
                                     std::uint16_t tag) {
  for (std::size_t i = 0; i < layout.entries; ++i) {
    const std::size_t entry = layout.firstEntry + i * kEntryBytes;
    if (Read16(tiff, entry, layout.bigEndian) == tag) return entry;
  }
  return std::nullopt;
}

// The entry of a single SHORT orientation.
std::optional<std::size_t> OrientationEntry(std::span<const std::uint8_t> tiff,
                                            const Layout& layout) {
  const std::optional<std::size_t> entry = FindEntry(tiff, layout, kOrientationTag);
  if (!entry || Read16(tiff, *entry + 2, layout.bigEndian) != kShortType ||
      Read32(tiff, *entry + 4, layout.bigEndian) != 1) {
    return std::nullopt;
  }
  return entry;
}

}  // namespace

std::optional<std::uint16_t> ReadOrientation(std::span<const std::uint8_t> tiff) {
  const std::optional<Layout> layout = ReadLayout(tiff);
  if (!layout) return std::nullopt;
  const std::optional<std::size_t> entry = OrientationEntry(tiff, *layout);
  if (!entry) return std::nullopt;
  const std::uint16_t value = Read16(tiff, *entry + 8, layout->bigEndian);
  if (value < kOrientationAsStored || value > kLargestOrientation) return std::nullopt;
  return value;
}

bool WriteOrientation(std::span<std::uint8_t> tiff, std::uint16_t orientation) {
  const std::optional<Layout> layout = ReadLayout(tiff);
  if (!layout) return false;
  const std::optional<std::size_t> entry = OrientationEntry(tiff, *layout);
  if (!entry) return false;
  const auto high = static_cast<std::uint8_t>(orientation >> 8);
  const auto low = static_cast<std::uint8_t>(orientation & 0xFF);
  tiff[*entry + 8] = layout->bigEndian ? high : low;
  tiff[*entry + 9] = layout->bigEndian ? low : high;
  return true;
}

bool HasResolution(std::span<const std::uint8_t> tiff) {
  const std::optional<Layout> layout = ReadLayout(tiff);
  return layout &&
         (FindEntry(tiff, *layout, kXResolutionTag) || FindEntry(tiff, *layout, kYResolutionTag));
}

bool RemoveResolution(std::span<std::uint8_t> tiff) {
  const std::optional<Layout> layout = ReadLayout(tiff);
  if (!layout) return false;
  const std::size_t count = Read16(tiff, layout->firstEntry - 2, layout->bigEndian);
  // Only a directory that lies whole in the block, with its next-directory offset, is changed.
  if (layout->entries != count || tiff.size() - layout->firstEntry < count * kEntryBytes + 4) {
    return false;
  }
  std::size_t kept = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t entry = layout->firstEntry + i * kEntryBytes;
    const std::uint16_t tag = Read16(tiff, entry, layout->bigEndian);
    if (tag == kXResolutionTag || tag == kYResolutionTag || tag == kResolutionUnitTag) continue;
    const std::size_t to = layout->firstEntry + kept * kEntryBytes;
    if (to != entry) std::memmove(tiff.data() + to, tiff.data() + entry, kEntryBytes);
    ++kept;
  }
  const std::size_t next = layout->firstEntry + count * kEntryBytes;
  std::memmove(tiff.data() + layout->firstEntry + kept * kEntryBytes, tiff.data() + next, 4);
  const auto high = static_cast<std::uint8_t>(kept >> 8);
  const auto low = static_cast<std::uint8_t>(kept & 0xFF);
  tiff[layout->firstEntry - 2] = layout->bigEndian ? high : low;
  tiff[layout->firstEntry - 1] = layout->bigEndian ? low : high;
  return true;
}

std::vector<std::uint8_t> OrientationOnlyExif(std::uint16_t orientation) {
  return {'I',
          'I',
          42,
          0,
          8,
          0,
          0,
          0,
          1,
          0,
          static_cast<std::uint8_t>(kOrientationTag & 0xFF),
          static_cast<std::uint8_t>(kOrientationTag >> 8),
          kShortType,
          0,
          1,
          0,
          0,
          0,
          static_cast<std::uint8_t>(orientation & 0xFF),
          static_cast<std::uint8_t>(orientation >> 8),
          0,
          0,
          0,
          0,
          0,
          0};
}

std::span<const std::uint8_t> WithoutExifPrefix(std::span<const std::uint8_t> exif) {
  if (exif.size() >= kExifPrefix.size() &&
      std::memcmp(exif.data(), kExifPrefix.data(), kExifPrefix.size()) == 0) {
    return exif.subspan(kExifPrefix.size());
  }
  return exif;
}

}  // namespace imgbatch::exif
