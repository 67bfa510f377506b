// --png-level through the real tool: each level writes a file of its own size, and every one of
// them decodes to the input's pixels.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e_support.h"

namespace imgbatch::testing {
namespace {

// Smooth colours and alpha under a little pixel noise: compressible enough that the deflate
// settings of the levels give different sizes.
Bitmap SmoothNoisyPicture() {
  constexpr std::int32_t kSide = 256;
  std::vector<Rgba> pixels;
  std::uint32_t noise = 2024;
  for (std::int32_t y = 0; y < kSide; ++y) {
    for (std::int32_t x = 0; x < kSide; ++x) {
      noise = noise * 1664525u + 1013904223u;
      const auto jitter = static_cast<int>(noise >> 30);
      const auto channel = [&](double value) {
        return static_cast<std::uint8_t>(std::lround(value) + jitter);
      };
      pixels.push_back(Rgba{channel(x * 0.9), channel(y * 0.9),
                            channel(120 + 60 * std::sin(x * 0.05)),
                            static_cast<std::uint8_t>(255 - y / 2)});
    }
  }
  return MakeBitmap(kSide, kSide, pixels);
}

TEST(PngLevelTest, LevelsDifferInSizeAndDecodeAlike) {
  TempDir dir;
  const Bitmap input = SmoothNoisyPicture();
  ASSERT_TRUE(SaveWithLibrary(FormatCode::kBmp, input.get(), dir / "in.bmp"));
  std::vector<std::uintmax_t> sizes;
  for (const std::string level : {"fast", "default", "small"}) {
    const std::string out = "out-" + level + ".png";
    const ToolResult result =
        RunList(dir, {"in.bmp,BMP," + out + ",PNG,-1"}, {"-q", "--png-level", level});
    ASSERT_EQ(result.status, 0) << level << ": " << result.err;
    const Bitmap output = Load(dir / out, FormatCode::kPng);
    ASSERT_TRUE(output) << level;
    EXPECT_EQ(Pixels(output.get()), Pixels(input.get())) << level;
    sizes.push_back(std::filesystem::file_size(dir / out));
  }
  // Without the option the level is `default`.
  ASSERT_EQ(RunList(dir, {"in.bmp,BMP,out.png,PNG,-1"}, {"-q"}).status, 0);
  EXPECT_EQ(ReadBytes(dir / "out.png"), ReadBytes(dir / "out-default.png"));
  EXPECT_GT(sizes[0], sizes[1]) << "fast against default";
  EXPECT_GT(sizes[1], sizes[2]) << "default against small";
}

TEST(PngLevelTest, UnknownLevelIsAUsageErrorAndWritesNothing) {
  TempDir dir;
  CopyPngSuite(dir, "basn2c08.png", "in.png");
  for (const std::string name : {"slow", "FAST", "", "9"}) {
    const ToolResult result = RunList(dir, {"in.png,PNG,out.png,PNG,-1"}, {"--png-level", name});
    EXPECT_EQ(result.status, 2) << name;
    ASSERT_EQ(ErrLines(result).size(), 1u) << result.err;
    EXPECT_NE(result.err.find("--png-level"), std::string::npos) << result.err;
    EXPECT_FALSE(std::filesystem::exists(dir / "out.png")) << name;
  }
}

}  // namespace
}  // namespace imgbatch::testing
