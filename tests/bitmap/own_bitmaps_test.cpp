// The tool's own bitmaps, which a worker that leaves the image library closed uses, against the
// library's bitmaps under the same calls: what the tool reads back must be the same.
#include "bitmap/own_bitmaps.h"

#include <FreeImage.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace imgbatch {
namespace {

namespace own = own_bitmaps;

// A library bitmap and an own one, made by the same call, unloaded together.
struct Pair {
  FIBITMAP* library = nullptr;
  FIBITMAP* ours = nullptr;
  ~Pair() {
    if (library != nullptr) FreeImage_Unload(library);
    if (ours != nullptr) own::Unload(ours);
  }
};

struct Sides {
  int width;
  int height;
};
constexpr Sides kSides[] = {{1, 1}, {3, 2}, {17, 5}, {640, 1}, {1, 300}};

TEST(OwnBitmapsTest, ANewBitmapIsZeroedAndLaidOutAsTheLibrarysWithItsResolution) {
  for (const Sides sides : kSides) {
    SCOPED_TRACE(std::to_string(sides.width) + " x " + std::to_string(sides.height));
    Pair made;
    made.library = FreeImage_Allocate(sides.width, sides.height, 32, 0, 0, 0);
    made.ours = own::Allocate(sides.width, sides.height, 32);
    ASSERT_NE(made.library, nullptr);
    ASSERT_NE(made.ours, nullptr);
    EXPECT_EQ(own::Width(made.ours), FreeImage_GetWidth(made.library));
    EXPECT_EQ(own::Height(made.ours), FreeImage_GetHeight(made.library));
    EXPECT_EQ(own::Pitch(made.ours), FreeImage_GetPitch(made.library));
    EXPECT_EQ(own::DotsPerMeterX(made.ours), FreeImage_GetDotsPerMeterX(made.library));
    EXPECT_EQ(own::DotsPerMeterY(made.ours), FreeImage_GetDotsPerMeterY(made.library));
    EXPECT_EQ(own::IccProfile(made.ours)->size, FreeImage_GetICCProfile(made.library)->size);
    const unsigned pitch = own::Pitch(made.ours);
    for (int line = 0; line < sides.height; ++line) {
      const BYTE* row = own::ScanLine(made.ours, line);
      EXPECT_EQ(row, own::Bits(made.ours) + static_cast<std::ptrdiff_t>(line) * pitch);
      EXPECT_EQ(std::memcmp(row, FreeImage_GetScanLine(made.library, line), pitch), 0);
    }
  }
}

TEST(OwnBitmapsTest, ABitmapOverRowsReadsThemInPlaceAndLeavesThemToTheirOwner) {
  constexpr int kWidth = 3;
  constexpr int kHeight = 2;
  std::vector<BYTE> rows(kWidth * 4 * kHeight);
  for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<BYTE>(i * 11);
  Pair made;
  made.library = FreeImage_ConvertFromRawBitsEx(FALSE, rows.data(), FIT_BITMAP, kWidth, kHeight,
                                                kWidth * 4, 32, FI_RGBA_RED_MASK,
                                                FI_RGBA_GREEN_MASK, FI_RGBA_BLUE_MASK, FALSE);
  made.ours = own::OverBits(FALSE, rows.data(), FIT_BITMAP, kWidth, kHeight, kWidth * 4, 32, FALSE);
  ASSERT_NE(made.library, nullptr);
  ASSERT_NE(made.ours, nullptr);
  for (int line = 0; line < kHeight; ++line) {
    EXPECT_EQ(own::ScanLine(made.ours, line), FreeImage_GetScanLine(made.library, line));
  }
  EXPECT_EQ(own::DotsPerMeterX(made.ours), FreeImage_GetDotsPerMeterX(made.library));
  own::Unload(made.ours);
  made.ours = nullptr;
  EXPECT_EQ(rows[5], 55);  // the rows outlive the bitmap, untouched
}

TEST(OwnBitmapsTest, PropertiesReadBackAsTheLibrarysAndCloneAsItsMetadataDoes) {
  Pair made;
  made.library = FreeImage_Allocate(4, 4, 32, 0, 0, 0);
  made.ours = own::Allocate(4, 4, 32);
  FreeImage_SetDotsPerMeterX(made.library, 5906);
  FreeImage_SetDotsPerMeterY(made.library, 1234);
  own::SetDotsPerMeterX(made.ours, 5906);
  own::SetDotsPerMeterY(made.ours, 1234);
  std::vector<std::uint8_t> profile = {'a', 'c', 's', 'p', 0, 9, 8};
  ASSERT_NE(FreeImage_CreateICCProfile(made.library, profile.data(), 7), nullptr);
  ASSERT_NE(own::CreateIccProfile(made.ours, profile.data(), 7), nullptr);
  profile[0] = 'X';  // both keep a copy
  const FIICCPROFILE* ours = own::IccProfile(made.ours);
  const FIICCPROFILE* library = FreeImage_GetICCProfile(made.library);
  ASSERT_EQ(ours->size, library->size);
  EXPECT_EQ(std::memcmp(ours->data, library->data, ours->size), 0);
  EXPECT_EQ(static_cast<const std::uint8_t*>(ours->data)[0], 'a');

  own::SetTransparent(made.ours, TRUE);
  EXPECT_EQ(own::IsTransparent(made.ours), TRUE);

  Pair copies;
  copies.library = FreeImage_Allocate(4, 4, 32, 0, 0, 0);
  copies.ours = own::Allocate(4, 4, 32);
  ASSERT_EQ(FreeImage_CloneMetadata(copies.library, made.library), TRUE);
  ASSERT_EQ(own::CloneMetadata(copies.ours, made.ours), TRUE);
  EXPECT_EQ(own::DotsPerMeterX(copies.ours), FreeImage_GetDotsPerMeterX(copies.library));
  EXPECT_EQ(own::DotsPerMeterY(copies.ours), FreeImage_GetDotsPerMeterY(copies.library));
  EXPECT_EQ(own::IccProfile(copies.ours)->size, FreeImage_GetICCProfile(copies.library)->size);

  FreeImage_DestroyICCProfile(made.library);
  own::DestroyIccProfile(made.ours);
  EXPECT_EQ(own::IccProfile(made.ours)->size, FreeImage_GetICCProfile(made.library)->size);
  EXPECT_EQ(own::IccProfile(made.ours)->data, nullptr);
}

TEST(OwnBitmapsTest, AnythingButTheToolsOwnBitmapsIsRefusedLoudly) {
  BYTE rows[16] = {};
  EXPECT_DEATH(own::Allocate(2, 2, 8), "without the image library");
  EXPECT_DEATH(own::OverBits(TRUE, rows, FIT_BITMAP, 2, 2, 8, 32, FALSE),
               "without the image library");
  EXPECT_DEATH(own::OverBits(FALSE, rows, FIT_BITMAP, 2, 2, 8, 32, TRUE),
               "without the image library");
  EXPECT_EQ(own::Allocate(0, 2, 32), nullptr);
  EXPECT_EQ(own::OverBits(FALSE, rows, FIT_BITMAP, 2, 2, 4, 32, FALSE), nullptr);  // pitch short
}

}  // namespace
}  // namespace imgbatch
