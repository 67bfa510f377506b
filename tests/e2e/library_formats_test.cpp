// Conversions between the six library formats, and the alpha pass, through the real tool.
#include <gtest/gtest.h>

#include "driver/job_line.h"
#include "e2e_support.h"

namespace imgbatch::testing {
namespace {

namespace fs = std::filesystem;

struct LibraryFormat {
  const char* name;
  FormatCode code;
  const char* extension;
};

constexpr LibraryFormat kLibraryFormats[] = {
    {"BMP", FormatCode::kBmp, "bmp"},   {"ICO", FormatCode::kIco, "ico"},
    {"JPEG", FormatCode::kJpeg, "jpg"}, {"PNG", FormatCode::kPng, "png"},
    {"TIFF", FormatCode::kTiff, "tif"}, {"GIF", FormatCode::kGif, "gif"},
};

// Formats that keep every byte of a 32-bit picture.
bool IsLossless(FormatCode code) {
  return code == FormatCode::kBmp || code == FormatCode::kPng || code == FormatCode::kTiff ||
         code == FormatCode::kIco;
}

void ExpectSameAs(FIBITMAP* expected, FIBITMAP* actual, FormatCode code, const std::string& what) {
  ASSERT_NE(actual, nullptr) << what;
  ASSERT_EQ(Width(actual), Width(expected)) << what;
  ASSERT_EQ(Height(actual), Height(expected)) << what;
  const auto want = Pixels(expected);
  const auto got = Pixels(actual);
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (IsLossless(code)) {
      ASSERT_EQ(got[i], want[i]) << what << " pixel " << i;
    } else if (code == FormatCode::kJpeg) {
      ASSERT_EQ(got[i].alpha, 255) << what << " pixel " << i;
    } else {  // GIF keeps one bit of alpha
      ASSERT_EQ(got[i].alpha, want[i].alpha < 128 ? 0 : 255) << what << " pixel " << i;
    }
  }
}

TEST(LibraryFormatsTest, EveryPngSuitePictureConvertsToEveryLibraryFormat) {
  TempDir dir;
  std::vector<std::string> lines;
  const auto files = PngSuiteFiles();
  for (const auto& file : files) {
    for (const auto& format : kLibraryFormats) {
      lines.push_back(file.string() + ",PNG," + file.stem().string() + "." + format.extension +
                      "," + format.name + ",-1");
    }
  }
  const ToolResult result = RunList(dir, lines);
  ASSERT_EQ(result.status, 0) << result.err;  // the PNG from exif.tif was refused before
  EXPECT_TRUE(HiddenNames(dir).empty());
  for (const auto& file : files) {
    const Bitmap input = Load(file, FormatCode::kPng);
    for (const auto& format : kLibraryFormats) {
      const fs::path output = dir / (file.stem().string() + "." + format.extension);
      const Bitmap back = Load(output, format.code);
      ExpectSameAs(input.get(), back.get(), format.code, output.filename().string());
    }
  }
}

TEST(LibraryFormatsTest, EveryLibraryFormatReadsBackIntoEveryOther) {
  TempDir dir;
  CopyPngSuite(dir, "basn6a08.png", "source.png");
  std::vector<std::string> make;
  for (const auto& format : kLibraryFormats) {
    make.push_back(std::string("source.png,PNG,in.") + format.extension + "," + format.name +
                   ",-1");
  }
  ASSERT_EQ(RunList(dir, make).status, 0);
  std::vector<std::string> lines;
  for (const auto& from : kLibraryFormats) {
    for (const auto& to : kLibraryFormats) {
      lines.push_back(std::string("in.") + from.extension + "," + from.name + "," + from.extension +
                      "-to." + to.extension + "," + to.name + ",-1");
    }
  }
  const ToolResult result = RunList(dir, lines);
  ASSERT_EQ(result.status, 0) << result.err;  // the PNG from exif.tif was refused before
  for (const auto& from : kLibraryFormats) {
    const Bitmap input = Load(dir / (std::string("in.") + from.extension), from.code);
    for (const auto& to : kLibraryFormats) {
      const fs::path output = dir / (std::string(from.extension) + "-to." + to.extension);
      const Bitmap back = Load(output, to.code);
      ASSERT_NE(back, nullptr) << output;
      EXPECT_EQ(Width(back.get()), 32);
      if (IsLossless(to.code)) ExpectSameAs(input.get(), back.get(), to.code, output.string());
    }
  }
}

struct AlphaCase {
  const char* name;
  const char* transparent;
  std::uint8_t alpha;
};

class AlphaPassTest : public ::testing::TestWithParam<AlphaCase> {};

// With alpha in the file and without (an RGB file is given its alpha as it is decoded).
TEST_P(AlphaPassTest, SetsEveryAlphaAndKeepsColours) {
  for (const char* source : {"basn6a08.png", "basn2c08.png"}) {
    SCOPED_TRACE(source);
    TempDir dir;
    CopyPngSuite(dir, source, "in.png");
    const ToolResult result =
        RunList(dir, {std::string("in.png,PNG,out.png,PNG,") + GetParam().transparent,
                      std::string("in.png,PNG,out.tif,TIFF,") + GetParam().transparent,
                      std::string("in.png,PNG,out.bmp,BMP,") + GetParam().transparent});
    ASSERT_EQ(result.status, 0) << result.err;
    const Bitmap input = Load(dir / "in.png", FormatCode::kPng);
    for (const auto& [name, code] :
         {std::pair{"out.png", FormatCode::kPng}, std::pair{"out.tif", FormatCode::kTiff},
          std::pair{"out.bmp", FormatCode::kBmp}}) {
      // The alpha bytes as written: the tool's own BMP reading takes a 32-bit file whose alpha is
      // 0 everywhere as opaque (the fourth byte unused), so the BMP is read back by the library.
      const Bitmap output = code == FormatCode::kBmp ? LoadBitmap32(code, (dir / name).string())
                                                     : Load(dir / name, code);
      ASSERT_NE(output, nullptr) << name;
      const auto before = Pixels(input.get());
      const auto after = Pixels(output.get());
      ASSERT_EQ(before.size(), after.size());
      for (std::size_t i = 0; i < before.size(); ++i) {
        Rgba expected = before[i];
        expected.alpha = GetParam().alpha;
        ASSERT_EQ(after[i], expected) << name << " pixel " << i;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Values, AlphaPassTest,
                         ::testing::Values(AlphaCase{"ZeroIsFullyTransparent", "0", 0},
                                           AlphaCase{"Opaque", "255", 255},
                                           AlphaCase{"Half", "128", 128},
                                           AlphaCase{"BlanksAndHalfToEven", " 12.5 ", 12}),
                         testing::CaseName());

TEST(LibraryFormatsTest, NegativeTransparencyKeepsDecodedAlpha) {
  TempDir dir;
  CopyPngSuite(dir, "basn6a08.png", "in.png");
  ASSERT_EQ(RunList(dir, {"in.png,png,out.png,Png,-7"}).status, 0);
  const Bitmap input = Load(dir / "in.png", FormatCode::kPng);
  const Bitmap output = Load(dir / "out.png", FormatCode::kPng);
  EXPECT_EQ(Pixels(output.get()), Pixels(input.get()));
}

TEST(LibraryFormatsTest, JpegAndGifAreWrittenFromAThirtyTwoBitPicture) {
  TempDir dir;
  CopyPngSuite(dir, "basn6a08.png", "in.png");
  ASSERT_EQ(RunList(dir, {"in.png,PNG,out.jpg,JPG,-1", "in.png,PNG,out.gif,GIF,-1"}).status, 0);
  EXPECT_EQ(FreeImage_GetFileType((dir / "out.jpg").c_str(), 0), FIF_JPEG);
  EXPECT_EQ(FreeImage_GetFileType((dir / "out.gif").c_str(), 0), FIF_GIF);
}

// The library's TIFF reader copies the ICC profile of a file with EXIF data after freeing it.
// Written out, that profile made a TIFF with a corrupt profile, and a PNG save refused it.
TEST(LibraryFormatsTest, TiffIccProfileIsWrittenOnlyWhenItWasReadSoundly) {
#ifdef IMGBATCH_SANITIZED
  GTEST_SKIP() << "the library reads freed memory for such a file, which the sanitizer stops";
#endif
  TempDir dir;
  const fs::path data = TestDataDir() / "tiff";
  fs::copy_file(data / "rgba_icc.tif", dir / "plain.tif");
  fs::copy_file(data / "rgba_icc_exif.tif", dir / "exif.tif");
  const ToolResult result =
      RunList(dir, {"plain.tif,TIFF,plain-out.tif,TIFF,-1", "plain.tif,TIFF,plain-out.png,PNG,-1",
                    "exif.tif,TIFF,exif-out.tif,TIFF,-1", "exif.tif,TIFF,exif-out.png,PNG,-1"});
  ASSERT_EQ(result.status, 0) << result.err;  // the PNG from exif.tif was refused before
  // The library's own reading of the outputs, which keeps any profile they carry.
  const Bitmap plainTiff(FreeImage_Load(FIF_TIFF, (dir / "plain-out.tif").c_str(), 0));
  const Bitmap exifTiff(FreeImage_Load(FIF_TIFF, (dir / "exif-out.tif").c_str(), 0));
  const Bitmap exifPng(FreeImage_Load(FIF_PNG, (dir / "exif-out.png").c_str(), 0));
  ASSERT_TRUE(plainTiff && exifTiff && exifPng);
  EXPECT_EQ(IccProfileBytes(plainTiff.get()), ReadBytes(data / "display.icc"));
  EXPECT_TRUE(IccProfileBytes(exifTiff.get()).empty());
  EXPECT_TRUE(IccProfileBytes(exifPng.get()).empty());
  EXPECT_EQ(Pixels(exifTiff.get()), Pixels(plainTiff.get()));
  EXPECT_EQ(Pixels(exifPng.get()), Pixels(plainTiff.get()));
}

}  // namespace
}  // namespace imgbatch::testing
