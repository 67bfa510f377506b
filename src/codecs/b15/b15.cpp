// B15: uncompressed 15-bit colour pictures, the reader and the ordered-dither writer.
//
// File layout. Every 16-bit field is little-endian (low byte first). There is no signature,
// version, palette, alpha or checksum: a file is B15 because its job line says so.
//
//   offset  bytes      field
//   0       2          width in pixels, 0 .. 32767: the byte at offset 1 stays below 0x80
//   2       2          height in pixels, same rule for the byte at offset 3
//   4       2          flag word: written 0, never read
//   6       2          reserved word: written 0, never read
//   8       2*w*h      pixel words, the top row of the picture first, each row left to right;
//                      pixel (x, row) has its low byte at 8 + 2 * (row * w + x)
//   8+2*w*h ...        anything after the last word is never read
//
// Pixel word, 5 bits a channel, red in the low bits:
//
//   bit   15 | 14 13 12 11 10 | 9 8 7 6 5 | 4 3 2 1 0
//          1 |   blue         |  green    |  red
//
//   written:  0x8000 | blue5 << 10 | green5 << 5 | red5   (bit 15 always set)
//   read:     red5 = word & 31, green5 = word >> 5 & 31, blue5 = word >> 10 & 31 (bit 15 ignored)
//
// Writing: 8 bits to 5 with a 4 x 4 ordered dither anchored at the top-left pixel. The threshold
// t of column x and picture row y (0 = top) is DitherTable[(x mod 4) * 4 + (y mod 4)] with
// DitherTable = 0 4 1 5  6 2 7 3  1 5 0 4  7 3 6 2, which laid out by position is
//
//                 x mod 4:  0  1  2  3
//     y mod 4 = 0           0  6  1  7
//               1           4  2  5  3
//               2           1  7  0  6
//               3           5  3  4  2
//
// (the 4 x 4 Bayer matrix halved, transposed). Each channel becomes min((value + t) / 8, 31): a
// value 8k + r rises to level k + 1 where r + t >= 8. 0 always gives 0, 248 .. 255 always 31.
// Alpha is not stored.
//
// Reading: 5 bits to 8, the same for every channel: 0 -> 0, 31 -> 255, any other c -> 8c + 3
// (1 -> 11, 2 -> 19, 16 -> 131, 30 -> 243). Every decoded pixel is opaque (alpha 255).
//
// Worked example: a 2 x 1 picture whose two pixels are both red 200, green 100, blue 50.
//   left  (0, 0), t = 0: red 200/8 = 25, green 100/8 = 12, blue 50/8 = 6  -> word 0x9999
//   right (1, 0), t = 6: red 206/8 = 25, green 106/8 = 13, blue 56/8 = 7  -> word 0x9DB9
//   file: 02 00 01 00 00 00 00 00 99 99 B9 9D
//   read back: left (203, 99, 51), right (203, 107, 59).
//
// Refusals. The reader takes header bytes 0 and 1 (width), then 2 and 3 (height); a byte beyond
// the buffer is error 9 at that byte (so a file under 4 bytes fails there), and a high byte of
// 0x80 or more is error 6 as soon as its side is complete. A width or height of 0 gives no
// picture. Then, before the bitmap is allocated, a file too short for its w * h words is error 9:
// a 10-byte file announcing 32767 x 32767 costs nothing. The zero byte that ReadFileBytes adds past
// the end lets a file that lacks only its last byte through, its last high byte read as 0.
// The writer: a side above 32767 is error 6, raised before anything is written; a bitmap without
// pixels writes no file.
//
// Speed. Rows move whole through TopDownRow, which also puts the top row first without flipping
// the bitmap. The bounds of the whole picture are checked once; the row loops then touch the
// buffers directly, one 16-bit lane per channel pair, with shifts, adds and masks only, so that
// the compiler turns them into vector code. The dither thresholds come from one precomputed line
// per row phase; the level and the expansion use compare-free forms that static_asserts below
// prove equal to the rules above for every input (bench/b15_bench.cpp measures both directions).
#include "codecs/b15/b15.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "bytes/file_bytes.h"
#include "errors/runtime_error.h"

namespace imgbatch::b15 {

namespace {

constexpr std::int64_t kHeaderBytes = 8;
constexpr std::int64_t kBytesPerWord = 2;
constexpr std::int32_t kWidthOffset = 0;
constexpr std::int32_t kHeightOffset = 2;
constexpr std::int32_t kFlagOffset = 4;
constexpr std::int32_t kReservedOffset = 6;
constexpr unsigned kWriterBit = 0x8000;  // bit 15: set in every written word, ignored on reading
constexpr unsigned kChannelMask = 31;    // five bits
constexpr unsigned kRedShift = 0;
constexpr unsigned kGreenShift = 5;
constexpr unsigned kBlueShift = 10;
constexpr unsigned kTopLevel = 31;  // the cap of the dither: (255 + 7) / 8 would be 32
constexpr std::int32_t kDitherPeriod = 4;

// Column-major: entry (x mod 4) * 4 + (y mod 4).
using DitherTable = std::array<std::uint8_t, 16>;
constexpr DitherTable kDitherTable = {0, 4, 1, 5, 6, 2, 7, 3, 1, 5, 0, 4, 7, 3, 6, 2};

// The two rules as they are defined. The row loops use faster forms of both, proved equal to
// these for every input by the static_asserts below.
constexpr unsigned DitherChannel(unsigned value, unsigned threshold) {
  return std::min((value + threshold) / 8, kTopLevel);
}
constexpr std::array<std::uint8_t, 32> MakeExpansionTable() {
  std::array<std::uint8_t, 32> table{};
  for (unsigned c5 = 0; c5 < 32; ++c5) {
    const unsigned c8 = c5 * 8;
    table[c5] = static_cast<std::uint8_t>(c8 == 248 ? 255 : c8 == 0 ? 0 : c8 + 3);
  }
  return table;
}
constexpr std::array<std::uint8_t, 32> kExpansionTable = MakeExpansionTable();

// Fast dither level of value + threshold (at most 262): sum / 8 is 32 exactly when sum >= 256,
// and then sum >> 8 is 1, so the subtraction is the cap. No compare, so it vectorises in 16-bit
// lanes.
constexpr std::uint16_t DitherLevel(std::uint16_t sum) {
  return static_cast<std::uint16_t>((sum >> 3) - (sum >> 8));
}
constexpr bool DitherLevelMatchesRule() {
  for (unsigned value = 0; value < 256; ++value) {
    for (unsigned threshold = 0; threshold < 8; ++threshold) {
      if (DitherLevel(static_cast<std::uint16_t>(value + threshold)) !=
          DitherChannel(value, threshold)) {
        return false;
      }
    }
  }
  return true;
}
static_assert(DitherLevelMatchesRule());

// The thresholds of one picture row, column by column, for each of the four row phases:
// lines[phase * width + x] = DitherTable[(x mod 4) * 4 + phase]. 16-bit, like the sums they
// join in the row loop.
std::vector<std::uint16_t> ThresholdLines(std::int32_t width) {
  const auto w = static_cast<std::size_t>(width);
  std::vector<std::uint16_t> lines(kDitherPeriod * w);
  for (std::size_t phase = 0; phase < kDitherPeriod; ++phase) {
    for (std::size_t x = 0; x < w; ++x) {
      lines[phase * w + x] = kDitherTable[(x % kDitherPeriod) * kDitherPeriod + phase];
    }
  }
  return lines;
}

// Fast expansion of two 5-bit values at once, one in each byte of a 16-bit lane. 8c + 3 is
// c << 3 with the two low bits set, and 255 is 31 << 3 with all three set, so
//   E(c) = c << 3 | (c != 0 ? 3 : 0) | (c == 31 ? 4 : 0).
// c + 31 reaches bit 5 exactly when c != 0, and c + 1 exactly when c == 31; with c <= 31 no byte
// carries into its neighbour. Shifts, adds and masks only: the compiler vectorises the loop.
constexpr std::uint16_t ExpandPair(std::uint16_t pair) {
  const auto nonZero = static_cast<std::uint16_t>((pair + 0x1F1F) >> 5 & 0x0101);
  const auto top = static_cast<std::uint16_t>((pair + 0x0101) >> 3 & 0x0404);
  return static_cast<std::uint16_t>(pair << 3 | nonZero | nonZero << 1 | top);
}
constexpr bool ExpandPairMatchesTable() {
  for (unsigned low = 0; low < 32; ++low) {
    for (unsigned high = 0; high < 32; ++high) {
      const unsigned pair = ExpandPair(static_cast<std::uint16_t>(high << 8 | low));
      if ((pair & 0xFF) != kExpansionTable[low] || pair >> 8 != kExpansionTable[high]) {
        return false;
      }
    }
  }
  return true;
}
static_assert(ExpandPairMatchesTable());

// A pixel record read and written as two 16-bit halves: bytes 0 and 1, bytes 2 and 3, each with
// the lower byte in the low bits. Byte 1 is green and byte 3 alpha; bytes 0 and 2 hold blue and
// red in the library's colour order.
constexpr bool kBlueFirst = FREEIMAGE_COLORORDER == FREEIMAGE_COLORORDER_BGR;
constexpr unsigned kByte0Shift = kBlueFirst ? kBlueShift : kRedShift;  // its place in the word
constexpr unsigned kByte2Shift = kBlueFirst ? kRedShift : kBlueShift;
constexpr std::uint16_t kOpaqueLevelHigh = kTopLevel << 8;  // alpha level 31 expands to 255

// Little-endian 16-bit loads and stores; memcpy keeps the loops free of aliasing tricks and
// compiles to plain moves.
constexpr std::uint16_t SwapBytes(std::uint16_t value) {
  return static_cast<std::uint16_t>(value >> 8 | value << 8);
}
std::uint16_t LoadLittle16(const std::uint8_t* bytes) {
  std::uint16_t value;
  std::memcpy(&value, bytes, sizeof value);
  return std::endian::native == std::endian::little ? value : SwapBytes(value);
}
void StoreLittle16(std::uint8_t* bytes, std::uint16_t value) {
  if constexpr (std::endian::native != std::endian::little) value = SwapBytes(value);
  std::memcpy(bytes, &value, sizeof value);
}

// One row of pixel records to one row of pixel words.
void EncodeRow(const RGBQUAD* pixels, const std::uint16_t* thresholds, std::int32_t width,
               std::uint8_t* out) {
  const auto* records = reinterpret_cast<const std::uint8_t*>(pixels);
  for (std::int32_t x = 0; x < width; ++x) {
    const std::uint16_t low = LoadLittle16(records + 4 * x);
    const std::uint16_t high = LoadLittle16(records + 4 * x + 2);
    const std::uint16_t t = thresholds[x];
    const std::uint16_t level0 = DitherLevel(static_cast<std::uint16_t>((low & 0xFF) + t));
    const std::uint16_t green = DitherLevel(static_cast<std::uint16_t>((low >> 8) + t));
    const std::uint16_t level2 = DitherLevel(static_cast<std::uint16_t>((high & 0xFF) + t));
    StoreLittle16(out + kBytesPerWord * x,
                  static_cast<std::uint16_t>(kWriterBit | level0 << kByte0Shift |
                                             green << kGreenShift | level2 << kByte2Shift));
  }
}

// One row of pixel words to one row of opaque pixel records.
void DecodeRow(const std::uint8_t* words, std::int32_t width, RGBQUAD* pixels) {
  auto* records = reinterpret_cast<std::uint8_t*>(pixels);
  for (std::int32_t x = 0; x < width; ++x) {
    const std::uint16_t word = LoadLittle16(words + kBytesPerWord * x);
    const auto levels01 = static_cast<std::uint16_t>((word >> kByte0Shift & kChannelMask) |
                                                     (word << (8 - kGreenShift) & 0x1F00));
    const auto levels23 =
        static_cast<std::uint16_t>((word >> kByte2Shift & kChannelMask) | kOpaqueLevelHigh);
    StoreLittle16(records + 4 * x, ExpandPair(levels01));
    StoreLittle16(records + 4 * x + 2, ExpandPair(levels23));
  }
}

// A width or height: two header bytes, each checked against the buffer before it is read (error
// 9), combined in 16-bit signed arithmetic (error 6 from a high byte of 0x80 or more).
std::int32_t ReadSide(const ByteBuffer& buffer, std::int32_t offset) {
  const std::int64_t low = buffer.At(offset);
  const std::int64_t high = buffer.At(offset + 1);
  return CheckedInt16(high * 256 + low);
}

[[noreturn]] void ThrowSideTooLarge(const char* side, std::int32_t value) {
  throw RuntimeError(ErrorNumber::kOverflow, std::string(side) + " " + std::to_string(value) +
                                                 " exceeds " + std::to_string(kLargestSide));
}

}  // namespace

namespace {

// The header's size, with every check a decode makes before it allocates: the header's errors,
// then error 9 when the file is shorter than the pixel words it announces. False for a zero side.
bool CheckedSize(const ByteBuffer& buffer, std::int32_t& width, std::int32_t& height) {
  width = ReadSide(buffer, kWidthOffset);
  height = ReadSide(buffer, kHeightOffset);
  if (width == 0 || height == 0) return false;

  // The last pixel byte must lie inside the buffer; checked before anything is allocated, so that
  // a tiny file announcing a huge picture costs nothing.
  const std::int64_t lastIndex =
      kHeaderBytes + kBytesPerWord * static_cast<std::int64_t>(width) * height - 1;
  if (!buffer.Contains(lastIndex)) {
    throw RuntimeError(ErrorNumber::kSubscriptOutOfRange,
                       "pixel byte " + std::to_string(lastIndex) + " beyond a file of " +
                           std::to_string(static_cast<std::int64_t>(buffer.size()) - 1) + " bytes");
  }
  return true;
}

}  // namespace

bool CheckB15(const ByteBuffer& buffer) {
  std::int32_t width = 0, height = 0;
  return CheckedSize(buffer, width, height);
}

Bitmap DecodeB15(const ByteBuffer& buffer) {
  std::int32_t width = 0, height = 0;
  if (!CheckedSize(buffer, width, height)) return nullptr;

  // Every pixel record is stored below, all four bytes.
  Bitmap bitmap = AllocateBitmap32ForOverwrite(width, height);
  const std::uint8_t* words = buffer.data() + kHeaderBytes;
  const auto rowBytes = static_cast<std::size_t>(kBytesPerWord * width);
  for (std::int32_t row = 0; row < height; ++row) {
    DecodeRow(words + static_cast<std::size_t>(row) * rowBytes, width,
              TopDownRow(bitmap.get(), row));
  }
  return bitmap;
}

Bitmap LoadB15(const std::string& path) {
  return DecodeB15(ReadFileBytes(path));
}

ByteBuffer EncodeB15(FIBITMAP* bitmap) {
  const std::int32_t width = Width(bitmap);
  const std::int32_t height = Height(bitmap);
  if (width > kLargestSide) ThrowSideTooLarge("width", width);
  if (height > kLargestSide) ThrowSideTooLarge("height", height);
  if (HasPixels(bitmap) &&
      (FreeImage_GetImageType(bitmap) != FIT_BITMAP || FreeImage_GetBPP(bitmap) != 32)) {
    throw RuntimeError(ErrorNumber::kInvalidCall, "the B15 writer takes 32-bit bitmaps only");
  }

  // Every byte is stored below: the header by PutWord, then every pixel word row by row.
  ByteBuffer buffer = ByteBuffer::ForOverwrite(static_cast<std::size_t>(
      kHeaderBytes + kBytesPerWord * static_cast<std::int64_t>(width) * height));
  PutWord(buffer, kWidthOffset, width);
  PutWord(buffer, kHeightOffset, height);
  PutWord(buffer, kFlagOffset, 0);
  PutWord(buffer, kReservedOffset, 0);
  if (!HasPixels(bitmap)) return buffer;

  const std::vector<std::uint16_t> thresholds = ThresholdLines(width);
  std::uint8_t* words = buffer.data() + kHeaderBytes;
  const auto rowBytes = static_cast<std::size_t>(kBytesPerWord * width);
  for (std::int32_t row = 0; row < height; ++row) {
    const std::size_t phase = static_cast<std::size_t>(row % kDitherPeriod);
    EncodeRow(TopDownRow(bitmap, row), thresholds.data() + phase * static_cast<std::size_t>(width),
              width, words + static_cast<std::size_t>(row) * rowBytes);
  }
  return buffer;
}

void SaveB15(FIBITMAP* bitmap, const std::string& path) {
  if (!HasPixels(bitmap)) return;
  WriteFileBytes(EncodeB15(bitmap), path);
}

}  // namespace imgbatch::b15
