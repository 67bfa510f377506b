// TGF codec core: the run-length format with 5-bit transparency levels and premultiplied colour,
// on bytes and pixel views, without the image library. (The format description opens tgf.cpp;
// tgf.h adds the files and bitmaps.)
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>

#include "bytes/byte_buffer.h"
#include "codecs/own_format.h"
#include "codecs/pixel_view.h"

namespace imgbatch::tgf {

using own_format::kLargestSide;
using own_format::PictureSize;
// The writer sizes its buffer for the worst case, width x height x 4 + 5 bytes, and that size is
// a 32-bit signed value in the format's design: a picture that needs more is refused (error 6).
inline constexpr std::int64_t kLargestFileBytes = std::numeric_limits<std::int32_t>::max();
inline constexpr std::int32_t kTransparentLevel = 31;

// The transparency level the writer gives the pixels: each pixel's own, (255 - alpha) \ 8, or
// one level for the whole picture. A fixed level is taken as it comes; EncodeTGF refuses one
// outside 0..31.
class TgfLevel {
 public:
  static constexpr TgfLevel FromAlpha() { return TgfLevel(true, 0); }
  static constexpr TgfLevel Fixed(std::int32_t level) { return TgfLevel(false, level); }

  constexpr bool fromAlpha() const { return fromAlpha_; }
  // The fixed level; meaningless when fromAlpha().
  constexpr std::int32_t level() const { return level_; }
  friend constexpr bool operator==(const TgfLevel&, const TgfLevel&) = default;

 private:
  constexpr TgfLevel(bool fromAlpha, std::int32_t level) : fromAlpha_(fromAlpha), level_(level) {}
  bool fromAlpha_;
  std::int32_t level_;
};

// The reader's un-premultiplication: kUnpremultiplied[d][field] is the 5-bit channel
// round-half-to-even(field x 31 / d) for the divisor d = 31 - level (1..31). An entry of 32 or
// more belongs to a field above d, which the reader refuses with error 6. Row 0 (level 31, which
// carries no colour) is unused and holds 0xFFFF.
using UnpremultiplyTable = std::array<std::array<std::uint16_t, 32>, 32>;
extern const UnpremultiplyTable kUnpremultiplied;

// The writer's premultiplication: kPremultiplied[level][c] = (c x (31 - level)) \ 31 for a 5-bit
// channel c and a level 0..31.
using PremultiplyTable = std::array<std::array<std::uint8_t, 32>, 32>;
extern const PremultiplyTable kPremultiplied;

// The size of the picture in a TGF file (its bytes exactly, as ReadFileBytes returns them), with
// every check a decode makes: the header (error 9 past the file and the 0 after it, 6 for a side
// above 32767), then the whole run stream, walked once, raising the first error (6 or 9) that a
// full decode would raise, in the same order. Nothing is allocated. Nothing when a side is 0.
std::optional<PictureSize> ReadTgfHeader(std::span<const std::uint8_t> file);

// ReadTgfHeader(file.bytes()) holds a picture (for dry runs): the same errors, false for a zero
// side.
bool CheckTGF(const ByteBuffer& file);

// Decodes a file that ReadTgfHeader accepted into `into`, whose size is the header's (error 5
// otherwise). Every pixel is written. The run stream is not walked again: a file that
// ReadTgfHeader has not accepted must not be handed over.
void DecodeTGF(std::span<const std::uint8_t> file, PixelView into);

// The complete TGF file for a picture. In this order: an empty buffer for a picture of width or
// height 0; error 6 for a fixed level outside 0..31, for a side above kLargestSide, or for a
// picture whose worst-case file exceeds kLargestFileBytes; all before a pixel is read or a byte
// allocated; an empty buffer for a view without pixel memory.
ByteBuffer EncodeTGF(ConstPixelView picture, TgfLevel level);

}  // namespace imgbatch::tgf
