// The first frame of a GIF against the data it holds.
#include "codecs/gif/gif_extent.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace imgbatch::gif {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A GIF of one frame of width x height with a global table of 2 colours, an extension before the
// frame, and the frame's data in sub-blocks of the given sizes (filled with 0x55).
Bytes MakeGif(std::uint16_t width, std::uint16_t height, const std::vector<std::uint8_t>& blocks,
              bool trailer = true) {
  Bytes gif = {'G', 'I', 'F', '8', '9', 'a'};
  for (std::uint16_t side : {width, height}) {
    gif.push_back(static_cast<std::uint8_t>(side & 0xFF));
    gif.push_back(static_cast<std::uint8_t>(side >> 8));
  }
  gif.insert(gif.end(), {0x80, 0, 0, 0, 0, 0, 255, 255, 255});  // flags, 2 colours
  gif.insert(gif.end(), {0x21, 0xF9, 4, 0, 0, 0, 0, 0});        // graphic control extension
  gif.insert(gif.end(), {0x2C, 0, 0, 0, 0});
  for (std::uint16_t side : {width, height}) {
    gif.push_back(static_cast<std::uint8_t>(side & 0xFF));
    gif.push_back(static_cast<std::uint8_t>(side >> 8));
  }
  gif.insert(gif.end(), {0, 2});  // no local table; minimum code size 2 (codes of 3 bits on)
  for (std::uint8_t size : blocks) {
    gif.push_back(size);
    gif.insert(gif.end(), size, 0x55);
  }
  gif.push_back(0);
  if (trailer) gif.push_back(0x3B);
  return gif;
}

struct ExtentCase {
  const char* name;
  Bytes file;
  std::optional<std::string> shortfall;
};

class FirstFrameShortfallTest : public ::testing::TestWithParam<ExtentCase> {};

TEST_P(FirstFrameShortfallTest, JudgesTheDataAgainstThePixels) {
  EXPECT_EQ(FirstFrameShortfall(GetParam().file), GetParam().shortfall);
}

Bytes Cut(Bytes bytes, std::size_t size) {
  bytes.resize(size);
  return bytes;
}

INSTANTIATE_TEST_SUITE_P(
    Table, FirstFrameShortfallTest,
    ::testing::Values(
        // 3 bytes are 8 codes of 3 bits, at most 8 x 4096 pixels.
        ExtentCase{"EnoughForEveryPixel", MakeGif(181, 181, {3}), std::nullopt},
        ExtentCase{"OnePixelTooMany", MakeGif(8 * 4096 + 1, 1, {3}),
                   "its 3 bytes of data hold at most 32768 of the frame's 32769 x 1 pixels"},
        ExtentCase{"NoDataAtAll", MakeGif(2000, 2000, {}),
                   "its 0 bytes of data hold at most 0 of the frame's 2000 x 2000 pixels"},
        ExtentCase{"SeveralSubBlocksCount", MakeGif(2000, 2000, {255, 255, 255, 255}),
                   std::nullopt},
        ExtentCase{"CutInsideTheData", Cut(MakeGif(2, 2, {200}), 60),
                   "the file ends inside the first frame's data"},
        ExtentCase{"CutInsideTheColourTable", Cut(MakeGif(2, 2, {3}), 15),
                   "the file ends inside its colour table"},
        ExtentCase{"CutInsideTheFrameHeader", Cut(MakeGif(2, 2, {3}), 32),
                   "the file ends inside the first frame's header"},
        ExtentCase{"NoTrailerIsNoMatter", MakeGif(4, 4, {3}, false), std::nullopt},
        ExtentCase{"NotAGif", Bytes{'P', 'N', 'G', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, std::nullopt},
        ExtentCase{"Empty", Bytes{}, std::nullopt},
        ExtentCase{"NoFrame", Cut(MakeGif(2, 2, {3}), 19), std::nullopt}),
    testing::CaseName());

}  // namespace
}  // namespace imgbatch::gif
