// The layer over the image library: pixel byte order, row order, the truth values, decoding to
// 32 bits and encoding in each library format.
#include "bitmap/bitmap.h"

#include <FreeImage.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/input_file.h"
#include "platform/mapped_file.h"
#include "platform/temporary_file.h"
#include "support/test_support.h"

namespace imgbatch {
namespace {

namespace fs = std::filesystem;
using testing::IccProfileBytes;
using testing::MakeBitmap;
using testing::PixelAt;
using testing::Pixels;
using testing::ReadBytes;
using testing::Rgba;
using testing::SolidBitmap;
using testing::TempDir;
using testing::WriteBytes;

// The four bytes of pixel x in scan line y, in memory order.
std::vector<std::uint8_t> RecordBytes(FIBITMAP* bitmap, std::int32_t x, std::int32_t y) {
  const auto* line = reinterpret_cast<const std::uint8_t*>(ScanLine(bitmap, y));
  return {line + 4 * x, line + 4 * x + 4};
}

// --- Pixels ------------------------------------------------------------------------------------

TEST(SetPixelTest, StoresBlueGreenRedAlphaInTheScanLine) {
  Bitmap bitmap = AllocateBitmap32(3, 2);
  EXPECT_TRUE(SetPixel(ViewOf(bitmap.get()), 1, 1,
                       Pixel{.blue = 30, .green = 20, .red = 10, .alpha = 128}));
  EXPECT_EQ(RecordBytes(bitmap.get(), 1, 1), (std::vector<std::uint8_t>{30, 20, 10, 128}));
  for (const auto& [x, y] : {std::pair{0, 1}, {2, 1}, {1, 0}}) {
    EXPECT_EQ(RecordBytes(bitmap.get(), x, y), std::vector<std::uint8_t>(4, 0))
        << "neighbour " << x << "," << y;
  }
}

TEST(SetPixelTest, GetPixelFillsAllFourBytesBack) {
  Bitmap bitmap = AllocateBitmap32(3, 2);
  SetPixel(ViewOf(bitmap.get()), 1, 1, Pixel{.blue = 30, .green = 20, .red = 10, .alpha = 128});
  Pixel pixel{0xEE, 0xEE, 0xEE, 0xEE};
  EXPECT_TRUE(GetPixel(ViewOf(bitmap.get()), 1, 1, pixel));
  EXPECT_EQ(pixel, (Pixel{.blue = 30, .green = 20, .red = 10, .alpha = 128}));
}

TEST(SetPixelTest, OverwritesEveryByteOfThePixel) {
  Bitmap bitmap = AllocateBitmap32(1, 1);
  SetPixel(ViewOf(bitmap.get()), 0, 0, Pixel{255, 255, 255, 255});
  SetPixel(ViewOf(bitmap.get()), 0, 0, Pixel{.blue = 3, .green = 2, .red = 1, .alpha = 0});
  EXPECT_EQ(RecordBytes(bitmap.get(), 0, 0), (std::vector<std::uint8_t>{3, 2, 1, 0}));
}

struct OutsideCase {
  const char* name;
  std::int32_t x, y;
};

class PixelOutsideTest : public ::testing::TestWithParam<OutsideCase> {};

TEST_P(PixelOutsideTest, OutsideThePictureIsFalse) {
  const OutsideCase& c = GetParam();
  Bitmap bitmap = AllocateBitmap32(3, 2);
  Pixel pixel{9, 9, 9, 9};
  EXPECT_FALSE(GetPixel(ViewOf(bitmap.get()), c.x, c.y, pixel));
  EXPECT_EQ(pixel, (Pixel{9, 9, 9, 9}));
  EXPECT_FALSE(SetPixel(ViewOf(bitmap.get()), c.x, c.y, Pixel{4, 3, 2, 1}));
  EXPECT_EQ(Pixels(bitmap.get()), std::vector<Rgba>(6, Rgba{0, 0, 0, 0}));
}

INSTANTIATE_TEST_SUITE_P(Table, PixelOutsideTest,
                         ::testing::Values(OutsideCase{"ColumnPastRight", 3, 0},
                                           OutsideCase{"LinePastTop", 0, 2},
                                           OutsideCase{"NegativeColumn", -1, 0},
                                           OutsideCase{"NegativeLine", 0, -1}),
                         testing::CaseName());

// --- Row order ---------------------------------------------------------------------------------

class ViewRowOrderTest : public ::testing::TestWithParam<std::int32_t> {};

// The own formats store the top row first: the view's row r is scan line height - 1 - r, so no
// flip of the bitmap is needed either way.
TEST_P(ViewRowOrderTest, RowZeroIsTheTopScanLine) {
  const std::int32_t height = GetParam();
  const std::int32_t width = 2;
  Bitmap bitmap = AllocateBitmap32(width, height);
  const PixelView view = ViewOf(bitmap.get());
  ASSERT_EQ(view.width(), width);
  ASSERT_EQ(view.height(), height);
  // File row r goes into view row r: every byte tells the row and the column.
  for (std::int32_t r = 0; r < height; ++r) {
    for (std::int32_t x = 0; x < width; ++x) {
      const auto v = static_cast<std::uint8_t>(16 * r + x);
      view.Row(r)[x] = Pixel{v, v, v, v};
    }
  }
  for (std::int32_t r = 0; r < height; ++r) {
    for (std::int32_t x = 0; x < width; ++x) {
      const auto v = static_cast<std::uint8_t>(16 * r + x);
      EXPECT_EQ(RecordBytes(bitmap.get(), x, height - 1 - r), std::vector<std::uint8_t>(4, v))
          << "file row " << r << ", column " << x;
    }
  }
}

TEST(ViewOfTest, NoBitmapOrAnotherDepthGivesAnEmptyView) {
  EXPECT_TRUE(ViewOf(nullptr).empty());
  Bitmap rgb(FreeImage_Allocate(4, 4, 24));
  EXPECT_TRUE(ViewOf(rgb.get()).empty());
}

INSTANTIATE_TEST_SUITE_P(Heights, ViewRowOrderTest, ::testing::Values(1, 2, 3, 4, 7));

TEST(TopDownRowTest, RowZeroIsTheLastScanLine) {
  Bitmap bitmap = AllocateBitmap32(2, 5);
  EXPECT_EQ(TopDownRow(bitmap.get(), 0), ScanLine(bitmap.get(), 4));
  EXPECT_EQ(TopDownRow(bitmap.get(), 4), ScanLine(bitmap.get(), 0));
  EXPECT_EQ(TopDownRow(bitmap.get(), 1), ScanLine(bitmap.get(), 3));
}

// --- Truth values and the library itself -------------------------------------------------------

struct TruthCase {
  const char* name;
  BOOL value;
  bool expected;
};

class FromLibraryTruthTest : public ::testing::TestWithParam<TruthCase> {};

TEST_P(FromLibraryTruthTest, OnlyOneIsTrue) {
  EXPECT_EQ(FromLibraryTruth(GetParam().value), GetParam().expected);
}

// The library's own answers read as they mean: 1 for yes, 0 for no.
TEST(FromLibraryTruthTest, ReadsTheLibrarysAnswers) {
  Bitmap withPixels = AllocateBitmap32(2, 2);
  Bitmap paletted(FreeImage_Allocate(2, 2, 8));
  ASSERT_TRUE(withPixels && paletted);
  EXPECT_TRUE(FromLibraryTruth(FreeImage_HasPixels(withPixels.get())));
  EXPECT_FALSE(FromLibraryTruth(FreeImage_IsTransparent(paletted.get())));
  EXPECT_TRUE(FromLibraryTruth(FreeImage_FIFSupportsReading(FIF_PNG)));
  EXPECT_FALSE(FromLibraryTruth(FreeImage_FIFSupportsReading(FIF_UNKNOWN)));
}

INSTANTIATE_TEST_SUITE_P(Table, FromLibraryTruthTest,
                         ::testing::Values(TruthCase{"OneTrue", 1, true},
                                           TruthCase{"ZeroFalse", 0, false},
                                           TruthCase{"MinusOneFalse", -1, false},
                                           TruthCase{"TwoFalse", 2, false}),
                         testing::CaseName());

TEST(LibraryTest, PluginsAreThereWithoutAnInitialiseCall) {
  // Debian's shared build registers its plugins from a library constructor, so the layer never
  // calls FreeImage_Initialise; nothing in this program does either.
  EXPECT_GT(FreeImage_GetFIFCount(), 0);
  EXPECT_EQ(FreeImage_IsPluginEnabled(FIF_PNG), 1);
  for (const FormatCode code : {FormatCode::kBmp, FormatCode::kIco, FormatCode::kJpeg,
                                FormatCode::kPng, FormatCode::kTiff, FormatCode::kGif}) {
    const auto format = static_cast<FREE_IMAGE_FORMAT>(code);
    EXPECT_EQ(FreeImage_FIFSupportsReading(format), 1) << static_cast<int>(code);
    EXPECT_EQ(FreeImage_FIFSupportsWriting(format), 1) << static_cast<int>(code);
  }
}

// --- Sizes, allocation, conversion -------------------------------------------------------------

TEST(SizeTest, NoBitmapHasNoSizeAndNoPixels) {
  EXPECT_EQ(Width(nullptr), 0);
  EXPECT_EQ(Height(nullptr), 0);
  EXPECT_FALSE(HasPixels(nullptr));
}

TEST(AllocateBitmap32Test, GivesAZeroed32BitBitmapOfTheSize) {
  Bitmap bitmap = AllocateBitmap32(5, 3);
  ASSERT_TRUE(bitmap);
  EXPECT_EQ(FreeImage_GetBPP(bitmap.get()), 32u);
  EXPECT_EQ(Width(bitmap.get()), 5);
  EXPECT_EQ(Height(bitmap.get()), 3);
  EXPECT_TRUE(HasPixels(bitmap.get()));
  for (std::int32_t y = 0; y < 3; ++y) {
    const auto* line = reinterpret_cast<const std::uint8_t*>(ScanLine(bitmap.get(), y));
    EXPECT_EQ(std::vector<std::uint8_t>(line, line + 5 * 4), std::vector<std::uint8_t>(20, 0))
        << "scan line " << y;
  }
}

// What each allocation of a run gets: the kept block of the bitmap freed before it, or fresh
// pixels, as the sizes go from one picture to the next.
TEST(KeptBitmapPixelsTest, TheNextPictureOfAboutTheSameSizeTakesTheLastOnesPixels) {
  struct Step {
    std::int32_t width;
    std::int32_t height;
    bool takesKept;  // gets the pixels of the bitmap freed before it, else fresh ones
  };
  const std::vector<Step> steps = {
      {1000, 500, false},  // nothing kept yet
      {1000, 500, true},   // the same size
      {1000, 300, true},   // smaller, but more than half of the kept block (1000 x 500's)
      {1000, 600, false},  // larger than the kept block (still 1000 x 500's)
      {1000, 200, false},  // under half of the kept block (1000 x 600's)
      {1000, 300, false},  // larger than the kept block (1000 x 200's)
      {1000, 300, true},   // the same size again
  };
  KeepFreedBitmapPixels(true);
  const void* lastPixels = nullptr;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    Bitmap bitmap = AllocateBitmap32ForOverwrite(steps[i].width, steps[i].height);
    EXPECT_EQ(Width(bitmap.get()), steps[i].width);
    EXPECT_EQ(Height(bitmap.get()), steps[i].height);
    const void* pixels = FreeImage_GetBits(bitmap.get());
    // (A fresh block may also start where the block given back to the heap did.)
    if (steps[i].takesKept) {
      EXPECT_EQ(pixels, lastPixels);
    }
    // Every pixel is there to write.
    const PixelView view = ViewOf(bitmap.get());
    for (std::int32_t row = 0; row < view.height(); ++row) {
      std::fill(view.Row(row), view.Row(row) + view.width(), Pixel{1, 2, 3, 4});
    }
    lastPixels = pixels;
  }
  KeepFreedBitmapPixels(false);
}

TEST(KeptBitmapPixelsTest, TwoBitmapsAliveAtOnceHaveTheirOwnPixels) {
  KeepFreedBitmapPixels(true);
  static_cast<void>(AllocateBitmap32ForOverwrite(800, 800));  // freed at once: its block is kept
  Bitmap first = AllocateBitmap32ForOverwrite(800, 800);
  Bitmap second = AllocateBitmap32ForOverwrite(800, 800);
  EXPECT_NE(FreeImage_GetBits(first.get()), FreeImage_GetBits(second.get()));
  KeepFreedBitmapPixels(false);
}

// A 32-bit BMP of blue, green, red and alpha bytes, bottom row first: the pixel at (x, y from
// the top) is Pixel{x, y, x ^ y, 128 + x}, bytes cut to 8 bits.
std::vector<std::uint8_t> StoredAsBitmapBmp(std::int32_t width, std::int32_t height) {
  std::vector<std::uint8_t> file(54 + static_cast<std::size_t>(width) * height * 4);
  const auto put = [&](std::size_t at, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) file[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
  };
  file[0] = 'B';
  file[1] = 'M';
  put(2, static_cast<std::uint32_t>(file.size()), 4);
  put(10, 54, 4);
  put(14, 40, 4);
  put(18, static_cast<std::uint32_t>(width), 4);
  put(22, static_cast<std::uint32_t>(height), 4);
  put(26, 1, 2);
  put(28, 32, 2);
  std::size_t at = 54;
  for (std::int32_t y = height - 1; y >= 0; --y) {
    for (std::int32_t x = 0; x < width; ++x) {
      for (const int byte : {x, y, x ^ y, 128 + x}) file[at++] = static_cast<std::uint8_t>(byte);
    }
  }
  return file;
}

bool HoldsTheStoredPattern(ConstPixelView view) {
  for (std::int32_t y = 0; y < view.height(); ++y) {
    for (std::int32_t x = 0; x < view.width(); ++x) {
      const Pixel expected{static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y),
                           static_cast<std::uint8_t>(x ^ y), static_cast<std::uint8_t>(128 + x)};
      if (view.Row(y)[x] != expected) return false;
    }
  }
  return true;
}

// Forks; true when the child's `body` returned true (a SIGBUS handler stays in the child).
bool PassesInChild(const std::function<bool()>& body) {
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child == 0) ::_exit(body() ? 0 : 1);
  int status = 0;
  return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

// A worker takes such a BMP without a copy: the picture lies in the private mapping of the file.
// It outlives the file's descriptor, a write to it stays in the process, and a file cut while the
// picture is held reads as zeros past the cut and is marked, as a cut during the decode is.
TEST(BitmapOverStoredRowsTest, AMappedBmpIsThePicturesPixelsUntilThePictureGoes) {
  TempDir folder;
  const fs::path path = folder.path() / "in.bmp";
  constexpr std::int32_t kWidth = 300;
  constexpr std::int32_t kHeight = 400;  // 480,000 bytes of pixels: a mapped input
  const std::vector<std::uint8_t> content = StoredAsBitmapBmp(kWidth, kHeight);
  WriteBytes(path, content);
  EXPECT_TRUE(PassesInChild([&] {
    platform::AllowMappedReads();
    Picture picture;
    {
      int err = 0;
      std::optional<platform::InputFile> file = platform::InputFile::Open(path.string(), err);
      if (!file) return false;
      picture = LoadPicture(FormatCode::kBmp, *file);
    }
    const PixelView view = ViewOf(picture.bitmap.get());
    const auto* pixels = static_cast<const std::uint8_t*>(FreeImage_GetBits(picture.bitmap.get()));
    if (view.width() != kWidth || !HoldsTheStoredPattern(view) ||
        std::memcmp(pixels, content.data() + 54, content.size() - 54) != 0) {
      return false;
    }
    view.Row(0)[0] = Pixel{9, 9, 9, 9};
    if (ReadBytes(path) != content) return false;
    view.Row(0)[0] = Pixel{0, 0, 0, 128};
    // Cut in the middle of the picture: the bottom half stays, the top half reads as zeros.
    if (::truncate(path.c_str(), static_cast<off_t>(54 + content.size() / 2)) != 0) return false;
    const bool unmarked = !platform::TakeMappedReadCut();
    bool topZeros = true;
    for (std::int32_t y = 0; y < kHeight / 2 - 1; ++y) {
      for (std::int32_t x = 1; x < kWidth; ++x)
        topZeros = topZeros && view.Row(y)[x] == Pixel{0, 0, 0, 0};
    }
    const bool marked = platform::TakeMappedReadCut();
    const Pixel bottom = view.Row(kHeight - 1)[5];
    return unmarked && topZeros && marked && bottom.blue == 5 && bottom.green == kHeight - 1 - 256;
  }));
}

// Outside a worker the file is read into memory of its own, and the picture is the same.
TEST(BitmapOverStoredRowsTest, AReadBmpGivesTheSamePicture) {
  TempDir folder;
  const fs::path path = folder.path() / "in.bmp";
  WriteBytes(path, StoredAsBitmapBmp(70, 30));
  const Picture picture = LoadPicture(FormatCode::kBmp, path.string());
  ASSERT_TRUE(HasPixels(picture.bitmap.get()));
  EXPECT_TRUE(HoldsTheStoredPattern(ViewOf(picture.bitmap.get())));
  std::remove(path.c_str());
  // Copies are the library's own.
  Bitmap copy(FreeImage_Clone(picture.bitmap.get()));
  EXPECT_TRUE(HoldsTheStoredPattern(ViewOf(copy.get())));
}

TEST(ConvertTo32BitsTest, NoBitmapGivesNoBitmap) {
  EXPECT_EQ(ConvertTo32Bits(nullptr), nullptr);
}

TEST(ConvertTo32BitsTest, TwentyFourBitsBecomeOpaqueThirtyTwoAndSourceStays) {
  Bitmap source(FreeImage_Allocate(2, 1, 24, 0, 0, 0));
  ASSERT_TRUE(source);
  auto* line = FreeImage_GetScanLine(source.get(), 0);
  const std::uint8_t bgr[] = {30, 20, 10, 60, 50, 40};
  std::memcpy(line, bgr, sizeof bgr);
  Bitmap converted = ConvertTo32Bits(source.get());
  ASSERT_TRUE(converted);
  EXPECT_EQ(FreeImage_GetBPP(converted.get()), 32u);
  EXPECT_EQ(Pixels(converted.get()), (std::vector<Rgba>{{10, 20, 30, 255}, {40, 50, 60, 255}}));
  EXPECT_EQ(FreeImage_GetBPP(source.get()), 24u);
  EXPECT_EQ(std::memcmp(FreeImage_GetScanLine(source.get(), 0), bgr, sizeof bgr), 0);
}

TEST(ConvertTo32BitsTest, ThirtyTwoBitsGiveAnIndependentCopy) {
  Bitmap source = MakeBitmap(2, 1, {{1, 2, 3, 4}, {5, 6, 7, 8}});
  Bitmap copy = ConvertTo32Bits(source.get());
  ASSERT_TRUE(copy);
  EXPECT_NE(copy.get(), source.get());
  EXPECT_EQ(Pixels(copy.get()), Pixels(source.get()));
  SetPixel(ViewOf(copy.get()), 0, 0, Pixel{0, 0, 0, 0});
  EXPECT_EQ(PixelAt(source.get(), 0, 0), (Rgba{1, 2, 3, 4}));
}

TEST(FillAlphaTest, SetsEveryAlphaAndLeavesTheColours) {
  const std::vector<Rgba> before = {{1, 2, 3, 0},    {4, 5, 6, 255},  {7, 8, 9, 128},
                                    {10, 11, 12, 1}, {250, 0, 5, 77}, {0, 0, 0, 254}};
  for (const std::uint8_t alpha : {std::uint8_t{0}, std::uint8_t{77}, std::uint8_t{255}}) {
    Bitmap bitmap = MakeBitmap(3, 2, before);
    FillAlpha(bitmap, alpha);
    std::vector<Rgba> expected = before;
    for (Rgba& pixel : expected) pixel.alpha = alpha;
    EXPECT_EQ(Pixels(bitmap.get()), expected) << "alpha " << int(alpha);
  }
}

// A BMP input's bitmap lies over a private mapping of the file: the pass must not write there.
TEST(FillAlphaTest, BorrowedRowsAreCopiedWithTheirPropertiesAndNotWritten) {
  const std::vector<std::uint8_t> stored = {1,  2,  3,  0, 4,   5, 6, 255, 7, 8, 9, 128,
                                            10, 11, 12, 1, 250, 0, 5, 77,  0, 0, 0, 254};
  auto file = std::make_shared<std::vector<std::uint8_t>>(stored);
  Bitmap bitmap = BitmapOverRows(file, file->data(), 3, 2);
  FreeImage_SetDotsPerMeterX(bitmap.get(), 3780);
  FreeImage_SetDotsPerMeterY(bitmap.get(), 1890);
  const std::vector<std::uint8_t> profile = {0, 0, 0, 4};
  SetIccProfile(bitmap.get(), profile);
  const std::vector<Rgba> before = Pixels(bitmap.get());
  FillAlpha(bitmap, 9);
  EXPECT_EQ(*file, stored) << "the borrowed rows were written";
  std::vector<Rgba> expected = before;
  for (Rgba& pixel : expected) pixel.alpha = 9;
  EXPECT_EQ(Pixels(bitmap.get()), expected);
  EXPECT_FALSE(bitmap.get_deleter().BorrowsPixels());
  EXPECT_EQ(FreeImage_GetDotsPerMeterX(bitmap.get()), 3780u);
  EXPECT_EQ(FreeImage_GetDotsPerMeterY(bitmap.get()), 1890u);
  const FIICCPROFILE* kept = FreeImage_GetICCProfile(bitmap.get());
  ASSERT_NE(kept, nullptr);
  const auto* bytes = static_cast<const std::uint8_t*>(kept->data);
  EXPECT_EQ(std::vector<std::uint8_t>(bytes, bytes + kept->size), profile);
  EXPECT_TRUE(FromLibraryTruth(FreeImage_IsTransparent(bitmap.get())));
}

TEST(FillAlphaTest, NoBitmapOrAnotherDepthIsLeftAlone) {
  Bitmap none;
  FillAlpha(none, 0);  // no picture: nothing to write, and no crash
  Bitmap rgb(FreeImage_Allocate(3, 2, 24));
  ASSERT_TRUE(rgb);
  std::memset(FreeImage_GetBits(rgb.get()), 0x5A, FreeImage_GetPitch(rgb.get()) * 2);
  FillAlpha(rgb, 0);
  const BYTE* bits = FreeImage_GetBits(rgb.get());
  for (unsigned i = 0; i < FreeImage_GetPitch(rgb.get()) * 2; ++i) {
    ASSERT_EQ(bits[i], 0x5A) << "byte " << i << " of a 24-bit bitmap was written";
  }
}

// --- Decoding ----------------------------------------------------------------------------------

class PngSuiteLoadTest : public ::testing::TestWithParam<fs::path> {};

TEST_P(PngSuiteLoadTest, DecodesTo32BitsAtTheFilesSize) {
  Bitmap bitmap = LoadBitmap32(FormatCode::kPng, GetParam().string());
  ASSERT_TRUE(bitmap) << GetParam();
  EXPECT_EQ(FreeImage_GetBPP(bitmap.get()), 32u);
  EXPECT_EQ(Width(bitmap.get()), 32);
  EXPECT_EQ(Height(bitmap.get()), 32);
}

INSTANTIATE_TEST_SUITE_P(PngSuite, PngSuiteLoadTest, ::testing::ValuesIn(testing::PngSuiteFiles()),
                         [](const auto& info) { return info.param.stem().string(); });

TEST(LoadBitmap32Test, TextFileGivesNoBitmap) {
  TempDir dir;
  testing::WriteText(dir / "notes.png", "this is not a picture\n");
  EXPECT_EQ(LoadBitmap32(FormatCode::kPng, (dir / "notes.png").string()), nullptr);
}

TEST(LoadBitmap32Test, UnknownFormatGivesNoBitmapEvenForAGoodFile) {
  const fs::path good = testing::PngSuiteDir() / "basn6a08.png";
  ASSERT_TRUE(LoadBitmap32(FormatCode::kPng, good.string()));
  EXPECT_EQ(LoadBitmap32(FormatCode::kUnknown, good.string()), nullptr);
}

TEST(LoadBitmap32Test, MissingFileGivesNoBitmap) {
  TempDir dir;
  EXPECT_EQ(LoadBitmap32(FormatCode::kPng, (dir / "missing.png").string()), nullptr);
}

// --- Encoding ----------------------------------------------------------------------------------

// 16 x 16, four colour blocks; alpha by column: 0 (columns 0-3), 127 (4-5), 128 (6-7), 255 (8-15).
std::vector<Rgba> TestPicture() {
  const Rgba colours[4] = {
      {200, 30, 40, 0}, {20, 180, 60, 0}, {30, 50, 220, 0}, {128, 128, 128, 0}};
  std::vector<Rgba> pixels;
  for (int row = 0; row < 16; ++row) {
    for (int x = 0; x < 16; ++x) {
      Rgba pixel = colours[(row / 8) * 2 + x / 8];
      pixel.alpha = x < 4 ? 0 : x < 6 ? 127 : x < 8 ? 128 : 255;
      pixels.push_back(pixel);
    }
  }
  return pixels;
}

// What a format keeps of the picture when it is read back.
enum class Keeps {
  kEverything,     // every byte of every pixel
  kColours,        // the colours exactly; alpha is the format's business
  kOpaqueOnly,     // the size; every pixel comes back opaque
  kOneBitOfAlpha,  // alpha below 128 comes back 0, the rest 255 and about the same colour
  kSize,           // the size
};

struct SaveCase {
  const char* name;
  FormatCode code;
  const char* file;
  Keeps keeps;
};

// Saves `bitmap` through an open file in `dir` and loads it back; null when the save refused.
Bitmap SaveAndLoad(const TempDir& dir, const SaveCase& c, FIBITMAP* bitmap, bool& saved) {
  const fs::path path = dir / c.file;
  std::FILE* file = std::fopen(path.c_str(), "w+b");
  if (!file) throw std::runtime_error("cannot create " + path.string());
  saved = SaveBitmap(c.code, bitmap, file, 0);
  std::fclose(file);
  return saved ? LoadBitmap32(c.code, path.string()) : nullptr;
}

class SaveBitmapToFileTest : public ::testing::TestWithParam<SaveCase> {};

TEST_P(SaveBitmapToFileTest, WritesAFileThatLoadsBack) {
  const SaveCase& c = GetParam();
  TempDir dir;
  const std::vector<Rgba> picture = TestPicture();
  Bitmap original = MakeBitmap(16, 16, picture);
  bool saved = false;
  Bitmap loaded = SaveAndLoad(dir, c, original.get(), saved);
  ASSERT_TRUE(saved);
  ASSERT_TRUE(loaded);
  ASSERT_EQ(Width(loaded.get()), 16);
  ASSERT_EQ(Height(loaded.get()), 16);
  EXPECT_EQ(Pixels(original.get()), picture) << "the save changed the caller's bitmap";
  const std::vector<Rgba> back = Pixels(loaded.get());
  for (std::size_t i = 0; i < picture.size(); ++i) {
    const Rgba& want = picture[i];
    const Rgba& got = back[i];
    const std::string where = "pixel " + std::to_string(i % 16) + ", row " + std::to_string(i / 16);
    switch (c.keeps) {
      case Keeps::kEverything:
        EXPECT_EQ(got, want) << where;
        break;
      case Keeps::kColours:
        EXPECT_EQ((Rgba{got.red, got.green, got.blue, 0}),
                  (Rgba{want.red, want.green, want.blue, 0}))
            << where;
        break;
      case Keeps::kOpaqueOnly:
        EXPECT_EQ(got.alpha, 255) << where;
        break;
      case Keeps::kOneBitOfAlpha:
        if (want.alpha < 128) {
          EXPECT_EQ(got.alpha, 0) << where;
        } else {
          EXPECT_EQ(got.alpha, 255) << where;
          EXPECT_LE(std::abs(got.red - want.red), 8) << where;
          EXPECT_LE(std::abs(got.green - want.green), 8) << where;
          EXPECT_LE(std::abs(got.blue - want.blue), 8) << where;
        }
        break;
      case Keeps::kSize:
        break;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Formats, SaveBitmapToFileTest,
    ::testing::Values(
        SaveCase{"BmpKeepsColours", FormatCode::kBmp, "out.bmp", Keeps::kColours},
        SaveCase{"IcoLoadsBack", FormatCode::kIco, "out.ico", Keeps::kSize},
        SaveCase{"JpegComesBackOpaque", FormatCode::kJpeg, "out.jpg", Keeps::kOpaqueOnly},
        SaveCase{"PngKeepsEverything", FormatCode::kPng, "out.png", Keeps::kEverything},
        SaveCase{"TiffKeepsEverything", FormatCode::kTiff, "out.tif", Keeps::kEverything},
        SaveCase{"GifKeepsOneBitOfAlpha", FormatCode::kGif, "out.gif", Keeps::kOneBitOfAlpha}),
    testing::CaseName());

TEST(SaveBitmapToFileTest, GifOfAnOpaquePictureHasNoTransparentEntry) {
  TempDir dir;
  Bitmap original = SolidBitmap(4, 4, Rgba{10, 200, 30, 255});
  bool saved = false;
  Bitmap loaded = SaveAndLoad(dir, {"Gif", FormatCode::kGif, "opaque.gif", Keeps::kOneBitOfAlpha},
                              original.get(), saved);
  ASSERT_TRUE(saved);
  ASSERT_TRUE(loaded);
  for (const Rgba& pixel : Pixels(loaded.get())) EXPECT_EQ(pixel.alpha, 255) << pixel;
}

struct IconSizeCase {
  const char* name;
  std::int32_t width, height;
  bool saved;
};

class IconSizeTest : public ::testing::TestWithParam<IconSizeCase> {};

TEST_P(IconSizeTest, IconsAreAtMost256Square) {
  const IconSizeCase& c = GetParam();
  TempDir dir;
  Bitmap original = SolidBitmap(c.width, c.height, Rgba{1, 2, 3, 255});
  bool saved = false;
  SaveAndLoad(dir, {"Ico", FormatCode::kIco, "out.ico", Keeps::kSize}, original.get(), saved);
  EXPECT_EQ(saved, c.saved);
}

INSTANTIATE_TEST_SUITE_P(Table, IconSizeTest,
                         ::testing::Values(IconSizeCase{"Square256Saved", 256, 256, true},
                                           IconSizeCase{"Wider257Refused", 257, 16, false},
                                           IconSizeCase{"Taller257Refused", 16, 257, false}),
                         testing::CaseName());

TEST(SaveBitmapToFileTest, UnknownFormatRefuses) {
  TempDir dir;
  Bitmap original = SolidBitmap(2, 2, Rgba{1, 2, 3, 255});
  bool saved = true;
  SaveAndLoad(dir, {"Unknown", FormatCode::kUnknown, "out.bin", Keeps::kSize}, original.get(),
              saved);
  EXPECT_FALSE(saved);
}

// Each library format once, for tests that only need to name the format.
const SaveCase kEveryLibraryFormat[] = {
    {"Bmp", FormatCode::kBmp, "out.bmp", Keeps::kSize},
    {"Ico", FormatCode::kIco, "out.ico", Keeps::kSize},
    {"Jpeg", FormatCode::kJpeg, "out.jpg", Keeps::kSize},
    {"Png", FormatCode::kPng, "out.png", Keeps::kSize},
    {"Tiff", FormatCode::kTiff, "out.tif", Keeps::kSize},
    {"Gif", FormatCode::kGif, "out.gif", Keeps::kSize},
};

class SaveNoBitmapTest : public ::testing::TestWithParam<SaveCase> {};

TEST_P(SaveNoBitmapTest, RefusesAndWritesNothing) {
  // A job whose input did not decode hands its null bitmap on; the save must refuse it cleanly.
  TempDir dir;
  bool saved = true;
  SaveAndLoad(dir, GetParam(), nullptr, saved);
  EXPECT_FALSE(saved);
  EXPECT_EQ(fs::file_size(dir / GetParam().file), 0u);
}

INSTANTIATE_TEST_SUITE_P(Formats, SaveNoBitmapTest, ::testing::ValuesIn(kEveryLibraryFormat),
                         testing::CaseName());

// --- Bitmaps with pixels of their own --------------------------------------------------------

// TestPicture() in a bitmap from AllocateBitmap32ForOverwrite, every byte stored.
Bitmap PictureInOwnPixels(std::int32_t width, std::int32_t height) {
  Bitmap bitmap = AllocateBitmap32ForOverwrite(width, height);
  const std::vector<Rgba> picture = TestPicture();
  for (std::int32_t row = 0; row < height; ++row) {
    RGBQUAD* line = TopDownRow(bitmap.get(), row);
    for (std::int32_t x = 0; x < width; ++x) {
      const Rgba& pixel = picture[static_cast<std::size_t>((row % 16) * 16 + x % 16)];
      line[x] = RGBQUAD{pixel.blue, pixel.green, pixel.red, pixel.alpha};
    }
  }
  return bitmap;
}

TEST(AllocateBitmap32ForOverwriteTest, RowsLieWhereTheLibraryPutsThem) {
  Bitmap bitmap = AllocateBitmap32ForOverwrite(7, 3);
  ASSERT_TRUE(bitmap);
  EXPECT_EQ(FreeImage_GetBPP(bitmap.get()), 32u);
  EXPECT_EQ(FreeImage_GetImageType(bitmap.get()), FIT_BITMAP);
  EXPECT_EQ(Width(bitmap.get()), 7);
  EXPECT_EQ(Height(bitmap.get()), 3);
  EXPECT_TRUE(FromLibraryTruth(FreeImage_HasPixels(bitmap.get())));
  EXPECT_EQ(FreeImage_GetPitch(bitmap.get()), 28u);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(FreeImage_GetBits(bitmap.get())) % 16, 0u);
  for (std::int32_t y = 0; y < 3; ++y) {
    EXPECT_EQ(FreeImage_GetScanLine(bitmap.get(), y), FreeImage_GetBits(bitmap.get()) + 28 * y);
  }
  ASSERT_TRUE(
      SetPixel(ViewOf(bitmap.get()), 6, 2, Pixel{.blue = 1, .green = 2, .red = 3, .alpha = 4}));
  EXPECT_EQ(PixelAt(bitmap.get(), 6, 0), (Rgba{3, 2, 1, 4}));  // row 0 is scan line 2
}

class OwnPixelsSaveTest : public ::testing::TestWithParam<SaveCase> {};

// Every save gives the bytes it gives for the same pixels in a bitmap of the library's own.
TEST_P(OwnPixelsSaveTest, SavesTheSameFileAsALibraryBitmap) {
  const SaveCase& c = GetParam();
  TempDir dir;
  Bitmap own = PictureInOwnPixels(48, 48);  // a size icons take
  Bitmap library = AllocateBitmap32(48, 48);
  for (std::int32_t y = 0; y < 48; ++y) {
    std::memcpy(ScanLine(library.get(), y), ScanLine(own.get(), y), 48 * 4);
  }
  bool savedOwn = false, savedLibrary = false;
  const SaveCase other{c.name, c.code, "library-owned", c.keeps};
  Bitmap back = SaveAndLoad(dir, c, own.get(), savedOwn);
  SaveAndLoad(dir, other, library.get(), savedLibrary);
  ASSERT_TRUE(savedOwn);
  ASSERT_TRUE(savedLibrary);
  EXPECT_EQ(ReadBytes(dir / c.file), ReadBytes(dir / other.file));
  ASSERT_TRUE(back);
  EXPECT_EQ(Width(back.get()), 48);
}

INSTANTIATE_TEST_SUITE_P(Formats, OwnPixelsSaveTest, ::testing::ValuesIn(kEveryLibraryFormat),
                         testing::CaseName());

TEST(AllocateBitmap32ForOverwriteTest, CopiesOutliveTheOriginal) {
  Bitmap own = PictureInOwnPixels(16, 16);
  const std::vector<Rgba> picture = Pixels(own.get());
  Bitmap copy = ConvertTo32Bits(own.get());
  Bitmap alpha(FreeImage_ConvertTo24Bits(own.get()));
  own.reset();  // the pixels are freed here; a copy that shared them would read freed memory
  ASSERT_TRUE(copy);
  ASSERT_TRUE(alpha);
  EXPECT_EQ(Pixels(copy.get()), picture);
  EXPECT_EQ(FreeImage_GetBPP(alpha.get()), 24u);
  EXPECT_EQ(Width(alpha.get()), 16);
}

TEST(AllocateBitmap32ForOverwriteTest, ResetToALibraryBitmapFreesEachOnce) {
  // Under the sanitizers a double free or a leak here fails the run.
  Bitmap bitmap = AllocateBitmap32ForOverwrite(8, 8);
  bitmap.reset(FreeImage_Allocate(4, 4, 32, 0, 0, 0));
  EXPECT_EQ(Width(bitmap.get()), 4);
  bitmap = AllocateBitmap32ForOverwrite(2, 2);
  Bitmap moved = std::move(bitmap);
  EXPECT_EQ(Width(moved.get()), 2);
  moved.reset();
  EXPECT_FALSE(moved);
}

// --- ICC profiles of TIFF files -----------------------------------------------------------------

TEST(LoadBitmap32Test, TiffWithoutExifKeepsItsIccProfile) {
  const fs::path data = testing::TestDataDir() / "tiff";
  Bitmap bitmap = LoadBitmap32(FormatCode::kTiff, (data / "rgba_icc.tif").string());
  ASSERT_TRUE(bitmap);
  EXPECT_EQ(FreeImage_GetBPP(bitmap.get()), 32u);
  EXPECT_EQ(IccProfileBytes(bitmap.get()), ReadBytes(data / "display.icc"));
}

TEST(LoadBitmap32Test, TiffWithExifDropsTheProfileTheLibraryCopiedAfterFreeingIt) {
#ifdef IMGBATCH_SANITIZED
  GTEST_SKIP() << "the library reads freed memory for this file, which the sanitizer stops";
#endif
  const fs::path data = testing::TestDataDir() / "tiff";
  Bitmap withExif = LoadBitmap32(FormatCode::kTiff, (data / "rgba_icc_exif.tif").string());
  Bitmap without = LoadBitmap32(FormatCode::kTiff, (data / "rgba_icc.tif").string());
  ASSERT_TRUE(withExif);
  ASSERT_TRUE(without);
  EXPECT_TRUE(IccProfileBytes(withExif.get()).empty());
  EXPECT_EQ(Pixels(withExif.get()), Pixels(without.get()));
}

// --- SaveBitmap into a temporary output ---------------------------------------------------------

TEST(SaveBitmapTest, PngThroughATemporaryFileLoadsBackExactly) {
  TempDir dir;
  const std::vector<Rgba> picture = {{1, 2, 3, 0}, {4, 5, 6, 128}, {7, 8, 9, 255}, {0, 0, 0, 9}};
  Bitmap original = MakeBitmap(2, 2, picture);
  const std::string path = (dir / "out.png").string();
  platform::TemporaryFile output = platform::TemporaryFile::Beside(path);
  EXPECT_TRUE(SaveBitmap(FormatCode::kPng, original.get(), output.Stream(), 0));
  output.Commit();
  Bitmap loaded = LoadBitmap32(FormatCode::kPng, path);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(Pixels(loaded.get()), picture);
}

TEST(SaveBitmapTest, UnknownFormatIsFalse) {
  TempDir dir;
  Bitmap original = SolidBitmap(2, 2, Rgba{1, 2, 3, 255});
  platform::TemporaryFile output = platform::TemporaryFile::Beside((dir / "out.bin").string());
  EXPECT_FALSE(SaveBitmap(FormatCode::kUnknown, original.get(), output.Stream(), 0));
}

}  // namespace
}  // namespace imgbatch
