// Written and read back: every 5-bit value at every level, and the PngSuite pictures at the
// levels a job can ask for, each pixel checked against the format's own arithmetic.
#include "codecs/tgf/tgf.h"
#include "tgf_files.h"

namespace imgbatch::tgf::testing {
namespace {

using imgbatch::testing::MakeBitmap;
using imgbatch::testing::Pixels;
using imgbatch::testing::PngSuiteFiles;

std::vector<Rgba> RoundTrip(FIBITMAP* picture, int level) {
  Bitmap decoded = DecodeFile(FileImage(BytesOf(Encode(picture, level))));
  return decoded ? Pixels(decoded.get()) : std::vector<Rgba>{};
}

// A 5-bit c written at level L reads back as 8 x round(((c x (31 - L)) \ 31) x 31 / (31 - L)):
// 16 at level 16 is stored as 7 and reads back as 112; at level 0 every c reads back as 8 x c.
TEST(TgfRoundTrip, EveryFiveBitValueAtEveryLevel) {
  std::vector<Rgba> pixels;
  for (int c = 0; c < 32; ++c) {
    pixels.push_back(Rgba{static_cast<std::uint8_t>(8 * c + 7),
                          static_cast<std::uint8_t>(8 * ((c + 11) % 32)),
                          static_cast<std::uint8_t>(8 * (31 - c) + 3), 255});
  }
  const Bitmap picture = MakeBitmap(32, 1, pixels);
  for (int level = 0; level <= 31; ++level) {
    SCOPED_TRACE("level " + std::to_string(level));
    const std::vector<Rgba> back = RoundTrip(picture.get(), level);
    ASSERT_EQ(back.size(), 32u);
    for (int c = 0; c < 32; ++c) EXPECT_EQ(back[c], ReferenceRoundTrip(pixels[c], level)) << c;
  }
  const std::vector<Rgba> sixteen = RoundTrip(MakeBitmap(1, 1, {{128, 128, 128, 255}}).get(), 16);
  EXPECT_EQ(sixteen, (std::vector<Rgba>{{112, 112, 112, 120}}));
}

// The length of the file the writer should make, from the levels alone: maximal stretches of
// one level in each row, cut every 255 pixels; 2 bytes a run plus 2 a coloured pixel.
std::size_t ExpectedLength(const std::vector<int>& levels, int width, int height) {
  std::size_t length = 4 + 1;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width;) {
      const int level = levels[y * width + x];
      int count = 0;
      while (x < width && count < 255 && levels[y * width + x] == level) ++x, ++count;
      length += 2 + (level == 31 ? 0 : 2 * count);
    }
  }
  return length;
}

TEST(TgfRoundTrip, PngSuiteAtEveryKindOfLevel) {
  const auto files = PngSuiteFiles();
  ASSERT_FALSE(files.empty());
  for (const auto& path : files) {
    const Bitmap picture = LoadBitmap32(FormatCode::kPng, path.string());
    ASSERT_TRUE(picture) << path;
    const int width = Width(picture.get());
    const int height = Height(picture.get());
    const std::vector<Rgba> source = Pixels(picture.get());
    for (int level : {kFromAlpha, 0, 16, 31}) {
      SCOPED_TRACE(path.filename().string() + " at level " + std::to_string(level));
      std::vector<int> levels;
      for (const Rgba& pixel : source) {
        levels.push_back(level == kFromAlpha ? (255 - pixel.alpha) / 8 : level);
      }
      const Bytes file = BytesOf(Encode(picture.get(), level));
      EXPECT_EQ(file.size(), ExpectedLength(levels, width, height));
      EXPECT_EQ(PixelLevels(ParseWriterFile(file)), levels);
      Bitmap decoded = DecodeFile(FileImage(file));
      ASSERT_TRUE(decoded);
      ASSERT_EQ(Width(decoded.get()), width);
      ASSERT_EQ(Height(decoded.get()), height);
      const std::vector<Rgba> back = Pixels(decoded.get());
      int wrong = 0;
      for (std::size_t i = 0; i < source.size() && wrong < 5; ++i) {
        const Rgba expected = ReferenceRoundTrip(source[i], levels[i]);
        if (back[i] != expected) {
          ++wrong;
          ADD_FAILURE() << "pixel " << i << ": " << back[i] << " instead of " << expected;
        }
      }
    }
  }
}

}  // namespace
}  // namespace imgbatch::tgf::testing
