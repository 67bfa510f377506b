// The rules of the two own formats as the tests check them, written from the format descriptions
// and not from the codecs: the B15 dither and 5-to-8 expansion, the TGF levels, premultiplication
// and its undoing, and the pixel word. One copy for the unit tests and the end-to-end tests.
// Header-only, and free of the image library.
#pragma once

#include <cmath>
#include <cstdint>

namespace imgbatch::reference {

// ---- The pixel word of both formats ----------------------------------------------------------

// Bit 15 set, blue in bits 10..14, green in 5..9, red in 0..4.
constexpr std::uint16_t PixelWord(int red5, int green5, int blue5) {
  return static_cast<std::uint16_t>(0x8000 + blue5 * 1024 + green5 * 32 + red5);
}
constexpr int RedField(std::uint16_t word) {
  return word & 31;
}
constexpr int GreenField(std::uint16_t word) {
  return (word >> 5) & 31;
}
constexpr int BlueField(std::uint16_t word) {
  return (word >> 10) & 31;
}

// ---- B15 ------------------------------------------------------------------------------------

// The threshold of column x and picture row y (0 = top): the table is column-major.
constexpr int DitherThreshold(int x, int y) {
  constexpr int kTable[16] = {0, 4, 1, 5, 6, 2, 7, 3, 1, 5, 0, 4, 7, 3, 6, 2};
  return kTable[(x % 4) * 4 + (y % 4)];
}

// An 8-bit channel at (x, y) reduced to 5 bits: min((value + t) / 8, 31).
constexpr int DitherLevel(int value, int x, int y) {
  const int q = (value + DitherThreshold(x, y)) / 8;
  return q > 31 ? 31 : q;
}

// The B15 word of a pixel at (x, y).
constexpr std::uint16_t B15Word(int red, int green, int blue, int x, int y) {
  return PixelWord(DitherLevel(red, x, y), DitherLevel(green, x, y), DitherLevel(blue, x, y));
}

// A 5-bit B15 channel read back: 0 -> 0, 31 -> 255, any other c -> 8c + 3.
constexpr std::uint8_t Expand5To8(int c5) {
  const int c8 = c5 * 8;
  if (c8 == 248) return 255;
  if (c8 != 0) return static_cast<std::uint8_t>(c8 + 3);
  return 0;
}

// What an 8-bit channel at (x, y) reads back as after a B15 save and load.
constexpr std::uint8_t ThroughB15(int value, int x, int y) {
  return Expand5To8(DitherLevel(value, x, y));
}

// ---- TGF ------------------------------------------------------------------------------------

constexpr int kTransparentLevel = 31;

// The level a pixel of this alpha gets when levels come from alpha: (255 - alpha) \ 8.
constexpr int LevelOfAlpha(int alpha) {
  return (255 - alpha) / 8;
}

// The alpha that a level reads back as: 8 x (31 - level).
constexpr std::uint8_t AlphaOfLevel(int level) {
  return static_cast<std::uint8_t>(8 * (31 - level));
}

// A 5-bit channel stored at a level below 31: (c x (31 - level)) \ 31.
constexpr int Premultiplied(int c5, int level) {
  return (c5 * (31 - level)) / 31;
}

// A stored field read back at a level below 31: the double quotient field x 31 / (31 - level),
// rounded to nearest with ties to even (the default rounding mode).
inline int Unpremultiplied(int field, int level) {
  return static_cast<int>(std::nearbyint(field * 31.0 / (31 - level)));
}

// What an 8-bit channel written at a level below 31 reads back as.
inline std::uint8_t ThroughTgf(int value, int level) {
  return static_cast<std::uint8_t>(8 * Unpremultiplied(Premultiplied(value >> 3, level), level));
}

}  // namespace imgbatch::reference
