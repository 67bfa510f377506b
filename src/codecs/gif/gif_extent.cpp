// The block walk of a GIF file, up to the image data of its first frame.
//
// A GIF file, byte by byte (all numbers little-endian):
//   0   6 bytes   "GIF87a" or "GIF89a"
//   6   2 bytes   logical screen width
//   8   2 bytes   logical screen height
//   10  1 byte    flags: bit 7 a global colour table follows; bits 0-2: it holds 2^(n+1) entries
//   11  1 byte    background colour index
//   12  1 byte    pixel aspect ratio
//   13  3 x entries bytes: the global colour table, when there is one
// then blocks, each opened by one byte:
//   0x21  an extension: a label byte, then sub-blocks
//   0x2C  an image (a frame): left, top, width, height (2 bytes each), flags (bit 7 a local colour
//         table of 2^(n+1) entries follows, as above), the LZW minimum code size (1 byte), then
//         the compressed data as sub-blocks
//   0x3B  the trailer: the end of the file
// Sub-blocks: a size byte (0 ends the run of sub-blocks), then that many bytes.
//
// LZW codes take at least minimum code size + 1 bits each, and one code stands for at most 4096
// pixels (the longest string a 12-bit code table can hold), so D bytes of data decode to at most
// 8 D / (minimum + 1) x 4096 pixels. A frame with more pixels than that cannot be whole.
#include "codecs/gif/gif_extent.h"

#include <cstring>

namespace imgbatch::gif {

namespace {

constexpr std::size_t kScreenBytes = 13;
constexpr std::size_t kDescriptorBytes = 9;
constexpr std::uint64_t kLongestCode = 4096;

// The walk's position in the file; every read is checked against its end.
class Cursor {
 public:
  explicit Cursor(std::span<const std::uint8_t> file) : file_(file) {}

  bool Has(std::size_t count) const { return file_.size() - at_ >= count; }
  std::uint8_t Byte(std::size_t offset = 0) const { return file_[at_ + offset]; }
  std::uint32_t Word(std::size_t offset) const {
    return file_[at_ + offset] | static_cast<std::uint32_t>(file_[at_ + offset + 1]) << 8;
  }
  void Skip(std::size_t count) { at_ += count; }

  // Skips a run of sub-blocks: the data bytes the file holds of them, and whether the run ended
  // before the file did.
  struct SubBlocks {
    std::uint64_t bytes = 0;
    bool whole = false;
  };
  SubBlocks SkipSubBlocks() {
    SubBlocks blocks;
    while (Has(1)) {
      const std::size_t size = Byte();
      Skip(1);
      if (size == 0) {
        blocks.whole = true;
        break;
      }
      const std::size_t present = Has(size) ? size : file_.size() - at_;
      Skip(present);
      blocks.bytes += present;
    }
    return blocks;
  }

 private:
  std::span<const std::uint8_t> file_;
  std::size_t at_ = 0;
};

std::size_t ColourTableBytes(std::uint8_t flags) {
  return (flags & 0x80) != 0 ? 3 * (std::size_t{2} << (flags & 0x07)) : 0;
}

}  // namespace

std::optional<std::string> FirstFrameShortfall(std::span<const std::uint8_t> file) {
  Cursor cursor(file);
  if (!cursor.Has(kScreenBytes) ||
      (std::memcmp(file.data(), "GIF87a", 6) != 0 && std::memcmp(file.data(), "GIF89a", 6) != 0)) {
    return std::nullopt;
  }
  const std::size_t globalTable = ColourTableBytes(cursor.Byte(10));
  cursor.Skip(kScreenBytes);
  if (!cursor.Has(globalTable)) return "the file ends inside its colour table";
  cursor.Skip(globalTable);
  while (cursor.Has(1)) {
    const std::uint8_t introducer = cursor.Byte();
    cursor.Skip(1);
    if (introducer == 0x21) {
      if (!cursor.Has(1)) break;
      cursor.Skip(1);
      if (!cursor.SkipSubBlocks().whole) break;
      continue;
    }
    if (introducer != 0x2C) return std::nullopt;  // the trailer, or no GIF block: not ours to judge
    if (!cursor.Has(kDescriptorBytes)) return "the file ends inside the first frame's header";
    const std::uint64_t width = cursor.Word(4);
    const std::uint64_t height = cursor.Word(6);
    const std::size_t localTable = ColourTableBytes(cursor.Byte(8));
    cursor.Skip(kDescriptorBytes);
    if (!cursor.Has(localTable + 1)) return "the file ends before the first frame's data";
    cursor.Skip(localTable);
    const std::uint64_t codeBits = std::uint64_t{cursor.Byte()} + 1;
    cursor.Skip(1);
    const Cursor::SubBlocks data = cursor.SkipSubBlocks();
    const std::uint64_t pixels = width * height;
    const std::uint64_t most = data.bytes * 8 / codeBits * kLongestCode;
    if (most >= pixels) {
      if (data.whole) return std::nullopt;
      return "the file ends inside the first frame's data";
    }
    return "its " + std::to_string(data.bytes) + " bytes of data hold at most " +
           std::to_string(most) + " of the frame's " + std::to_string(width) + " x " +
           std::to_string(height) + " pixels";
  }
  return std::nullopt;  // no frame: the library finds no picture
}

}  // namespace imgbatch::gif
