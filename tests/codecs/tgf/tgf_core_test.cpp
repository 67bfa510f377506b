// The TGF codec core on plain memory, without the image library: the worked example both ways in
// both memory orders, the count byte taken from the zero past the end, and a picture whose
// levels come from alpha checked against the format's rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "codecs/tgf/tgf_codec.h"
#include "support/case_name.h"
#include "support/own_format_reference.h"
#include "support/pixel_picture.h"

namespace imgbatch::tgf {
namespace {

using Bytes = std::vector<std::uint8_t>;
using imgbatch::testing::PixelPicture;
using imgbatch::testing::RaisedErrorNumber;

Bytes BytesOf(const ByteBuffer& buffer) {
  return Bytes(buffer.bytes().begin(), buffer.bytes().end());
}

const Bytes kWorkedExample{0x03, 0x00, 0x02, 0x00, 0x00, 0x01, 0x1F, 0x82, 0x0F, 0x01, 0x00, 0xC0,
                           0x1F, 0x01, 0x00, 0x03, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};

struct OrderCase {
  const char* name;
  bool bottomUp;
};
class TgfCore : public ::testing::TestWithParam<OrderCase> {};

TEST_P(TgfCore, WorkedExampleEncodesAndDecodesInEitherMemoryOrder) {
  // Pixels are blue, green, red, alpha.
  PixelPicture picture(3, 2,
                       {{0, 128, 255, 255},
                        {255, 0, 0, 128},
                        {30, 20, 10, 0},
                        {255, 255, 255, 255},
                        {255, 255, 255, 255},
                        {255, 255, 255, 255}});
  EXPECT_EQ(BytesOf(EncodeTGF(picture.View(GetParam().bottomUp), TgfLevel::FromAlpha())),
            kWorkedExample);

  ASSERT_EQ(ReadTgfHeader(kWorkedExample), (PictureSize{3, 2}));
  PixelPicture decoded(3, 2);
  DecodeTGF(kWorkedExample, decoded.View(GetParam().bottomUp));
  EXPECT_EQ(decoded.Pixels(GetParam().bottomUp), (std::vector<Pixel>{{0, 128, 248, 248},
                                                                     {248, 0, 0, 128},
                                                                     {255, 255, 255, 0},
                                                                     {248, 248, 248, 248},
                                                                     {248, 248, 248, 248},
                                                                     {248, 248, 248, 248}}));
}

INSTANTIATE_TEST_SUITE_P(Orders, TgfCore,
                         ::testing::Values(OrderCase{"TopRowFirst", false},
                                           OrderCase{"BottomRowFirst", true}),
                         testing::CaseName());

TEST(TgfCoreRules, TheZeroPastTheEndCanBeTheLastWordsHighByte) {
  const Bytes file = {1, 0, 1, 0, 0x00, 0x01, 0xFF};  // level 0, one pixel, word 0x00FF
  ASSERT_EQ(ReadTgfHeader(file), (PictureSize{1, 1}));
  PixelPicture decoded(1, 1);
  DecodeTGF(file, decoded.View());
  EXPECT_EQ(decoded.Pixels(), (std::vector<Pixel>{{0, 56, 248, 248}}));
}

TEST(TgfCoreRules, TheZeroPastTheEndIsACountOfZeroAndNothingMore) {
  // The count byte of the only run is the 0 past the end; the run covers nothing, and the next
  // one's level byte is past even that: error 9.
  EXPECT_EQ(RaisedErrorNumber([] {
              ReadTgfHeader(Bytes{1, 0, 1, 0, 0});
            }),
            ErrorNumber::kSubscriptOutOfRange);
}

TEST(TgfCoreRules, EveryPixelOfAMixedPictureFollowsTheReference) {
  const std::int32_t width = 300, height = 3;  // runs of more than 255 and of one
  std::vector<Pixel> pixels;
  for (int i = 0; i < width * height; ++i) {
    const int alpha = i < width ? 255 : (i * 37) % 256;
    pixels.push_back({static_cast<std::uint8_t>(i * 13), static_cast<std::uint8_t>(i * 7 + 3),
                      static_cast<std::uint8_t>(255 - i), static_cast<std::uint8_t>(alpha)});
  }
  PixelPicture picture(width, height, pixels);
  const ByteBuffer file = EncodeTGF(picture.View(), TgfLevel::FromAlpha());
  ASSERT_EQ(ReadTgfHeader(file.bytes()), (PictureSize{width, height}));
  PixelPicture decoded(width, height);
  DecodeTGF(file.bytes(), decoded.View());
  const std::vector<Pixel> back = decoded.Pixels();
  for (std::size_t i = 0; i < pixels.size(); ++i) {
    const int level = reference::LevelOfAlpha(pixels[i].alpha);
    const Pixel want =
        level == reference::kTransparentLevel
            ? Pixel{255, 255, 255, 0}
            : Pixel{reference::ThroughTgf(pixels[i].blue, level),
                    reference::ThroughTgf(pixels[i].green, level),
                    reference::ThroughTgf(pixels[i].red, level), reference::AlphaOfLevel(level)};
    ASSERT_EQ(back[i], want) << "pixel " << i;
  }
}

// Opaque runs are done 16 pixels at a time where the processor allows and the rest one by one:
// every run length around those steps gives the words and the pixels of the rules.
TEST(TgfCoreRules, OpaqueRunsOfEveryLengthAroundTheVectorStep) {
  for (const std::int32_t width : {1, 15, 16, 17, 31, 33, 255, 256, 271}) {
    SCOPED_TRACE(width);
    std::vector<Pixel> pixels;
    for (int i = 0; i < width; ++i) {
      pixels.push_back({static_cast<std::uint8_t>(i * 13 + width), static_cast<std::uint8_t>(i * 7),
                        static_cast<std::uint8_t>(255 - 3 * i), 255});
    }
    PixelPicture picture(width, 1, pixels);
    const Bytes file = BytesOf(EncodeTGF(picture.View(), TgfLevel::FromAlpha()));
    // Runs of 255 and the rest, each level 0, then its words.
    std::size_t at = 4;
    for (int x = 0; x < width; ++x) {
      if (x % 255 == 0) {
        ASSERT_EQ(file[at], 0);
        ASSERT_EQ(file[at + 1], std::min(255, width - x));
        at += 2;
      }
      const Pixel& p = pixels[static_cast<std::size_t>(x)];
      ASSERT_EQ(file[at] | file[at + 1] << 8,
                reference::PixelWord(p.red >> 3, p.green >> 3, p.blue >> 3) | 0x8000)
          << "pixel " << x;
      at += 2;
    }
    ASSERT_EQ(file.size(), at + 1);
    PixelPicture decoded(width, 1);
    DecodeTGF(file, decoded.View());
    for (int x = 0; x < width; ++x) {
      const Pixel& p = pixels[static_cast<std::size_t>(x)];
      const Pixel want{static_cast<std::uint8_t>(p.blue & 0xF8),
                       static_cast<std::uint8_t>(p.green & 0xF8),
                       static_cast<std::uint8_t>(p.red & 0xF8), 248};
      ASSERT_EQ(decoded.Pixels()[static_cast<std::size_t>(x)], want) << "pixel " << x;
    }
  }
}

TEST(TgfCoreWriter, RefusesAFixedLevelOutside0To31) {
  PixelPicture picture(1, 1, {{1, 2, 3, 4}});
  for (std::int32_t level : {-1, 32}) {
    EXPECT_EQ(RaisedErrorNumber([&] { EncodeTGF(picture.View(), TgfLevel::Fixed(level)); }),
              ErrorNumber::kOverflow)
        << level;
  }
}

}  // namespace
}  // namespace imgbatch::tgf
