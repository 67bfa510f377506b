// Tests of the exact GIF palette: the colour counts around 256 with and without a transparent
// entry, the alpha boundary, palette order, views with padded or bottom-up rows, the bail-out on
// large pictures; and the bitmap-layer step (an 8-bit library bitmap from an IndexedPicture, saved
// as GIF) judged by Pillow and ImageMagick, which must see exactly the input's pixels.
#include "codecs/gif/gif_palette.h"

#include <FreeImage.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bitmap/bitmap.h"
#include "codecs/external_readers.h"
#include "support/test_support.h"

namespace imgbatch::gif {
namespace {

namespace support = imgbatch::testing;

struct Picture {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::vector<Pixel> pixels;  // top row first
  ConstPixelView view() const { return ConstPixelView(pixels.data(), width, height, width); }
};

// Opaque colour number n, every n its own colour (n < 2^24).
Pixel Colour(std::uint32_t n) {
  return Pixel{static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
               static_cast<std::uint8_t>(n >> 16 ^ 0x5A), 255};
}

// Pixel i of a picture of `width` x `height` is `at(i)`.
Picture Make(std::int32_t width, std::int32_t height, const std::function<Pixel(int)>& at) {
  Picture picture{width, height, {}};
  for (int i = 0; i < width * height; ++i) picture.pixels.push_back(at(i));
  return picture;
}

// What a GIF can keep of a pixel: alpha below 128 is the transparent entry, all zeros; from 128
// the colour, opaque.
Pixel GifPixel(const Pixel& pixel) {
  return pixel.alpha < 128 ? Pixel{0, 0, 0, 0} : Pixel{pixel.blue, pixel.green, pixel.red, 255};
}

// The palette picture expanded again.
std::vector<Pixel> Expanded(const IndexedPicture& indexed) {
  std::vector<Pixel> pixels;
  for (const std::uint8_t index : indexed.indices) pixels.push_back(indexed.palette.at(index));
  return pixels;
}

// Everything an exact palette promises for `picture`, whatever its colours.
void ExpectExact(const Picture& picture, const IndexedPicture& indexed) {
  EXPECT_EQ(indexed.width, picture.width);
  EXPECT_EQ(indexed.height, picture.height);
  ASSERT_LE(indexed.palette.size(), 256u);
  std::vector<Pixel> expected;
  for (const Pixel& pixel : picture.pixels) expected.push_back(GifPixel(pixel));
  EXPECT_TRUE(Expanded(indexed) == expected) << "the indices do not give the picture back";
  for (std::size_t i = 0; i < indexed.palette.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      EXPECT_FALSE(indexed.palette[i] == indexed.palette[j]) << "entries " << j << ", " << i;
    }
  }
  if (indexed.transparentIndex) {
    EXPECT_EQ(*indexed.transparentIndex, indexed.palette.size() - 1) << "transparent entry last";
    EXPECT_EQ(indexed.palette.back(), (Pixel{0, 0, 0, 0}));
  }
}

struct CountCase {
  const char* name;
  std::int32_t width;
  std::int32_t height;
  std::function<Pixel(int)> at;
  std::optional<std::size_t> paletteSize;  // none: does not fit
  bool transparent;
};

class GifExactPalette : public ::testing::TestWithParam<CountCase> {};

TEST_P(GifExactPalette, FitsWhenAtMost256Colours) {
  const CountCase& c = GetParam();
  const Picture picture = Make(c.width, c.height, c.at);
  const std::optional<IndexedPicture> indexed = ExactPalette(picture.view());
  ASSERT_EQ(indexed.has_value(), c.paletteSize.has_value());
  if (!indexed) return;
  EXPECT_EQ(indexed->palette.size(), *c.paletteSize);
  EXPECT_EQ(indexed->transparentIndex.has_value(), c.transparent);
  ExpectExact(picture, *indexed);
}

Pixel Transparent(std::uint32_t n) {
  Pixel pixel = Colour(n);
  pixel.alpha = static_cast<std::uint8_t>(n % 128);
  return pixel;
}

INSTANTIATE_TEST_SUITE_P(
    Counts, GifExactPalette,
    ::testing::Values(
        CountCase{"OneColour", 5, 3, [](int) { return Colour(7); }, 1, false},
        CountCase{"BlackOnly", 2, 2,
                  [](int) {
                    return Pixel{0, 0, 0, 255};
                  },
                  1, false},
        CountCase{"AllTransparent", 3, 3, [](int i) { return Transparent(unsigned(i)); }, 1, true},
        CountCase{"Exactly256", 16, 16, [](int i) { return Colour(unsigned(i)); }, 256, false},
        CountCase{"Exactly256Repeated", 64, 40, [](int i) { return Colour(unsigned(i * 7 % 256)); },
                  256, false},
        CountCase{"257Opaque", 257, 1, [](int i) { return Colour(unsigned(i)); }, std::nullopt,
                  false},
        CountCase{"256AndTransparentLast", 257, 1,
                  [](int i) { return i == 256 ? Transparent(3) : Colour(unsigned(i)); },
                  std::nullopt, false},
        CountCase{"TransparentFirstAnd256", 257, 1,
                  [](int i) { return i == 0 ? Transparent(3) : Colour(unsigned(i)); }, std::nullopt,
                  false},
        CountCase{"255AndTransparent", 16, 16,
                  [](int i) { return i == 100 ? Transparent(9) : Colour(unsigned(i)); }, 256, true},
        CountCase{"255AndManyTransparent", 30, 30,
                  [](int i) {
                    return i % 3 == 0 ? Transparent(unsigned(i)) : Colour(unsigned(i / 3 % 255));
                  },
                  256, true},
        CountCase{"TransparentColoursAreOne", 10, 10,
                  [](int i) { return i % 2 ? Transparent(unsigned(i)) : Colour(1); }, 2, true},
        CountCase{"OpaqueAlphaIgnored", 10, 10,
                  [](int i) {
                    Pixel pixel = Colour(unsigned(i % 4));
                    pixel.alpha = static_cast<std::uint8_t>(128 + i);
                    return pixel;
                  },
                  4, false},
        CountCase{
            "LastPixelIs257thColour", 1920, 1080,
            [](int i) { return i == 1920 * 1080 - 1 ? Colour(256) : Colour(unsigned(i % 256)); },
            std::nullopt, false},
        CountCase{"LargePhotograph", 1920, 1080,
                  [](int i) { return Colour(unsigned(i) * 2654435761u >> 8); }, std::nullopt,
                  false},
        CountCase{"Large43Colours", 1920, 1080,
                  [](int i) { return Colour(unsigned(i / 7 % 43) * 99991); }, 43, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Alpha 127 is the transparent colour, 128 the opaque one: the same colour on both sides of the
// boundary makes two entries.
TEST(GifExactPaletteRules, Alpha127IsTransparentAnd128Opaque) {
  const Picture picture{4,
                        1,
                        {Pixel{10, 20, 30, 127}, Pixel{10, 20, 30, 128}, Pixel{10, 20, 30, 255},
                         Pixel{10, 20, 30, 0}}};
  const auto indexed = ExactPalette(picture.view());
  ASSERT_TRUE(indexed);
  EXPECT_EQ(indexed->palette, (std::vector<Pixel>{{10, 20, 30, 255}, {0, 0, 0, 0}}));
  EXPECT_EQ(indexed->transparentIndex, std::optional<std::uint8_t>(1));
  EXPECT_EQ(indexed->indices, (std::vector<std::uint8_t>{1, 0, 0, 1}));
}

// The worked example of the rules: first appearance, top row first, transparent entry last.
TEST(GifExactPaletteRules, PaletteInOrderOfFirstAppearance) {
  const Pixel red{0, 0, 255, 255}, green{0, 255, 0, 200}, blue{255, 0, 0, 255};
  const Pixel faintBlue{255, 0, 0, 40};
  const Picture picture{3, 2, {red, faintBlue, red, green, blue, red}};
  const auto indexed = ExactPalette(picture.view());
  ASSERT_TRUE(indexed);
  EXPECT_EQ(indexed->palette, (std::vector<Pixel>{red, {0, 255, 0, 255}, blue, {0, 0, 0, 0}}));
  EXPECT_EQ(indexed->transparentIndex, std::optional<std::uint8_t>(3));
  EXPECT_EQ(indexed->indices, (std::vector<std::uint8_t>{0, 3, 0, 1, 2, 0}));
}

// A view of part of a wider picture, and one of memory stored bottom row first: only the view's
// pixels count, in the view's row order.
TEST(GifExactPaletteRules, ReadsTheViewsRowsOnly) {
  // 3 x 2 inside rows of 5; the two columns outside hold colours of their own, which must not
  // count.
  std::vector<Pixel> memory;
  for (int row = 0; row < 2; ++row) {
    for (int x = 0; x < 5; ++x) memory.push_back(x < 3 ? Colour(unsigned(row * 3 + x)) : Colour(0));
  }
  memory[3] = Colour(1000);
  memory[9] = Colour(2000);
  const ConstPixelView padded(memory.data(), 3, 2, 5);
  const auto fromPadded = ExactPalette(padded);
  ASSERT_TRUE(fromPadded);
  EXPECT_EQ(fromPadded->palette.size(), 6u);
  EXPECT_EQ(fromPadded->indices, (std::vector<std::uint8_t>{0, 1, 2, 3, 4, 5}));

  const ConstPixelView bottomUp(memory.data() + 5, 3, 2, -5);
  const auto fromBottomUp = ExactPalette(bottomUp);
  ASSERT_TRUE(fromBottomUp);
  EXPECT_EQ(fromBottomUp->palette.front(), Colour(3));
  EXPECT_EQ(fromBottomUp->indices, (std::vector<std::uint8_t>{0, 1, 2, 3, 4, 5}));
}

TEST(GifExactPaletteRules, EmptyViewGivesNoPixels) {
  const auto indexed = ExactPalette(ConstPixelView());
  ASSERT_TRUE(indexed);
  EXPECT_EQ(indexed->width, 0);
  EXPECT_TRUE(indexed->palette.empty());
  EXPECT_TRUE(indexed->indices.empty());
}

// ---- The bitmap layer's step, and what other readers see -----------------------------------

// How the bitmap layer turns an exact palette into the library's 8-bit bitmap for its GIF save.
Bitmap PaletteBitmap(const IndexedPicture& indexed) {
  Bitmap bitmap(FreeImage_Allocate(indexed.width, indexed.height, 8));
  if (!bitmap) return bitmap;
  RGBQUAD* palette = FreeImage_GetPalette(bitmap.get());  // 256 entries
  std::memset(palette, 0, 256 * sizeof(RGBQUAD));
  for (std::size_t i = 0; i < indexed.palette.size(); ++i) {
    palette[i].rgbBlue = indexed.palette[i].blue;
    palette[i].rgbGreen = indexed.palette[i].green;
    palette[i].rgbRed = indexed.palette[i].red;
  }
  if (indexed.transparentIndex)
    FreeImage_SetTransparentIndex(bitmap.get(), *indexed.transparentIndex);
  const auto width = static_cast<std::size_t>(indexed.width);
  for (std::int32_t row = 0; row < indexed.height; ++row) {
    // Scan line 0 is the bottom row.
    std::memcpy(FreeImage_GetScanLine(bitmap.get(), indexed.height - 1 - row),
                indexed.indices.data() + static_cast<std::size_t>(row) * width, width);
  }
  return bitmap;
}

// 43 colours spread over the cube, in blocks so that a quantiser would have reason to merge
// neighbours; with `transparent`, every 11th pixel (of colours that vary) below alpha 128.
Picture FortyThreeColours(bool transparent) {
  return Make(97, 61, [transparent](int i) {
    const unsigned n = unsigned(i / 5 + i / 97 * 3) % 43;
    Pixel pixel{static_cast<std::uint8_t>(n * 6), static_cast<std::uint8_t>(255 - n * 5),
                static_cast<std::uint8_t>(n * 37 % 256), 255};
    if (transparent && i % 11 == 0) pixel.alpha = static_cast<std::uint8_t>(i % 128);
    return pixel;
  });
}

std::string GifRgba(const Picture& picture) {
  std::vector<Pixel> kept;
  for (const Pixel& pixel : picture.pixels) kept.push_back(GifPixel(pixel));
  return support::RgbaBytes(
      ConstPixelView(kept.data(), picture.width, picture.height, picture.width));
}

struct SaveCase {
  const char* name;
  bool transparent;
  std::size_t paletteSize;
};

class GifPaletteSave : public ::testing::TestWithParam<SaveCase> {
 protected:
  void SetUp() override {
    picture_ = FortyThreeColours(GetParam().transparent);
    const auto indexed = ExactPalette(picture_.view());
    ASSERT_TRUE(indexed);
    ASSERT_EQ(indexed->palette.size(), GetParam().paletteSize);
    const Bitmap bitmap = PaletteBitmap(*indexed);
    ASSERT_TRUE(bitmap);
    path_ = folder_ / "out.gif";
    ASSERT_TRUE(FreeImage_Save(FIF_GIF, bitmap.get(), path_.c_str(), 0));
  }
  support::TempDir folder_;
  Picture picture_;
  std::filesystem::path path_;
};

TEST_P(GifPaletteSave, PillowSeesEveryPixelUnchanged) {
  if (!support::HasPillow()) GTEST_SKIP() << "Pillow is not installed for /usr/bin/python3";
  const support::ProgramRun pillow = support::PillowRgba(path_);
  ASSERT_EQ(pillow.status, 0) << pillow.err;
  EXPECT_TRUE(pillow.out == GifRgba(picture_));
}

TEST_P(GifPaletteSave, ImageMagickSeesEveryPixelUnchanged) {
  if (!support::HasProgram("convert")) GTEST_SKIP() << "ImageMagick is not installed";
  const support::ProgramRun magick = support::MagickRgba(path_);
  ASSERT_EQ(magick.status, 0) << magick.err;
  EXPECT_TRUE(magick.out == GifRgba(picture_));
}

INSTANTIATE_TEST_SUITE_P(Pictures, GifPaletteSave,
                         ::testing::Values(SaveCase{"Opaque43Colours", false, 43},
                                           SaveCase{"Transparent43Colours", true, 44}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace imgbatch::gif
