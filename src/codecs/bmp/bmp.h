// BMP reader: every Windows and OS/2 bitmap file that the tool takes as input.
// (The format description opens bmp.cpp.)
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "codecs/pixel_view.h"

namespace imgbatch::bmp {

// A side above 2^20 pixels is refused: no real writer makes one, and with it a row of 32-bit
// pixels stays within 4 MiB, so that no row size or offset comes near a 32-bit limit anywhere.
inline constexpr std::int64_t kLargestSide = std::int64_t{1} << 20;
// More than 2^30 pixels (4 GiB as 32-bit pixels) is refused: a picture that large cannot be held
// as a bitmap beside its file and its output on the machines the tool is made for, and a header
// that claims it is far more often damaged than true. The caller still checks its memory.
inline constexpr std::int64_t kLargestPixelCount = std::int64_t{1} << 30;

// How the pixel data is stored (the header's compression field, OS/2 and Windows alike).
enum class BmpStorage : std::uint8_t {
  kIndexed,    // 1, 2, 4 or 8 bits: palette indices
  kRgb24,      // 24 bits: blue, green, red bytes
  kRgb32,      // 32-bit BI_RGB: blue, green, red, alpha bytes (alpha only if not 0 everywhere)
  kBitfields,  // 16 or 32 bits with channel masks (BI_RGB 16-bit is 5-5-5 masks)
  kRle8,
  kRle4,
};

// One channel of a bitfields pixel: `mask` as in the file, and where it lies.
struct BmpChannel {
  std::uint32_t mask = 0;
  std::uint8_t shift = 0;  // position of the mask's lowest bit
  std::uint8_t bits = 0;   // width of the mask; 0 for no channel
};

// What ReadBmpInfo learnt from the headers; the spans point into the file it was given.
struct BmpInfo {
  std::int32_t width = 0;
  std::int32_t height = 0;  // always positive; topDown tells the row order
  // Pixels per metre from the header; 0 when not given (negative values read as 0).
  std::uint32_t xPixelsPerMetre = 0;
  std::uint32_t yPixelsPerMetre = 0;
  // A V5 header's embedded ICC profile; empty when there is none or it does not lie in the file.
  std::span<const std::uint8_t> iccProfile;

  std::uint32_t headerBytes = 0;  // the info header's size: 12, 16..64, 40, 52, 56, 108 or 124
  std::uint16_t bitsPerPixel = 0;
  BmpStorage storage = BmpStorage::kIndexed;
  bool topDown = false;
  // Red, green, blue and alpha masks (kBitfields only).
  std::array<BmpChannel, 4> channels{};
  // The palette's entries as they lie in the file, `paletteEntryBytes` (3 or 4) each.
  std::span<const std::uint8_t> palette;
  std::uint32_t paletteEntryBytes = 4;
  // From the pixel data offset to the end of the file.
  std::span<const std::uint8_t> pixels;
  std::uint64_t rowStride = 0;  // bytes per stored row (uncompressed), a multiple of 4
};

// Checks the file header and the info header, and for uncompressed data that every row lies in
// the file, without allocating anything. Nullopt plus a reason for a file that is not a BMP
// picture this reader can decode.
std::optional<BmpInfo> ReadBmpInfo(std::span<const std::uint8_t> file, std::string& reason);

// Width and height.
struct BmpSides {
  std::int32_t width = 0;
  std::int32_t height = 0;
};
// The bytes of a file's start that BmpSidesAtStart reads.
inline constexpr std::size_t kSidesAtStartBytes = 26;
// The sides the info header gives, from the first kSidesAtStartBytes of the file alone, for an
// estimate before the file is read: nothing when there are fewer bytes, the signature is not
// 'BM', or the sides are outside what ReadBmpInfo takes.
std::optional<BmpSides> BmpSidesAtStart(std::span<const std::uint8_t> start);

// Decodes the picture into `into`, a view of info.width x info.height (row 0 the top). Every pixel
// of the view is written. False plus a reason for damage found while decoding (only RLE data can
// have any); never reads outside `file`, which must be the span ReadBmpInfo was given.
bool DecodeBmp(std::span<const std::uint8_t> file, const BmpInfo& info, PixelView into,
               std::string& reason);

// The stored pixels when they are already the rows of a 32-bit bitmap: blue, green, red and alpha
// bytes (BI_RGB with a fourth byte other than 0 somewhere, or bitfields of exactly those bytes),
// the bottom row first, no padding. Taken as they stand they are the pixels DecodeBmp would
// write; empty for any other storage.
std::span<const std::uint8_t> StoredBitmapRows(const BmpInfo& info);

// The expansion of an n-bit channel value to 8 bits, rounded: (v * 255 + (2^n - 1) / 2) /
// (2^n - 1), for n = 1..32; 0 for n = 0.
std::uint8_t ExpandChannel(std::uint32_t value, unsigned bits);

}  // namespace imgbatch::bmp
