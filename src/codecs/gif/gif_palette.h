// The exact palette of a picture that a GIF can hold without losing a colour.
// (The rules open gif_palette.cpp.)
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "codecs/pixel_view.h"

namespace imgbatch::gif {

// A GIF colour table has at most 256 entries: indices are bytes.
inline constexpr std::size_t kLargestPalette = 256;

// Below this alpha a pixel is the transparent colour; from it up the pixel is opaque and its
// alpha is dropped. GIF keeps one bit of alpha, and 128 splits the byte's range in half.
inline constexpr std::uint8_t kOpaqueFrom = 128;

// A picture as palette indices.
struct IndexedPicture {
  std::int32_t width = 0;
  std::int32_t height = 0;
  // At most kLargestPalette entries: the opaque colours (alpha 255) in order of first appearance,
  // then the transparent entry (blue, green, red and alpha 0) when the picture has one.
  std::vector<Pixel> palette;
  std::optional<std::uint8_t> transparentIndex;  // the last entry, when there is one
  std::vector<std::uint8_t> indices;             // width x height, the top row first
};

// The picture with exactly its own colours, when they fit a GIF palette: every pixel of alpha
// kOpaqueFrom or more counts by its blue, green and red; all pixels below it together count as one
// transparent colour. None when that makes more than kLargestPalette colours (the picture must be
// quantised); the scan stops at the first colour too many. An empty view gives a picture of no
// pixels and an empty palette.
std::optional<IndexedPicture> ExactPalette(ConstPixelView picture);

}  // namespace imgbatch::gif
