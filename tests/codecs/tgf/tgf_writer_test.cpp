// The TGF writer: exact bytes of small pictures, levels from alpha, run detection,
// premultiplication, and the pictures and levels it refuses.
#include <climits>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "codecs/tgf/tgf.h"
#include "platform/temporary_file.h"
#include "tgf_files.h"

namespace imgbatch::tgf::testing {
namespace {

using imgbatch::testing::MakeBitmap;
using imgbatch::testing::ReadBytes;
using imgbatch::testing::SolidBitmap;
using imgbatch::testing::TempDir;
using imgbatch::testing::WriteBytes;

// The 3 x 2 picture of the worked example: row 0 red-orange, half-transparent blue, invisible
// (10, 20, 30); row 1 three opaque whites.
Bitmap ExamplePicture() {
  return MakeBitmap(3, 2,
                    {{255, 128, 0, 255},
                     {0, 0, 255, 128},
                     {10, 20, 30, 0},
                     {255, 255, 255, 255},
                     {255, 255, 255, 255},
                     {255, 255, 255, 255}});
}

struct ExactCase {
  const char* name;
  int level;
  Bytes file;
};

TEST(TgfWriter, WritesTheExamplePictureExactly) {
  const ExactCase cases[] = {
      {"levels from alpha", kFromAlpha, {0x03, 0x00, 0x02, 0x00, 0x00, 0x01, 0x1F, 0x82,
                                         0x0F, 0x01, 0x00, 0xC0, 0x1F, 0x01, 0x00, 0x03,
                                         0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00}},
      {"level 16, alpha ignored", 16, {0x03, 0x00, 0x02, 0x00, 0x10, 0x03, 0xEF,
                                       0x80, 0x00, 0xBC, 0x00, 0x84, 0x10, 0x03,
                                       0xEF, 0xBD, 0xEF, 0xBD, 0xEF, 0xBD, 0x00}},
      {"level 31, no words", 31, {0x03, 0x00, 0x02, 0x00, 0x1F, 0x03, 0x1F, 0x03, 0x00}},
      {"level 0, channels unchanged", 0, {0x03, 0x00, 0x02, 0x00, 0x00, 0x03, 0x1F,
                                          0x82, 0x00, 0xFC, 0x41, 0x8C, 0x00, 0x03,
                                          0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00}},
  };
  const Bitmap picture = ExamplePicture();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(BytesOf(Encode(picture.get(), c.level)), c.file);
  }
}

// A row of pixels whose alphas are given, colour white.
Bitmap AlphaRow(const std::vector<int>& alphas) {
  std::vector<Rgba> pixels;
  for (int alpha : alphas) pixels.push_back(Rgba{255, 255, 255, static_cast<std::uint8_t>(alpha)});
  return MakeBitmap(static_cast<std::int32_t>(alphas.size()), 1, pixels);
}

TEST(TgfWriter, LevelOfEveryAlphaIs255MinusAlphaDividedBy8) {
  std::vector<int> alphas;
  for (int alpha = 0; alpha < 256; ++alpha) alphas.push_back(alpha);
  const std::vector<int> levels =
      PixelLevels(ParseWriterFile(BytesOf(Encode(AlphaRow(alphas).get(), kFromAlpha))));
  ASSERT_EQ(levels.size(), 256u);
  for (int alpha = 0; alpha < 256; ++alpha) EXPECT_EQ(levels[alpha], (255 - alpha) / 8) << alpha;
}

TEST(TgfWriter, LevelBoundariesOfAlpha) {
  const struct {
    int alpha;
    int level;
  } cases[] = {{0, 31}, {7, 31}, {8, 30}, {127, 16}, {128, 15}, {247, 1}, {248, 0}, {255, 0}};
  for (const auto& c : cases) {
    const Bytes file = BytesOf(Encode(AlphaRow({c.alpha}).get(), kFromAlpha));
    ASSERT_GE(file.size(), 5u);
    EXPECT_EQ(file[4], c.level) << "alpha " << c.alpha;
  }
}

TEST(TgfWriter, CutsLongStretchesEvery255Pixels) {
  const Bitmap picture = SolidBitmap(600, 1, Rgba{100, 150, 200, 255});
  for (int level : {kFromAlpha, 0}) {
    SCOPED_TRACE("level " + std::to_string(level));
    const Bytes file = BytesOf(Encode(picture.get(), level));
    EXPECT_EQ(file.size(), 4u + 3 * 2 + 600 * 2 + 1);
    const ParsedFile parsed = ParseWriterFile(file);
    ASSERT_EQ(parsed.rows.size(), 1u);
    std::vector<int> counts;
    for (const WrittenRun& run : parsed.rows[0]) counts.push_back(run.count);
    EXPECT_EQ(counts, (std::vector<int>{255, 255, 90}));
  }
}

TEST(TgfWriter, LevelsChangingAtEveryPixelFillTheWholeBuffer) {
  const int width = 7, height = 3;
  std::vector<Rgba> pixels;
  for (int i = 0; i < width * height; ++i) {
    pixels.push_back(Rgba{static_cast<std::uint8_t>(i * 11), 40, 90,
                          static_cast<std::uint8_t>(i % 2 == 0 ? 255 : 200)});
  }
  const Bytes file = BytesOf(Encode(MakeBitmap(width, height, pixels).get(), kFromAlpha));
  EXPECT_EQ(file.size(), static_cast<std::size_t>(width * height * 4 + 5));
  EXPECT_EQ(PixelLevels(ParseWriterFile(file)).size(), static_cast<std::size_t>(width * height));
}

TEST(TgfWriter, ARowOfLevels0_0_5_5_5_31) {
  const Bytes file = BytesOf(Encode(AlphaRow({255, 248, 215, 212, 208, 0}).get(), kFromAlpha));
  EXPECT_EQ(file.size(), 4u + 16 + 1);
  const ParsedFile parsed = ParseWriterFile(file);
  ASSERT_EQ(parsed.rows.size(), 1u);
  std::vector<std::pair<int, int>> runs;
  for (const WrittenRun& run : parsed.rows[0]) runs.emplace_back(run.level, run.count);
  EXPECT_EQ(runs, (std::vector<std::pair<int, int>>{{0, 2}, {5, 3}, {31, 1}}));
}

TEST(TgfWriter, AtLevel30OnlyChannel31Survives) {
  const Bitmap picture = MakeBitmap(2, 1, {{255, 255, 255, 255}, {247, 247, 247, 255}});
  EXPECT_EQ(BytesOf(Encode(picture.get(), 30)),
            (Bytes{0x02, 0x00, 0x01, 0x00, 0x1E, 0x02, 0x21, 0x84, 0x00, 0x80, 0x00}));
}

// Every 5-bit value of every channel at every coloured level is stored as (c x (31 - L)) \ 31,
// whatever the 3 low bits of the 8-bit channel were.
TEST(TgfWriter, PremultipliesEveryChannelRoundingDown) {
  std::vector<Rgba> pixels;
  for (int c = 0; c < 32; ++c) {
    pixels.push_back(Rgba{static_cast<std::uint8_t>(8 * c + c % 8),
                          static_cast<std::uint8_t>(8 * (31 - c) + 7),
                          static_cast<std::uint8_t>(8 * ((c * 7) % 32)), 255});
  }
  const Bitmap picture = MakeBitmap(32, 1, pixels);
  for (int level = 0; level <= 30; ++level) {
    SCOPED_TRACE("level " + std::to_string(level));
    const std::vector<std::uint16_t> words =
        PixelWords(ParseWriterFile(BytesOf(Encode(picture.get(), level))));
    ASSERT_EQ(words.size(), 32u);
    const auto stored = [level](int c) { return (c * (31 - level)) / 31; };
    for (int c = 0; c < 32; ++c) {
      const int expected = 0x8000 | stored((c * 7) % 32) << 10 | stored(31 - c) << 5 | stored(c);
      EXPECT_EQ(words[c], expected) << "c " << c;
    }
  }
}

TEST(TgfWriter, RefusesLevelsOutside0To31) {
  const Bitmap picture = ExamplePicture();
  for (int level : {-2, 32, 255, 256, 2048, INT_MAX, INT_MIN}) {
    EXPECT_EQ(ErrorNumberOf([&] { Encode(picture.get(), level); }), 6) << "level " << level;
  }
  // -1 is a fixed level like any other: only TgfLevel::FromAlpha() takes levels from alpha.
  EXPECT_EQ(ErrorNumberOf([&] { EncodeTGF(ViewOf(picture.get()), TgfLevel::Fixed(-1)); }), 6);
}

// A picture of any size without pixel memory: the sizes are refused before a pixel is read.
ConstPixelView SizeOnly(std::int32_t width, std::int32_t height) {
  return ConstPixelView(nullptr, width, height, 0);
}

TEST(TgfWriter, RefusesPicturesTooLargeForTheFormat) {
  const struct {
    std::int32_t width;
    std::int32_t height;
  } cases[] = {{32768, 1}, {1, 32768}, {65536, 1}, {32767, 16385}, {32767, 32767}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
    EXPECT_EQ(ErrorNumberOf([&] { EncodeTGF(SizeOnly(c.width, c.height), TgfLevel::FromAlpha()); }),
              6);
  }
}

// 32767 x 16384 pixels is the largest picture that passes: its worst case is 2147418117 bytes.
TEST(TgfWriter, TheLargestPictureGetsPastTheSizeChecks) {
  // Without pixels there is nothing to write; the point is that no error 6 comes first.
  EXPECT_EQ(ErrorNumberOf([&] {
              EXPECT_TRUE(EncodeTGF(SizeOnly(32767, 16384), TgfLevel::FromAlpha()).empty());
            }),
            0);
}

TEST(TgfWriter, APictureWithoutPixelsGivesNoBytesBeforeAnyCheck) {
  for (const auto& size :
       {std::pair{0, 5}, std::pair{5, 0}, std::pair{0, 0}, std::pair{40000, 0}}) {
    EXPECT_TRUE(EncodeTGF(SizeOnly(size.first, size.second), TgfLevel::Fixed(99)).empty());
  }
}

// SaveTGF into a temporary file beside `path`, committed over it.
void Save(FIBITMAP* picture, const std::string& path, int level) {
  platform::TemporaryFile out = platform::TemporaryFile::Beside(path);
  SaveTGF(ViewOf(picture), Level(level), out);
  out.Commit();
}

TEST(TgfWriter, SaveWritesTheEncodedFile) {
  TempDir dir;
  const Bitmap picture = ExamplePicture();
  Save(picture.get(), (dir / "out.tgf").string(), 16);
  EXPECT_EQ(ReadBytes(dir / "out.tgf"), BytesOf(Encode(picture.get(), 16)));
}

TEST(TgfWriter, SaveWritesNothingWithoutPixels) {
  TempDir dir;
  EXPECT_TRUE(Encode(nullptr, 0).empty());
  WriteBytes(dir / "old.tgf", {1, 2, 3});
  for (int level : {0, kFromAlpha}) {
    platform::TemporaryFile out = platform::TemporaryFile::Beside((dir / "old.tgf").string());
    SaveTGF(ConstPixelView(), Level(level), out);
    EXPECT_EQ(ReadBytes(out.path()), Bytes{});
  }  // not committed: the temporary files go
  EXPECT_EQ(ReadBytes(dir / "old.tgf"), (Bytes{1, 2, 3}));
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"old.tgf"});
}

TEST(TgfWriter, ARefusedLevelLeavesTheOutputAsItWas) {
  TempDir dir;
  WriteBytes(dir / "old.tgf", {1, 2, 3});
  const Bitmap picture = ExamplePicture();
  EXPECT_EQ(ErrorNumberOf([&] { Save(picture.get(), (dir / "old.tgf").string(), 32); }), 6);
  EXPECT_EQ(ReadBytes(dir / "old.tgf"), (Bytes{1, 2, 3}));
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"old.tgf"});
}

}  // namespace
}  // namespace imgbatch::tgf::testing
