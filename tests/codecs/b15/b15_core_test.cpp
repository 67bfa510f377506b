// The B15 codec core on plain memory, without the image library: the worked example both ways in
// both memory orders, the zero past the end, and the header's errors before anything else.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "codecs/b15/b15_codec.h"
#include "support/case_name.h"
#include "support/own_format_reference.h"
#include "support/pixel_picture.h"

namespace imgbatch::b15 {
namespace {

using Bytes = std::vector<std::uint8_t>;
using imgbatch::testing::PixelPicture;
using imgbatch::testing::RaisedErrorNumber;

Bytes BytesOf(const ByteBuffer& buffer) {
  return Bytes(buffer.bytes().begin(), buffer.bytes().end());
}

const Bytes kWorkedExample = {2, 0, 1, 0, 0, 0, 0, 0, 0x99, 0x99, 0xB9, 0x9D};

struct OrderCase {
  const char* name;
  bool bottomUp;
};
class B15Core : public ::testing::TestWithParam<OrderCase> {};

TEST_P(B15Core, WorkedExampleEncodesAndDecodesInEitherMemoryOrder) {
  const Pixel colour{.blue = 50, .green = 100, .red = 200, .alpha = 0};
  PixelPicture picture(2, 1, {colour, colour});
  EXPECT_EQ(BytesOf(EncodeB15(picture.View(GetParam().bottomUp))), kWorkedExample);

  ASSERT_EQ(ReadB15Header(kWorkedExample), (PictureSize{2, 1}));
  PixelPicture decoded(2, 1);
  DecodeB15(kWorkedExample, decoded.View(GetParam().bottomUp));
  EXPECT_EQ(decoded.Pixels(GetParam().bottomUp),
            (std::vector<Pixel>{{51, 99, 203, 255}, {59, 107, 203, 255}}));
}

TEST_P(B15Core, RowsAreStoredTopFirst) {
  // 1 x 2: red above blue.
  PixelPicture picture(1, 2, {{0, 0, 255, 255}, {255, 0, 0, 255}});
  const Bytes file = BytesOf(EncodeB15(picture.View(GetParam().bottomUp)));
  EXPECT_EQ(file, (Bytes{1, 0, 2, 0, 0, 0, 0, 0, 0x1F, 0x80, 0x00, 0xFC}));
  PixelPicture decoded(1, 2);
  DecodeB15(file, decoded.View(GetParam().bottomUp));
  EXPECT_EQ(decoded.Pixels(GetParam().bottomUp), picture.Pixels());
}

INSTANTIATE_TEST_SUITE_P(Orders, B15Core,
                         ::testing::Values(OrderCase{"TopRowFirst", false},
                                           OrderCase{"BottomRowFirst", true}),
                         testing::CaseName());

// Encodes the pixels and checks every word of the file against the reference rules.
void ExpectWordsFollowTheReference(std::int32_t width, std::int32_t height,
                                   const std::vector<Pixel>& pixels) {
  PixelPicture picture(width, height, pixels);
  const Bytes file = BytesOf(EncodeB15(picture.View()));
  ASSERT_EQ(file.size(), 8u + 2u * pixels.size());
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const Pixel& p = pixels[static_cast<std::size_t>(y * width + x)];
      const auto at = static_cast<std::size_t>(8 + 2 * (y * width + x));
      ASSERT_EQ(file[at] | file[at + 1] << 8, reference::B15Word(p.red, p.green, p.blue, x, y))
          << "at (" << x << ", " << y << ")";
    }
  }
}

TEST(B15CoreRules, EveryWordOfAnOddPictureFollowsTheReference) {
  const std::int32_t width = 7, height = 5;
  std::vector<Pixel> pixels;
  for (int i = 0; i < width * height; ++i) {
    pixels.push_back({static_cast<std::uint8_t>(i * 29), static_cast<std::uint8_t>(255 - i * 7),
                      static_cast<std::uint8_t>(i * 53 + 1), 255});
  }
  ExpectWordsFollowTheReference(width, height, pixels);
}

// Rows are done 16 pixels at a time where the processor allows and the rest one by one: every
// width around those steps, with every channel value and every word, must follow the rules.
TEST(B15CoreRules, EveryWidthAroundTheVectorStepFollowsTheReference) {
  for (const std::int32_t width : {1, 7, 8, 15, 16, 17, 31, 32, 33, 47, 300}) {
    SCOPED_TRACE(width);
    const std::int32_t height = 6;
    std::vector<Pixel> pixels;
    for (int i = 0; i < width * height; ++i) {
      pixels.push_back({static_cast<std::uint8_t>(i * 29 + width), static_cast<std::uint8_t>(i * 7),
                        static_cast<std::uint8_t>(i * 53 + 1), static_cast<std::uint8_t>(i)});
    }
    ExpectWordsFollowTheReference(width, height, pixels);
    // Every word, bit 15 set or not, read back.
    Bytes words = {static_cast<std::uint8_t>(width),
                   static_cast<std::uint8_t>(width >> 8),
                   static_cast<std::uint8_t>(height),
                   0,
                   0,
                   0,
                   0,
                   0};
    for (int i = 0; i < width * height; ++i) {
      const auto word = static_cast<std::uint16_t>(i * 2654435761u >> 7);
      words.push_back(static_cast<std::uint8_t>(word));
      words.push_back(static_cast<std::uint8_t>(word >> 8));
    }
    PixelPicture decoded(width, height);
    DecodeB15(words, decoded.View());
    for (int i = 0; i < width * height; ++i) {
      const auto at = static_cast<std::size_t>(8 + 2 * i);
      const auto word = static_cast<std::uint16_t>(words[at] | words[at + 1] << 8);
      const Pixel expected{reference::Expand5To8(reference::BlueField(word)),
                           reference::Expand5To8(reference::GreenField(word)),
                           reference::Expand5To8(reference::RedField(word)), 255};
      ASSERT_EQ(decoded.Pixels()[static_cast<std::size_t>(i)], expected) << "pixel " << i;
    }
  }
}

TEST(B15CoreRules, AFileLackingOnlyItsLastByteReadsThatByteAsZero) {
  const Bytes file = {1, 0, 1, 0, 0, 0, 0, 0, 0xFF};  // the word 0x00FF
  ASSERT_EQ(ReadB15Header(file), (PictureSize{1, 1}));
  PixelPicture decoded(1, 1);
  DecodeB15(file, decoded.View());
  EXPECT_EQ(decoded.Pixels(), (std::vector<Pixel>{{0, 59, 255, 255}}));
}

struct HeaderCase {
  const char* name;
  Bytes file;
  std::optional<ErrorNumber> error;
  std::optional<PictureSize> size;
};

class B15CoreHeader : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(B15CoreHeader, GivesTheSizeOrTheError) {
  const HeaderCase& c = GetParam();
  std::optional<PictureSize> size;
  EXPECT_EQ(RaisedErrorNumber([&] { size = ReadB15Header(c.file); }), c.error);
  if (!c.error) {
    EXPECT_EQ(size, c.size);
  }
}

constexpr auto k6 = ErrorNumber::kOverflow;
constexpr auto k9 = ErrorNumber::kSubscriptOutOfRange;
INSTANTIATE_TEST_SUITE_P(
    Files, B15CoreHeader,
    ::testing::Values(
        HeaderCase{"Empty", {}, k9, std::nullopt},
        HeaderCase{"ThreeBytesWidthZero", {0, 0, 5}, std::nullopt, std::nullopt},
        HeaderCase{"NegativeWidthBeforeMissingHeight", {0x00, 0x80}, k6, std::nullopt},
        HeaderCase{"HeaderOnly", {1, 0, 1, 0, 0, 0, 0, 0}, k9, std::nullopt},
        HeaderCase{"HugeSizeTinyFile", {0xFF, 0x7F, 0xFF, 0x7F, 0, 0}, k9, std::nullopt},
        HeaderCase{
            "OneByOne", {1, 0, 1, 0, 0, 0, 0, 0, 0xFF, 0xFF}, std::nullopt, PictureSize{1, 1}}),
    testing::CaseName());

TEST(B15CoreWriter, RefusesASideAbove32767BeforeReadingAPixel) {
  EXPECT_EQ(RaisedErrorNumber([] { EncodeB15(ConstPixelView(nullptr, 32768, 1, 0)); }), k6);
  EXPECT_EQ(RaisedErrorNumber([] { EncodeB15(ConstPixelView(nullptr, 1, 32768, 0)); }), k6);
}

}  // namespace
}  // namespace imgbatch::b15
