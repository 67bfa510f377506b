// The run's settings: -C, --make-folders, the encoders' options and --make-list, as a user
// measures them (sizes, and what ImageMagick's identify tells of the files).
#include <gtest/gtest.h>

#include "codecs/external_readers.h"
#include "e2e_support.h"

namespace imgbatch::testing {
namespace {

namespace fs = std::filesystem;

// A picture with detail and colour edges, so that every encoder setting shows in the size.
void MakeDetailedPicture(const fs::path& path) {
  constexpr std::int32_t kSide = 128;
  std::vector<Rgba> pixels;
  for (std::int32_t y = 0; y < kSide; ++y) {
    for (std::int32_t x = 0; x < kSide; ++x) {
      pixels.push_back(Rgba{static_cast<std::uint8_t>((x * 7 + y * 3) % 256),
                            static_cast<std::uint8_t>((x ^ y) * 2 % 256),
                            static_cast<std::uint8_t>(((x / 8 + y / 8) % 2) * 255), 255});
    }
  }
  Bitmap bitmap = MakeBitmap(kSide, kSide, pixels);
  ASSERT_TRUE(SaveWithLibrary(FormatCode::kPng, bitmap.get(), path));
}

// What `identify -verbose` prints about a file; empty when ImageMagick is not installed.
std::string Identify(const fs::path& path) {
  const auto run = RunProgram({"identify", "-verbose", path.string()});
  return run && run->status == 0 ? run->out : std::string();
}

class EncoderSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MakeDetailedPicture(dir / "in.png");
    WriteText(dir / "list.lst", "in.png,PNG,out.jpg,JPEG,-1\nin.png,PNG,out.tif,TIFF,128\n");
  }
  // Runs the list with `options`; the sizes of the JPEG and TIFF outputs.
  std::pair<std::uintmax_t, std::uintmax_t> Run(std::vector<std::string> options) {
    options.push_back("list.lst");
    const ToolResult result = RunTool(options, dir.path());
    EXPECT_EQ(result.status, 0) << result.err;
    return {fs::file_size(dir / "out.jpg"), fs::file_size(dir / "out.tif")};
  }
  TempDir dir;
};

TEST_F(EncoderSettingsTest, JpegOptionsChangeTheFileAsIdentifySeesIt) {
  if (!HasProgram("identify")) GTEST_SKIP() << "ImageMagick is not installed";
  const auto plain = Run({});
  const std::string plainInfo = Identify(dir / "out.jpg");
  EXPECT_NE(plainInfo.find("Quality: 75"), std::string::npos) << plainInfo;
  EXPECT_NE(plainInfo.find("sampling-factor: 2x2,1x1,1x1"), std::string::npos);
  EXPECT_NE(plainInfo.find("Interlace: None"), std::string::npos);

  const auto fine = Run({"--jpeg-quality", "95"});
  EXPECT_NE(Identify(dir / "out.jpg").find("Quality: 95"), std::string::npos);
  EXPECT_GT(fine.first, plain.first);
  const auto coarse = Run({"--jpeg-quality", "10"});
  EXPECT_NE(Identify(dir / "out.jpg").find("Quality: 10"), std::string::npos);
  EXPECT_LT(coarse.first, plain.first);

  const auto full = Run({"--jpeg-subsampling", "444"});
  EXPECT_NE(Identify(dir / "out.jpg").find("sampling-factor: 1x1,1x1,1x1"), std::string::npos);
  EXPECT_GT(full.first, plain.first);
  Run({"--jpeg-subsampling", "422"});
  EXPECT_NE(Identify(dir / "out.jpg").find("sampling-factor: 2x1,1x1,1x1"), std::string::npos);

  Run({"--jpeg-progressive"});
  EXPECT_NE(Identify(dir / "out.jpg").find("Interlace: JPEG"), std::string::npos);
  // The TIFF output is none of the JPEG options' business.
  EXPECT_EQ(fs::file_size(dir / "out.tif"), plain.second);
}

TEST_F(EncoderSettingsTest, TiffCompressionIsTheOneAsked) {
  if (!HasProgram("identify")) GTEST_SKIP() << "ImageMagick is not installed";
  const auto plain = Run({});
  EXPECT_NE(Identify(dir / "out.tif").find("Compression: LZW"), std::string::npos);
  for (const auto& [value, shown] :
       std::vector<std::pair<std::string, std::string>>{{"none", "None"},
                                                        {"lzw", "LZW"},
                                                        {"deflate", "Zip"},
                                                        {"packbits", "RLE"},
                                                        {"jpeg", "JPEG"}}) {
    const auto sizes = Run({"--tiff-compression", value});
    const std::string info = Identify(dir / "out.tif");
    EXPECT_NE(info.find("Compression: " + shown), std::string::npos) << value << "\n" << info;
    EXPECT_EQ(sizes.first, plain.first) << value;
    if (value == "none") {
      EXPECT_GT(sizes.second, plain.second);
    }
    if (value == "jpeg") {
      EXPECT_NE(info.find("Type: TrueColor\n"), std::string::npos) << info;
    }
  }
}

// Values outside what an option takes: a usage error naming the option, nothing run.
struct BadValueCase {
  const char* name;
  std::vector<std::string> args;
  std::string message;
};

class BadValueTest : public ::testing::TestWithParam<BadValueCase> {};

TEST_P(BadValueTest, IsAUsageError) {
  TempDir dir;
  WriteText(dir / "list.lst", "");
  std::vector<std::string> args = GetParam().args;
  args.push_back("list.lst");
  const ToolResult result = RunTool(args, dir.path());
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.err, "imgbatch: " + GetParam().message + " (see imgbatch --help)\n");
}

INSTANTIATE_TEST_SUITE_P(
    Table, BadValueTest,
    ::testing::Values(
        BadValueCase{"JobsNotANumber",
                     {"-j", "abc"},
                     "-j takes a number of jobs at once from 1 to 4096, not 'abc'"},
        BadValueCase{"JobsZero",
                     {"--jobs", "0"},
                     "-j takes a number of jobs at once from 1 to 4096, not '0'"},
        BadValueCase{"QualityZero",
                     {"--jpeg-quality", "0"},
                     "--jpeg-quality takes a number from 1 to 100, not '0'"},
        BadValueCase{"QualityAbove100",
                     {"--jpeg-quality", "101"},
                     "--jpeg-quality takes a number from 1 to 100, not '101'"},
        BadValueCase{"QualityFraction",
                     {"--jpeg-quality", "7.5"},
                     "--jpeg-quality takes a number from 1 to 100, not '7.5'"},
        BadValueCase{"Subsampling411",
                     {"--jpeg-subsampling", "411"},
                     "--jpeg-subsampling takes 420, 422 or 444, not '411'"},
        BadValueCase{"TiffZip",
                     {"--tiff-compression", "zip"},
                     "--tiff-compression takes none, lzw, deflate, packbits or jpeg, not 'zip'"},
        BadValueCase{"MemoryZero",
                     {"--memory", "0"},
                     "--memory takes a size: bytes, or a number above 0 with K, M or G, not '0'"},
        BadValueCase{"MemoryTerabytes",
                     {"--memory", "1T"},
                     "--memory takes a size: bytes, or a number above 0 with K, M or G, not '1T'"}),
    CaseName());

TEST(SettingsTest, ChangeFolderFirstTakesRelativePathsFromThere) {
  TempDir dir;
  fs::create_directories(dir / "work" / "pics");
  CopyPngSuite(dir, "basn2c08.png", "work/pics/in.png");
  WriteText(dir / "work" / "jobs.lst", "pics/in.png,PNG,out.bmp,BMP,-1\n");
  const ToolResult result = RunTool({"-C", "work", "jobs.lst"}, dir.path());
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(fs::exists(dir / "work" / "out.bmp"));

  const ToolResult missing = RunTool({"-C", "nowhere", "jobs.lst"}, dir.path());
  EXPECT_EQ(missing.status, 2);
  EXPECT_EQ(missing.err, "imgbatch: -C 'nowhere': No such file or directory\n");
}

TEST(SettingsTest, MakeFoldersCreatesMissingOutputFolders) {
  TempDir dir;
  CopyPngSuite(dir, "basn2c08.png", "in.png");
  WriteText(dir / "file", "");
  const std::vector<std::string> lines{"in.png,PNG,a/b/c/out.png,PNG,-1",
                                       "in.png,PNG,a/b/out.tgf,TGF,-1",
                                       "in.png,PNG,file/out.png,PNG,-1"};
  const ToolResult without = RunList(dir, lines);
  EXPECT_EQ(without.status, 3) << without.err;  // the TGF output's missing folder is error 76
  EXPECT_FALSE(fs::exists(dir / "a"));

  const ToolResult dry = RunList(dir, lines, {"--make-folders", "-n"});
  EXPECT_EQ(dry.status, 1) << dry.err;  // only the folder that is a file fails
  EXPECT_FALSE(fs::exists(dir / "a"));

  const ToolResult with = RunList(dir, lines, {"--make-folders"});
  EXPECT_EQ(with.status, 1) << with.err;
  EXPECT_TRUE(fs::exists(dir / "a/b/c/out.png"));
  EXPECT_TRUE(fs::exists(dir / "a/b/out.tgf"));
  EXPECT_NE(with.err.find("list.lst:3: not written: 'file/out.png' as PNG"), std::string::npos)
      << with.err;
}

TEST(SettingsTest, MakeListWritesLinesThatConvertAFolder) {
  TempDir dir;
  fs::create_directory(dir / "pics");
  CopyPngSuite(dir, "basn2c08.png", "pics/one.png");
  CopyPngSuite(dir, "basn2c08.png", "pics/named-wrong.bmp");  // a PNG whatever its name says
  WriteText(dir / "list.lst", "pics/one.png,PNG,pics/two.b15,B15,-1\n");
  ASSERT_EQ(RunTool({"list.lst"}, dir.path()).status, 0);
  CopyPngSuite(dir, "basn2c08.png", "pics/with,comma.png");
  WriteText(dir / "pics/notes.txt", "not a picture\n");

  const ToolResult made =
      RunTool({"--make-list", "TGF", "out/", "--", "pics/one.png", "pics/named-wrong.bmp",
               "pics/two.b15", "pics/with,comma.png", "pics/notes.txt"},
              dir.path());
  EXPECT_EQ(made.status, 1) << made.err;
  EXPECT_EQ(made.out,
            "pics/one.png,PNG,out/one.tgf,TGF,-1\n"
            "pics/named-wrong.bmp,PNG,out/named-wrong.tgf,TGF,-1\n"
            "pics/two.b15,B15,out/two.tgf,TGF,-1\n");
  EXPECT_NE(made.err.find("imgbatch: 'pics/with,comma.png' is left out: a name with a comma "
                          "cannot be listed\n"),
            std::string::npos)
      << made.err;
  EXPECT_NE(made.err.find("'pics/notes.txt' is left out: its format cannot be told"),
            std::string::npos)
      << made.err;

  WriteText(dir / "jobs.lst", made.out);
  const ToolResult run = RunTool({"--make-folders", "jobs.lst"}, dir.path());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(fs::exists(dir / "out/one.tgf"));
  EXPECT_TRUE(fs::exists(dir / "out/two.tgf"));

  const ToolResult withT =
      RunTool({"--make-list", "jpg", "out", "128", "--", "pics/one.png"}, dir.path());
  EXPECT_EQ(withT.out, "pics/one.png,PNG,out/one.jpg,JPEG,128\n");
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--make-list", "PGN", "out", "--", "pics/one.png"},
           {"--make-list", "UNKNOWN", "out", "--", "pics/one.png"},
           {"--make-list", "PNG", "out", "x", "--", "pics/one.png"},
           {"--make-list", "PNG", "o,ut", "--", "pics/one.png"}}) {
    const ToolResult bad = RunTool(args, dir.path());
    EXPECT_EQ(bad.status, 2) << args[1] << args[2];
    EXPECT_EQ(bad.out, "");
  }
}

}  // namespace
}  // namespace imgbatch::testing
