// B15 and TGF through the real tool: every PngSuite picture there and back, pixel for pixel as
// the formats define, conversions between the two, and the errors of damaged files.
#include <gtest/gtest.h>

#include <cmath>

#include "e2e_support.h"
#include "support/own_format_reference.h"

namespace imgbatch::testing {
namespace {

namespace fs = std::filesystem;

// What B15 makes of a pixel at (x, row): the 4 x 4 ordered dither to 5 bits, expanded again.
Rgba ThroughB15(Rgba pixel, int x, int row) {
  return Rgba{reference::ThroughB15(pixel.red, x, row), reference::ThroughB15(pixel.green, x, row),
              reference::ThroughB15(pixel.blue, x, row), 255};
}

// What TGF makes of a pixel written with `transparent` (negative: the level from its alpha).
Rgba ThroughTgf(Rgba pixel, int transparent) {
  const int level = transparent < 0 ? reference::LevelOfAlpha(pixel.alpha) : transparent / 8;
  if (level == reference::kTransparentLevel) return Rgba{255, 255, 255, 0};
  return Rgba{reference::ThroughTgf(pixel.red, level), reference::ThroughTgf(pixel.green, level),
              reference::ThroughTgf(pixel.blue, level), reference::AlphaOfLevel(level)};
}

TEST(OwnCodecsTest, EveryPngSuitePictureThroughB15AndTgfAndBack) {
  TempDir dir;
  const auto files = PngSuiteFiles();
  const int transparents[] = {-1, 0, 128, 255};
  std::vector<std::string> lines;
  for (const auto& file : files) {
    const std::string stem = file.stem().string();
    lines.push_back(file.string() + ",PNG," + stem + ".b15,B15,-1");
    lines.push_back(stem + ".b15,B15," + stem + ".b15.png,PNG,-1");
    for (int t : transparents) {
      const std::string name = stem + "." + std::to_string(t) + ".tgf";
      lines.push_back(file.string() + ",PNG," + name + ",TGF," + std::to_string(t));
      lines.push_back(name + ",TGF," + name + ".png,PNG,-1");
    }
  }
  const ToolResult result = RunList(dir, lines);
  ASSERT_EQ(result.status, 0) << result.err;
  for (const auto& file : files) {
    const std::string stem = file.stem().string();
    const Bitmap input = Load(file, FormatCode::kPng);
    const auto pixels = Pixels(input.get());
    const int width = Width(input.get());
    const Bitmap b15 = Load(dir / (stem + ".b15.png"), FormatCode::kPng);
    ASSERT_NE(b15, nullptr) << stem;
    const auto b15Pixels = Pixels(b15.get());
    ASSERT_EQ(b15Pixels.size(), pixels.size());
    for (std::size_t i = 0; i < pixels.size(); ++i) {
      const int x = static_cast<int>(i) % width, row = static_cast<int>(i) / width;
      ASSERT_EQ(b15Pixels[i], ThroughB15(pixels[i], x, row)) << stem << " B15 pixel " << i;
    }
    EXPECT_EQ(fs::file_size(dir / (stem + ".b15")), 8 + 2 * pixels.size());
    for (int t : transparents) {
      const std::string name = stem + "." + std::to_string(t) + ".tgf.png";
      const Bitmap tgf = Load(dir / name, FormatCode::kPng);
      ASSERT_NE(tgf, nullptr) << name;
      const auto tgfPixels = Pixels(tgf.get());
      ASSERT_EQ(tgfPixels.size(), pixels.size());
      for (std::size_t i = 0; i < pixels.size(); ++i) {
        ASSERT_EQ(tgfPixels[i], ThroughTgf(pixels[i], t)) << name << " pixel " << i;
      }
    }
  }
}

TEST(OwnCodecsTest, B15AndTgfConvertIntoEachOther) {
  TempDir dir;
  CopyPngSuite(dir, "basn6a08.png", "in.png");
  const ToolResult result =
      RunList(dir, {"in.png,PNG,a.b15,B15,-1", "a.b15,B15,b.tgf,TGF,-1", "b.tgf,TGF,c.b15,B15,-1",
                    "c.b15,B15,c.png,PNG,-1", "a.b15,B15,a.png,PNG,-1"});
  ASSERT_EQ(result.status, 0) << result.err;
  // B15 is opaque: its TGF is all level 0, and 8-bit channels c8 come back from TGF as
  // 8 x (c8 >> 3); B15 again dithers those.
  const auto direct = Pixels(Load(dir / "a.png", FormatCode::kPng).get());
  const auto round = Pixels(Load(dir / "c.png", FormatCode::kPng).get());
  ASSERT_EQ(direct.size(), round.size());
  for (std::size_t i = 0; i < direct.size(); ++i) {
    const int x = static_cast<int>(i) % 32, row = static_cast<int>(i) / 32;
    const Rgba viaTgf = ThroughTgf(direct[i], -1);
    ASSERT_EQ(viaTgf.alpha, 248);
    ASSERT_EQ(round[i], ThroughB15(viaTgf, x, row)) << i;
  }
}

TEST(OwnCodecsTest, TransparencyValueSelectsTheTgfLevelAndB15IgnoresIt) {
  TempDir dir;
  WriteBytes(dir / "in.tgf",
             {0x03, 0x00, 0x02, 0x00, 0x00, 0x01, 0x1F, 0x82, 0x0F, 0x01, 0x00, 0xC0,
              0x1F, 0x01, 0x00, 0x03, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00});
  const ToolResult result = RunList(dir, {"in.tgf,TGF,out.png,PNG,-1", "in.tgf,tgf,same.tgf,TGF,-1",
                                          "in.tgf,TGF,b.b15,B15,-1", "in.tgf,TGF,t.b15,B15,200"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(Pixels(Load(dir / "out.png", FormatCode::kPng).get()),
            (std::vector<Rgba>{{248, 128, 0, 248},
                               {0, 0, 248, 128},
                               {255, 255, 255, 0},
                               {248, 248, 248, 248},
                               {248, 248, 248, 248},
                               {248, 248, 248, 248}}));
  EXPECT_EQ(ReadBytes(dir / "same.tgf"), ReadBytes(dir / "in.tgf"));
  EXPECT_EQ(ReadBytes(dir / "t.b15"), ReadBytes(dir / "b.b15"));
}

struct DamagedCase {
  const char* name;
  std::vector<std::uint8_t> bytes;
  const char* format;
  const char* expected;
};

class DamagedOwnFileTest : public ::testing::TestWithParam<DamagedCase> {};

TEST_P(DamagedOwnFileTest, StopsTheRunWithItsError) {
  TempDir dir;
  WriteBytes(dir / "in.bin", GetParam().bytes);
  WriteText(dir / "out.png", "older output");
  const ToolResult result = RunList(
      dir,
      {std::string("in.bin,") + GetParam().format + ",out.png,PNG,-1", "in.bin,B15,x.png,PNG,-1"});
  EXPECT_EQ(result.status, 3);
  const auto lines = MessageLines(result);
  ASSERT_EQ(lines.size(), 1u) << result.err;
  EXPECT_EQ(lines[0].rfind(std::string("imgbatch: list.lst:1: ") + GetParam().expected, 0), 0u)
      << lines[0];
  EXPECT_EQ(ReadText(dir / "out.png"), "older output");
  EXPECT_TRUE(HiddenNames(dir).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, DamagedOwnFileTest,
    ::testing::Values(
        DamagedCase{"B15HeaderOnly",
                    {1, 0, 1, 0, 0, 0, 0, 0},
                    "B15",
                    "run-time error 9: Subscript out of range"},
        DamagedCase{"B15TooWide",
                    {0x00, 0x80, 1, 0, 0, 0, 0, 0, 0, 0},
                    "B15",
                    "run-time error 6: Overflow"},
        DamagedCase{"B15Empty", {}, "B15", "run-time error 9: Subscript out of range"},
        DamagedCase{"TgfCountByteMissing",
                    {1, 0, 1, 0, 0},
                    "TGF",
                    "run-time error 9: Subscript out of range"},
        DamagedCase{"TgfTooWide", {0x00, 0x80, 1, 0}, "TGF", "run-time error 6: Overflow"},
        DamagedCase{"TgfFieldAboveItsLevel",
                    {1, 0, 1, 0, 30, 1, 0x02, 0x80, 0},
                    "TGF",
                    "run-time error 6: Overflow"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OwnCodecsTest, FileLackingOnlyItsLastByteDecodes) {
  TempDir dir;
  WriteBytes(dir / "in.b15", {1, 0, 1, 0, 0, 0, 0, 0, 0xFF});
  ASSERT_EQ(RunList(dir, {"in.b15,B15,out.png,PNG,-1"}).status, 0);
  EXPECT_EQ(Pixels(Load(dir / "out.png", FormatCode::kPng).get()),
            (std::vector<Rgba>{{255, 59, 0, 255}}));
}

TEST(OwnCodecsTest, ZeroSizedHeaderIsNoPicture) {
  TempDir dir;
  WriteBytes(dir / "in.b15", {3, 0, 0, 0, 0, 0, 0, 0});
  WriteBytes(dir / "in.tgf", {0, 0, 3, 0});
  const ToolResult result = RunList(dir, {"in.b15,B15,a.png,PNG,-1", "in.tgf,TGF,b.b15,B15,-1"});
  EXPECT_EQ(result.status, 1);
  const auto lines = MessageLines(result);
  ASSERT_EQ(lines.size(), 2u) << result.err;
  EXPECT_EQ(lines[0], "imgbatch: list.lst:1: no picture: 'in.b15' did not decode as B15");
  EXPECT_EQ(lines[1], "imgbatch: list.lst:2: no picture: 'in.tgf' did not decode as TGF");
  EXPECT_EQ(dir.Names(), (std::vector<std::string>{"in.b15", "in.tgf", "list.lst"}));
}

TEST(OwnCodecsTest, ErrorInsideTheWriterLeavesTheOldOutput) {
  TempDir dir;
  Bitmap wide = SolidBitmap(40000, 1, Rgba{1, 2, 3, 255});
  ASSERT_TRUE(SaveWithLibrary(FormatCode::kPng, wide.get(), dir / "wide.png"));
  WriteText(dir / "out.b15", "older");
  WriteText(dir / "out.tgf", "older");
  for (const std::string line : {"wide.png,PNG,out.b15,B15,-1", "wide.png,PNG,out.tgf,TGF,-1"}) {
    const ToolResult result = RunList(dir, {line});
    EXPECT_EQ(result.status, 3);
    EXPECT_NE(result.err.find("list.lst:1: run-time error 6: Overflow"), std::string::npos)
        << result.err;
  }
  EXPECT_EQ(ReadText(dir / "out.b15"), "older");
  EXPECT_EQ(ReadText(dir / "out.tgf"), "older");
  EXPECT_TRUE(HiddenNames(dir).empty());
}

TEST(OwnCodecsTest, TransparencyAboveTheByteIsOverflowForOwnFormatsToo) {
  TempDir dir;
  CopyPngSuite(dir, "basn6a08.png", "in.png");
  for (const std::string line : {"in.png,PNG,out.tgf,TGF,256", "in.png,PNG,out.b15,B15,2047"}) {
    const ToolResult result = RunList(dir, {line});
    EXPECT_EQ(result.status, 3);
    EXPECT_NE(result.err.find("list.lst:1: run-time error 6: Overflow"), std::string::npos)
        << result.err;
  }
  EXPECT_EQ(dir.Names(), (std::vector<std::string>{"in.png", "list.lst"}));
}

TEST(OwnCodecsTest, OwnFormatOutputInAMissingFolderIsError76) {
  TempDir dir;
  CopyPngSuite(dir, "basn6a08.png", "in.png");
  const ToolResult result = RunList(dir, {"in.png,PNG,none/out.b15,B15,-1"});
  EXPECT_EQ(result.status, 3);
  EXPECT_NE(result.err.find("list.lst:1: run-time error 76: Path not found: 'none/out.b15'"),
            std::string::npos)
      << result.err;
}

}  // namespace
}  // namespace imgbatch::testing
