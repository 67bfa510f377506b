// Memory sizes as the user writes them, the estimate of a job's peak, and the budget's account.
#include "driver/memory_budget.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace imgbatch {
namespace {

struct SizeCase {
  const char* name;
  const char* text;
  std::optional<std::uint64_t> bytes;
};

class ParseMemorySizeTest : public ::testing::TestWithParam<SizeCase> {};

TEST_P(ParseMemorySizeTest, GivesTheBytesOrNothing) {
  EXPECT_EQ(ParseMemorySize(GetParam().text), GetParam().bytes);
}

constexpr std::uint64_t kKiB = 1024;
INSTANTIATE_TEST_SUITE_P(
    Table, ParseMemorySizeTest,
    ::testing::Values(
        SizeCase{"Bytes", "1048576", 1048576}, SizeCase{"OneByte", "1", 1},
        SizeCase{"Kilo", "64K", 64 * kKiB}, SizeCase{"KiloLower", "64k", 64 * kKiB},
        SizeCase{"Mega", "512M", 512 * kKiB* kKiB}, SizeCase{"Giga", "2G", 2 * kKiB* kKiB* kKiB},
        SizeCase{"GigaLower", "3g", 3 * kKiB* kKiB* kKiB},
        SizeCase{"LargestGiga", "8589934592G", std::uint64_t{1} << 63},
        SizeCase{"LeadingZeros", "0010M", 10 * kKiB* kKiB}, SizeCase{"Zero", "0", std::nullopt},
        SizeCase{"ZeroGiga", "0G", std::nullopt}, SizeCase{"Empty", "", std::nullopt},
        SizeCase{"UnitAlone", "M", std::nullopt}, SizeCase{"Terabytes", "1T", std::nullopt},
        SizeCase{"WithB", "1MB", std::nullopt}, SizeCase{"Fraction", "1.5G", std::nullopt},
        SizeCase{"Negative", "-1G", std::nullopt}, SizeCase{"Blank", " 1G", std::nullopt},
        SizeCase{"BeyondTwoTo63", "8589934593G", std::nullopt},
        SizeCase{"TwentyDigits", "18446744073709551616", std::nullopt}),
    testing::CaseName());

PictureHeader Header(std::int32_t width, std::int32_t height, std::uint32_t bits = 24) {
  PictureHeader header;
  header.width = width;
  header.height = height;
  header.bitsPerPixel = bits;
  return header;
}

TEST(JobPeakBytesTest, CoversThePicturesEveryStageHolds) {
  const PictureHeader photo = Header(4000, 3000);
  const std::uint64_t picture32 = 4ull * 4000 * 3000;
  // The library decoding a 24-bit picture holds it and its 32-bit copy at once.
  EXPECT_GE(JobPeakBytes(FormatCode::kJpeg, FormatCode::kBmp, photo, 0),
            picture32 + picture32 * 3 / 4);
  // The own readers hold the file's bytes beside the bitmap.
  EXPECT_GE(JobPeakBytes(FormatCode::kPng, FormatCode::kBmp, photo, 9000000), picture32 + 9000000);
  EXPECT_GE(JobPeakBytes(FormatCode::kB15, FormatCode::kBmp, photo, 24000008),
            picture32 + 24000008);
  // The TGF writer maps its worst case, 4 bytes a pixel, beside the picture.
  EXPECT_GE(JobPeakBytes(FormatCode::kB15, FormatCode::kTgf, photo, 0), 2 * picture32);
  // 16-bit grey from the library goes through a 64-bit copy.
  PictureHeader grey = Header(4000, 3000, 16);
  grey.wideSamples = true;
  EXPECT_GE(JobPeakBytes(FormatCode::kTiff, FormatCode::kBmp, grey, 0), 14 * 4000ull * 3000);
}

TEST(JobPeakBytesTest, HugeSidesDoNotWrap) {
  const std::uint64_t need =
      JobPeakBytes(FormatCode::kTiff, FormatCode::kPng, Header(2147483647, 2147483647, 128), 0);
  EXPECT_GT(need, std::uint64_t{1} << 48);
}

TEST(MemoryBudgetTest, AdmitsWhileTheNeedsFit) {
  MemoryBudget budget(100);
  EXPECT_TRUE(budget.Fits(100));
  EXPECT_FALSE(budget.Fits(101));
  budget.Take(60);
  EXPECT_TRUE(budget.Fits(40));
  EXPECT_FALSE(budget.Fits(41));
  budget.Give(60);
  EXPECT_EQ(budget.inUse(), 0u);
  EXPECT_TRUE(MemoryBudget(0).Fits(std::uint64_t{1} << 62));
}

TEST(DescribeBytesTest, PicksTheUnit) {
  EXPECT_EQ(DescribeBytes(12), "12 bytes");
  EXPECT_EQ(DescribeBytes(900 * 1024), "900 KiB");
  EXPECT_EQ(DescribeBytes(3u << 29), "1.5 GiB");
  EXPECT_EQ(DescribeBytes(std::uint64_t{312} << 20), "312 MiB");
}

}  // namespace
}  // namespace imgbatch
