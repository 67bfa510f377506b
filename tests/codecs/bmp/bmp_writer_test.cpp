// The BMP writer against the image library's BMP save of the same bitmap: the same bytes.
#include "codecs/bmp/bmp_writer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

#include "bitmap/bitmap.h"
#include "support/test_support.h"

namespace imgbatch {
namespace {

using testing::ReadBytes;
using testing::SaveWithLibrary;
using testing::TempDir;

// Every pixel different, alpha included, so that a row or channel out of place shows.
void FillPattern(PixelView view) {
  for (std::int32_t row = 0; row < view.height(); ++row) {
    for (std::int32_t x = 0; x < view.width(); ++x) {
      view.Row(row)[x] =
          Pixel{static_cast<std::uint8_t>(x * 7 + row), static_cast<std::uint8_t>(row * 13 + 1),
                static_cast<std::uint8_t>(x ^ row), static_cast<std::uint8_t>(x * 31)};
    }
  }
}

std::vector<std::uint8_t> Written(ConstPixelView view, bmp::BmpResolution resolution) {
  std::FILE* file = std::tmpfile();
  EXPECT_NE(file, nullptr);
  EXPECT_TRUE(bmp::WriteBmp(view, resolution, file));
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(std::ftell(file)));
  std::rewind(file);
  EXPECT_EQ(std::fread(bytes.data(), 1, bytes.size(), file), bytes.size());
  std::fclose(file);
  return bytes;
}

struct WriterCase {
  const char* name;
  std::int32_t width;
  std::int32_t height;
  bmp::BmpResolution resolution;
  bool ownPixels;  // a block of the tool's own rather than the library's allocation
  bool transparent;
  bool profile;
};

class BmpWriterTest : public ::testing::TestWithParam<WriterCase> {};

TEST_P(BmpWriterTest, WritesTheBytesOfTheLibrarysSave) {
  const WriterCase& c = GetParam();
  Bitmap bitmap = c.ownPixels ? AllocateBitmap32ForOverwrite(c.width, c.height)
                              : AllocateBitmap32(c.width, c.height);
  FillPattern(ViewOf(bitmap.get()));
  FreeImage_SetDotsPerMeterX(bitmap.get(), c.resolution.x);
  FreeImage_SetDotsPerMeterY(bitmap.get(), c.resolution.y);
  if (c.transparent) MarkTransparent(bitmap.get());
  if (c.profile) SetIccProfile(bitmap.get(), {'a', 'c', 's', 'p', 1, 2, 3});
  TempDir dir;
  ASSERT_TRUE(SaveWithLibrary(FormatCode::kBmp, bitmap.get(), dir / "library.bmp"));
  const std::vector<std::uint8_t> library = ReadBytes(dir / "library.bmp");
  const std::vector<std::uint8_t> own = Written(ViewOf(bitmap.get()), c.resolution);
  EXPECT_EQ(own, library);
  ASSERT_EQ(bmp::WrittenBmpBytes(c.width, c.height), own.size());
}

INSTANTIATE_TEST_SUITE_P(
    Bitmaps, BmpWriterTest,
    ::testing::Values(WriterCase{"OnePixel", 1, 1, {}, true, false, false},
                      WriterCase{"OddWidthLibraryBlock", 17, 5, {2835, 2835}, false, false, false},
                      WriterCase{"OwnBlockWithResolution", 33, 9, {3780, 1234}, true, false, false},
                      WriterCase{"TransparentWithProfile", 6, 4, {}, true, true, true},
                      WriterCase{"OneWideRow", 640, 1, {1, 0xFFFFFFFF}, false, true, false},
                      WriterCase{"OneTallColumn", 1, 300, {}, true, false, true}),
    [](const ::testing::TestParamInfo<WriterCase>& info) { return std::string(info.param.name); });

TEST(BmpWriterLayoutTest, RowsApartInMemoryComeOutAsThoughTheyWereOneBlock) {
  constexpr std::int32_t kWidth = 5;
  constexpr std::int32_t kHeight = 3;
  Bitmap bitmap = AllocateBitmap32ForOverwrite(kWidth, kHeight);
  FillPattern(ViewOf(bitmap.get()));
  // The same picture in rows two pixels apart, top row first.
  std::vector<Pixel> spaced(static_cast<std::size_t>((kWidth + 2) * kHeight));
  const PixelView apart(spaced.data(), kWidth, kHeight, kWidth + 2);
  for (std::int32_t row = 0; row < kHeight; ++row) {
    for (std::int32_t x = 0; x < kWidth; ++x) apart.Row(row)[x] = ViewOf(bitmap.get()).Row(row)[x];
  }
  EXPECT_EQ(Written(apart, {}), Written(ViewOf(bitmap.get()), {}));
}

TEST(BmpWriterLayoutTest, TheFileSizeFieldBoundsThePicture) {
  // 54 + 4 x w x h must stay within 32 bits.
  EXPECT_EQ(bmp::WrittenBmpBytes(1, 1), 58u);
  EXPECT_EQ(bmp::WrittenBmpBytes(32768, 32767), 54u + 4u * 32768u * 32767u);
  EXPECT_FALSE(bmp::WrittenBmpBytes(32768, 32768).has_value());
  EXPECT_FALSE(bmp::WrittenBmpBytes(1 << 20, 1 << 20).has_value());
}

TEST(BmpWriterLayoutTest, TheWorkedExampleOfTheLayout) {
  Pixel red{0, 0, 255, 255};
  const ConstPixelView one(&red, 1, 1, 1);
  const std::vector<std::uint8_t> expected = {
      0x42, 0x4D, 0x3A, 0, 0, 0, 0, 0, 0,    0, 0x36, 0, 0, 0, 0x28, 0, 0,    0,   1, 0,
      0,    0,    1,    0, 0, 0, 1, 0, 0x20, 0, 0,    0, 0, 0, 0,    0, 0,    0,   0, 0,
      0,    0,    0,    0, 0, 0, 0, 0, 0,    0, 0,    0, 0, 0, 0,    0, 0xFF, 0xFF};
  EXPECT_EQ(Written(one, {}), expected);
}

}  // namespace
}  // namespace imgbatch
