// GIF palettes: a picture of at most 256 colours written with exactly those colours.
//
// A GIF pixel is a byte, an index into a colour table of at most 256 red, green, blue entries;
// one index may be named transparent. So a picture fits a GIF without change when its colours,
// counted this way, are at most 256:
//
//   alpha   0 .. 127   the transparent colour: one entry, whatever the pixels' colours
//   alpha 128 .. 255   an opaque colour, told apart by blue, green and red only
//
// Palette order, the same for the same picture every time: opaque colours in order of first
// appearance, scanning the top row first, each row left to right; the transparent entry, when
// some pixel has one, last. Opaque entries get alpha 255, the transparent one is all zeros.
//
// Worked example: a 3 x 2 picture, top row red, blue (alpha 40), red; bottom row green (alpha 200),
// blue, red. Palette: 0 red, 1 green, 2 blue, 3 transparent; indices 0 3 0 / 1 2 0.
//
// Speed. A photograph reaches its 257th colour within its first rows, where the scan stops. A
// picture that fits costs one look-up per pixel in a table of 512 colour keys with open addressing
// (never more than half full, so a probe ends soon), skipped for a pixel equal to its left
// neighbour. The indices are filled a row at a time, so a photograph that stops early has
// touched little more than the rows it read. The transparent pixels' index, the number of opaque
// colours, is known only at the end; they are given it in a second pass that only tests alpha, made
// only when there are some.
#include "codecs/gif/gif_palette.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

namespace imgbatch::gif {

namespace {

// Twice the largest palette, a power of two: the table is at most half full.
constexpr std::size_t kTableSlots = 512;
constexpr unsigned kTableBits = 9;
static_assert(std::size_t{1} << kTableBits == kTableSlots && kTableSlots >= 2 * kLargestPalette);
constexpr std::uint32_t kEmptySlot = 0xFFFFFFFF;  // no 24-bit colour key has the top byte set

std::uint32_t ColourKey(const Pixel& pixel) {
  return std::uint32_t{pixel.red} << 16 | std::uint32_t{pixel.green} << 8 | pixel.blue;
}

// Colour keys and their palette indices, for the opaque colours.
class ColourTable {
 public:
  ColourTable() { keys_.fill(kEmptySlot); }

  // The index of `key`, adding it as entry `count` when new; none when it is new and `count` is
  // already full.
  std::optional<std::uint8_t> IndexOf(std::uint32_t key, std::size_t count, std::size_t limit) {
    // Fibonacci hashing: the top bits of the product mix all 24 bits of the key.
    std::size_t slot = (key * 0x9E3779B1u) >> (32 - kTableBits);
    while (keys_[slot] != kEmptySlot) {
      if (keys_[slot] == key) return indices_[slot];
      slot = (slot + 1) & (kTableSlots - 1);
    }
    if (count >= limit) return std::nullopt;
    keys_[slot] = key;
    indices_[slot] = static_cast<std::uint8_t>(count);
    return indices_[slot];
  }

 private:
  std::array<std::uint32_t, kTableSlots> keys_;
  std::array<std::uint8_t, kTableSlots> indices_{};
};

// The four bytes of a pixel as one number, to compare pixels whole.
std::uint32_t PixelWord(const Pixel& pixel) {
  std::uint32_t word;
  std::memcpy(&word, &pixel, sizeof word);
  return word;
}

Pixel OpaqueEntry(const Pixel& pixel) {
  return Pixel{pixel.blue, pixel.green, pixel.red, 255};
}

}  // namespace

std::optional<IndexedPicture> ExactPalette(ConstPixelView picture) {
  IndexedPicture indexed;
  if (picture.empty()) return indexed;
  indexed.width = picture.width();
  indexed.height = picture.height();
  const auto width = static_cast<std::size_t>(picture.width());
  // Reserved, and filled a row at a time: a photograph gives up within its first rows, before
  // the memory of the rest is touched.
  indexed.indices.reserve(width * static_cast<std::size_t>(picture.height()));
  indexed.palette.reserve(kLargestPalette);

  ColourTable table;
  bool hasTransparent = false;
  // Room for opaque colours: one entry less once a transparent pixel has been seen.
  std::size_t opaqueLimit = kLargestPalette;
  for (std::int32_t row = 0; row < picture.height(); ++row) {
    indexed.indices.resize(indexed.indices.size() + width);
    std::uint8_t* out = indexed.indices.data() + static_cast<std::size_t>(row) * width;
    const Pixel* pixels = picture.Row(row);
    // A pixel equal to its left neighbour, alpha included, takes the neighbour's index; the start
    // value differs from the row's first pixel.
    std::uint32_t lastWord = ~PixelWord(pixels[0]);
    std::uint8_t lastIndex = 0;
    for (std::size_t x = 0; x < width; ++x) {
      const std::uint32_t word = PixelWord(pixels[x]);
      if (word != lastWord) {
        lastWord = word;
        const Pixel& pixel = pixels[x];
        if (pixel.alpha < kOpaqueFrom) {
          if (!hasTransparent) {
            if (indexed.palette.size() >= kLargestPalette) return std::nullopt;
            hasTransparent = true;
            opaqueLimit = kLargestPalette - 1;
          }
          lastIndex = 0;  // set below, once the number of opaque colours is known
        } else {
          const std::size_t count = indexed.palette.size();
          const auto index = table.IndexOf(ColourKey(pixel), count, opaqueLimit);
          if (!index) return std::nullopt;
          if (*index == count) indexed.palette.push_back(OpaqueEntry(pixel));
          lastIndex = *index;
        }
      }
      out[x] = lastIndex;
    }
  }

  if (hasTransparent) {
    const auto transparent = static_cast<std::uint8_t>(indexed.palette.size());
    indexed.transparentIndex = transparent;
    indexed.palette.push_back(Pixel{0, 0, 0, 0});
    std::uint8_t* out = indexed.indices.data();
    for (std::int32_t row = 0; row < picture.height(); ++row) {
      const Pixel* pixels = picture.Row(row);
      for (std::size_t x = 0; x < width; ++x, ++out) {
        if (pixels[x].alpha < kOpaqueFrom) *out = transparent;
      }
    }
  }
  return indexed;
}

}  // namespace imgbatch::gif
