// The pixels of a picture as every codec sees them: a width, a height and rows counted from the
// top, each row a run of 4-byte pixels. A view owns nothing; whoever made it keeps the memory
// alive. The codecs read and write pictures through views only, so that they build and test
// without the image library; the bitmap layer lends a view of a library bitmap without a copy.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace imgbatch {

// One pixel, bytes in the order blue, green, red, alpha: the byte order of the image library's
// 32-bit bitmaps, so that a view of one is the bitmap's own memory. Alpha 0 is fully transparent,
// 255 opaque.
struct Pixel {
  std::uint8_t blue = 0;
  std::uint8_t green = 0;
  std::uint8_t red = 0;
  std::uint8_t alpha = 255;
  friend bool operator==(const Pixel&, const Pixel&) = default;
};
static_assert(sizeof(Pixel) == 4, "a pixel is four bytes, as in a 32-bit bitmap");

// `P` is Pixel for a view the codec writes into, const Pixel for one it reads from.
template <typename P>
class BasicPixelView {
 public:
  BasicPixelView() = default;
  // `top` is the first pixel of the top row; row r + 1 starts `rowStep` pixels after row r
  // (negative for memory laid out bottom row first).
  BasicPixelView(P* top, std::int32_t width, std::int32_t height, std::ptrdiff_t rowStep)
      : top_(top), width_(width), height_(height), rowStep_(rowStep) {}
  // A writable view is also a readable one.
  template <typename Q>
  BasicPixelView(const BasicPixelView<Q>& other)  // NOLINT(google-explicit-constructor)
      : top_(other.Row(0)),
        width_(other.width()),
        height_(other.height()),
        rowStep_(other.rowStep()) {}

  std::int32_t width() const { return width_; }
  std::int32_t height() const { return height_; }
  std::ptrdiff_t rowStep() const { return rowStep_; }
  bool empty() const { return width_ <= 0 || height_ <= 0 || top_ == nullptr; }

  // Row `row` of the picture, 0 the top row; `width()` pixels, left to right.
  P* Row(std::int32_t row) const { return top_ + static_cast<std::ptrdiff_t>(row) * rowStep_; }

 private:
  P* top_ = nullptr;
  std::int32_t width_ = 0;
  std::int32_t height_ = 0;
  std::ptrdiff_t rowStep_ = 0;
};

using PixelView = BasicPixelView<Pixel>;
using ConstPixelView = BasicPixelView<const Pixel>;

// Writes `alpha` into the alpha byte of `width` pixels from `row`. Each pixel is taken as one
// 32-bit word with its alpha byte masked in, which the compiler turns into wide masks (twice the
// speed of a store to each alpha byte).
inline void FillRowAlpha(Pixel* row, std::int32_t width, std::uint8_t alpha) {
  static_assert(offsetof(Pixel, alpha) == 3);
  constexpr int kShift = std::endian::native == std::endian::little ? 24 : 0;
  constexpr std::uint32_t kColour = ~(std::uint32_t{0xFF} << kShift);
  const std::uint32_t bits = std::uint32_t{alpha} << kShift;
  auto* bytes = reinterpret_cast<unsigned char*>(row);
  for (std::int32_t x = 0; x < width; ++x) {
    std::uint32_t word;
    std::memcpy(&word, bytes + 4 * static_cast<std::size_t>(x), sizeof word);
    word = (word & kColour) | bits;
    std::memcpy(bytes + 4 * static_cast<std::size_t>(x), &word, sizeof word);
  }
}

}  // namespace imgbatch
