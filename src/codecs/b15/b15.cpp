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
// picture. Then, before the picture is allocated, a file too short for its w * h words is error 9:
// a 10-byte file announcing 32767 x 32767 costs nothing. The reader sees a 0 past the file's last
// byte, so a file that lacks only its last byte still reads, its last high byte taken as 0.
// The writer: a side above 32767 is error 6, raised before anything is written; a picture without
// pixels writes no file.
//
// Speed. Rows move whole through pixel views, which put the top row first whatever the memory
// order. The bounds of the whole picture are checked once; the row loops then touch the
// buffers directly, one 16-bit lane per channel pair, with shifts, adds and masks only, so that
// the compiler turns them into vector code. The dither thresholds come from one precomputed line
// per row phase; the level and the expansion use compare-free forms that static_asserts below
// prove equal to the rules above for every input (bench/b15_bench.cpp measures both directions).
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "codecs/b15/b15_codec.h"
#include "codecs/own_format_vector.h"
#include "errors/runtime_error.h"

namespace imgbatch::b15 {

namespace {

using own_format::kBlueShift;
using own_format::kFieldMask;
using own_format::kGreenShift;
using own_format::kRedShift;
using own_format::kTopField;
using own_format::kWordMarker;
using own_format::LoadLittle16;
using own_format::StoreLittle16;

constexpr std::size_t kHeaderBytes = 8;
constexpr std::size_t kBytesPerWord = 2;
constexpr std::int32_t kFlagOffset = 4;
constexpr std::int32_t kReservedOffset = 6;
constexpr std::size_t kDitherPeriod = 4;

// Column-major: entry (x mod 4) * 4 + (y mod 4).
using DitherTable = std::array<std::uint8_t, 16>;
constexpr DitherTable kDitherTable = {0, 4, 1, 5, 6, 2, 7, 3, 1, 5, 0, 4, 7, 3, 6, 2};

// The two rules as they are defined. The row loops use faster forms of both, proved equal to
// these for every input by the static_asserts below.
constexpr unsigned DitherChannel(unsigned value, unsigned threshold) {
  return std::min((value + threshold) / 8, kTopField);  // the cap: (255 + 7) / 8 would be 32
}
constexpr std::array<std::uint8_t, 32> MakeExpansionTable() {
  std::array<std::uint8_t, 32> table{};
  for (std::size_t c5 = 0; c5 < table.size(); ++c5) {
    const std::size_t c8 = c5 * 8;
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
  for (std::size_t low = 0; low < 32; ++low) {
    for (std::size_t high = 0; high < 32; ++high) {
      const unsigned pair = ExpandPair(static_cast<std::uint16_t>(high << 8 | low));
      if ((pair & 0xFF) != kExpansionTable[low] || pair >> 8 != kExpansionTable[high]) {
        return false;
      }
    }
  }
  return true;
}
static_assert(ExpandPairMatchesTable());

// A pixel read and written as two 16-bit halves: bytes 0 and 1 (blue, green), bytes 2 and 3
// (red, alpha), each with the lower byte in the low bits.
static_assert(offsetof(Pixel, blue) == 0 && offsetof(Pixel, green) == 1 &&
              offsetof(Pixel, red) == 2 && offsetof(Pixel, alpha) == 3);
constexpr unsigned kByte0Shift = kBlueShift;  // the place of byte 0's field in the word
constexpr unsigned kByte2Shift = kRedShift;
constexpr std::uint16_t kOpaqueLevelHigh = kTopField << 8;  // alpha level 31 expands to 255
constexpr std::size_t kPixelBytes = sizeof(Pixel);

// One row of pixels to one row of pixel words, from pixel `start` on (the vector loop below
// leaves it the last few pixels).
void EncodeRowFrom(const Pixel* pixels, const std::uint16_t* thresholds, std::size_t width,
                   std::uint8_t* out, std::size_t start) {
  const auto* records = reinterpret_cast<const std::uint8_t*>(pixels);
  for (std::size_t x = start; x < width; ++x) {
    const std::uint16_t low = LoadLittle16(records + kPixelBytes * x);
    const std::uint16_t high = LoadLittle16(records + kPixelBytes * x + 2);
    const std::uint16_t t = thresholds[x];
    const std::uint16_t level0 = DitherLevel(static_cast<std::uint16_t>((low & 0xFF) + t));
    const std::uint16_t green = DitherLevel(static_cast<std::uint16_t>((low >> 8) + t));
    const std::uint16_t level2 = DitherLevel(static_cast<std::uint16_t>((high & 0xFF) + t));
    StoreLittle16(out + kBytesPerWord * x,
                  static_cast<std::uint16_t>(kWordMarker | level0 << kByte0Shift |
                                             green << kGreenShift | level2 << kByte2Shift));
  }
}

// One row of pixel words to one row of opaque pixels, from pixel `start` on.
void DecodeRowFrom(const std::uint8_t* words, std::size_t width, Pixel* pixels, std::size_t start) {
  auto* records = reinterpret_cast<std::uint8_t*>(pixels);
  for (std::size_t x = start; x < width; ++x) {
    const std::uint16_t word = LoadLittle16(words + kBytesPerWord * x);
    const auto levels01 = static_cast<std::uint16_t>((word >> kByte0Shift & kFieldMask) |
                                                     (word << (8 - kGreenShift) & 0x1F00));
    const auto levels23 =
        static_cast<std::uint16_t>((word >> kByte2Shift & kFieldMask) | kOpaqueLevelHigh);
    StoreLittle16(records + kPixelBytes * x, ExpandPair(levels01));
    StoreLittle16(records + kPixelBytes * x + 2, ExpandPair(levels23));
  }
}

#if IMGBATCH_OWN_FORMAT_AVX2
// The same two loops 16 pixels at a time (codecs/own_format_vector.h):
//   encode: the threshold added to every byte with unsigned saturation is the capped level,
//     min(value + t, 255) / 8 = min((value + t) / 8, 31), so a byte shift and a mask give the
//     four levels of a pixel in its four bytes, which WordsOfLevels assembles;
//   decode: the fields as byte pairs, then ExpandPair's rule byte by byte: c << 3, | 3 where
//     c != 0, | 4 where c == 31 (alpha: level 31, so 255).
// A row phase's thresholds repeat every four pixels, so one register holds them for the row.
// The loops return how many pixels they did; the plain loops finish the row.
__attribute__((target("avx2"))) std::size_t EncodeRowAvx2(const Pixel* pixels,
                                                          const std::uint16_t* thresholds,
                                                          std::size_t width, std::uint8_t* out) {
  if (width < 16) return 0;
  std::array<std::uint8_t, 32> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<std::uint8_t>(thresholds[(i / 4) % kDitherPeriod]);
  }
  const __m256i t = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes.data()));
  std::size_t x = 0;
  for (; x + 16 <= width; x += 16) {
    const auto* in = reinterpret_cast<const __m256i*>(pixels + x);
    const __m256i a = own_format::LevelBytes(_mm256_adds_epu8(_mm256_loadu_si256(in), t));
    const __m256i b = own_format::LevelBytes(_mm256_adds_epu8(_mm256_loadu_si256(in + 1), t));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + kBytesPerWord * x),
                        own_format::WordsOfLevels(a, b));
  }
  return x;
}

__attribute__((target("avx2"))) inline __m256i ExpandBytes(__m256i levels) {
  const __m256i nonZero = _mm256_min_epu8(levels, _mm256_set1_epi8(1));
  const __m256i top =
      _mm256_and_si256(_mm256_cmpeq_epi8(levels, _mm256_set1_epi8(0x1F)), _mm256_set1_epi8(4));
  return _mm256_or_si256(_mm256_or_si256(_mm256_slli_epi16(levels, 3), top),
                         _mm256_or_si256(nonZero, _mm256_add_epi8(nonZero, nonZero)));
}

__attribute__((target("avx2"))) std::size_t DecodeRowAvx2(const std::uint8_t* words,
                                                          std::size_t width, Pixel* pixels) {
  const __m256i opaque = _mm256_set1_epi16(static_cast<short>(0xFF00));
  std::size_t x = 0;
  for (; x + 16 <= width; x += 16) {
    const own_format::FieldPairs fields = own_format::FieldPairsOfWords(
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(words + kBytesPerWord * x)));
    own_format::StorePixels(ExpandBytes(fields.blueGreen),
                            _mm256_or_si256(ExpandBytes(fields.red), opaque), pixels + x);
  }
  return x;
}
#endif

void EncodeRow(const Pixel* pixels, const std::uint16_t* thresholds, std::size_t width,
               std::uint8_t* out) {
  std::size_t done = 0;
#if IMGBATCH_OWN_FORMAT_AVX2
  if (own_format::HasAvx2()) done = EncodeRowAvx2(pixels, thresholds, width, out);
#endif
  EncodeRowFrom(pixels, thresholds, width, out, done);
}

void DecodeRow(const std::uint8_t* words, std::size_t width, Pixel* pixels) {
  std::size_t done = 0;
#if IMGBATCH_OWN_FORMAT_AVX2
  if (own_format::HasAvx2()) done = DecodeRowAvx2(words, width, pixels);
#endif
  DecodeRowFrom(words, width, pixels, done);
}

// A width or height: two header bytes, each checked against the file before it is read (error
// 9), combined in 16-bit signed arithmetic (error 6 from a high byte of 0x80 or more).
std::int32_t ReadSide(std::span<const std::uint8_t> file, std::size_t offset) {
  return own_format::ReadSide(file, offset, [](std::int32_t value) {
    CheckedInt16(value);  // above 32767 here: raises its error 6
    throw RuntimeError(ErrorNumber::kOverflow);
  });
}

[[noreturn]] void ThrowSideTooLarge(const char* side, std::int32_t value) {
  throw RuntimeError(ErrorNumber::kOverflow, std::string(side) + " " + std::to_string(value) +
                                                 " exceeds " + std::to_string(kLargestSide));
}

}  // namespace

std::optional<PictureSize> ReadB15Header(std::span<const std::uint8_t> file) {
  const std::int32_t width = ReadSide(file, own_format::kWidthOffset);
  const std::int32_t height = ReadSide(file, own_format::kHeightOffset);
  if (width == 0 || height == 0) return std::nullopt;

  // The last pixel byte must lie inside the file and the 0 past it; checked before anything is
  // allocated, so that a tiny file announcing a huge picture costs nothing.
  const std::int64_t lastIndex = static_cast<std::int64_t>(kHeaderBytes) +
                                 static_cast<std::int64_t>(kBytesPerWord) * width * height - 1;
  if (lastIndex >= own_format::ImageSize(file)) {
    throw RuntimeError(ErrorNumber::kSubscriptOutOfRange,
                       "pixel byte " + std::to_string(lastIndex) + " beyond a file of " +
                           std::to_string(file.size()) + " bytes");
  }
  return PictureSize{width, height};
}

bool CheckB15(const ByteBuffer& file) {
  return ReadB15Header(file.bytes()).has_value();
}

void DecodeB15(std::span<const std::uint8_t> file, PixelView into) {
  const std::optional<PictureSize> size = ReadB15Header(file);
  if (!size && into.empty()) return;
  if (!size || size->width != into.width() || size->height != into.height() || into.empty()) {
    throw RuntimeError(ErrorNumber::kInvalidCall, "the picture does not have the file's size");
  }
  const auto width = static_cast<std::size_t>(into.width());
  const auto height = static_cast<std::size_t>(into.height());
  const std::size_t rowBytes = kBytesPerWord * width;
  const std::uint8_t* words = file.data() + kHeaderBytes;
  // The rows whose words lie wholly in the file are read in place; a file that lacks only the
  // last byte has its last row read from a copy that ends in the 0 past the file.
  const std::size_t inFile = std::min(height, (file.size() - kHeaderBytes) / rowBytes);
  for (std::size_t row = 0; row < inFile; ++row) {
    DecodeRow(words + row * rowBytes, width, into.Row(static_cast<std::int32_t>(row)));
  }
  if (inFile < height) {
    std::vector<std::uint8_t> last(rowBytes, 0);
    const std::size_t start = kHeaderBytes + inFile * rowBytes;
    std::memcpy(last.data(), file.data() + start, file.size() - start);
    DecodeRow(last.data(), width, into.Row(static_cast<std::int32_t>(inFile)));
  }
}

ByteBuffer EncodeB15(ConstPixelView picture) {
  const std::int32_t width = picture.width();
  const std::int32_t height = picture.height();
  if (width > kLargestSide) ThrowSideTooLarge("width", width);
  if (height > kLargestSide) ThrowSideTooLarge("height", height);

  // Every byte is stored below: the header by PutWord, then every pixel word row by row.
  const bool hasPixels = !picture.empty();
  const std::size_t pixels =
      hasPixels ? static_cast<std::size_t>(width) * static_cast<std::size_t>(height) : 0;
  ByteBuffer buffer = ByteBuffer::ForOverwrite(kHeaderBytes + kBytesPerWord * pixels);
  PutWord(buffer, static_cast<std::int32_t>(own_format::kWidthOffset), width);
  PutWord(buffer, static_cast<std::int32_t>(own_format::kHeightOffset), height);
  PutWord(buffer, kFlagOffset, 0);
  PutWord(buffer, kReservedOffset, 0);
  if (!hasPixels) return buffer;

  const auto w = static_cast<std::size_t>(width);
  const std::vector<std::uint16_t> thresholds = ThresholdLines(width);
  std::uint8_t* words = buffer.data() + kHeaderBytes;
  const std::size_t rowBytes = kBytesPerWord * w;
  for (std::int32_t row = 0; row < height; ++row) {
    const auto r = static_cast<std::size_t>(row);
    EncodeRow(picture.Row(row), thresholds.data() + (r % kDitherPeriod) * w, w,
              words + r * rowBytes);
  }
  return buffer;
}

}  // namespace imgbatch::b15
