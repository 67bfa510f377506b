// Workers whose jobs read and write only formats of the own codecs leave the image library
// closed. Shown with a broken library first on the search path, which a worker that tries to
// open it dies of: a run of such jobs never meets it, and its outputs are the same bytes as
// those made on the library's bitmaps (in a run whose first job needs the library, so that its
// one worker opens it for all the jobs).
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "codecs/bmp/bmp_files.h"
#include "robust_support.h"

namespace imgbatch::testing {
namespace {

namespace fs = std::filesystem;

// A 32-bit V5 BMP with an embedded profile, 150 dpi and alpha that varies.
void WriteProfileBmp(const fs::path& path) {
  bmp::testing::BmpLayout layout;
  layout.headerBytes = 124;
  layout.width = 7;
  layout.height = 5;
  layout.bits = 32;
  layout.compression = 3;
  layout.headerMasks = {0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000};
  layout.xPixelsPerMetre = 5906;
  layout.yPixelsPerMetre = 5906;
  for (int i = 0; i < 7 * 5; ++i) {
    layout.pixels.insert(layout.pixels.end(),
                         {static_cast<std::uint8_t>(i * 7), static_cast<std::uint8_t>(200 - i),
                          static_cast<std::uint8_t>(i * 3), static_cast<std::uint8_t>(i * 7 + 10)});
  }
  layout.colourSpace = 0x4D424544;  // 'MBED'
  const bmp::testing::Bytes profile = {'p', 'r', 'o', 'f', 'i', 'l', 'e', 0, 1, 2, 3};
  layout.profileSize = static_cast<std::uint32_t>(profile.size());
  layout.profileOffset = 124 + static_cast<std::uint32_t>(layout.pixels.size());
  layout.trailer = profile;
  WriteBytes(path, bmp::testing::MakeBmp(layout));
}

class ClosedLibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(broken.path() / "lib");
    // Not a shared object: the loader cannot open it, and a worker that tries aborts.
    WriteText(broken.path() / "lib" / "libfreeimage.so.3", "not a library\n");
    WriteProfileBmp(dir / "profile.bmp");
    PngSuiteCopy(dir.path(), "basn2c08.png", "rgb.png");
    PngSuiteCopy(dir.path(), "basn6a08.png", "rgba.png");
    ASSERT_TRUE(SaveWithLibrary(FormatCode::kTiff, PatternBitmap(9, 9).get(), dir / "in.tif"));
    // B15 and TGF inputs and a PNG with a profile and a resolution, made by the tool itself.
    const ToolRun made = RunListLimited(dir.path(),
                                        {"rgba.png,PNG,in.b15,B15,-1", "rgb.png,PNG,in.tgf,TGF,-1",
                                         "profile.bmp,BMP,dpi.png,PNG,-1"},
                                        {"-j", "1"});
    ASSERT_EQ(made.status, 0) << made.err;
  }
  Launch WithBrokenLibrary() const {
    Launch launch;
    launch.environment = {"LD_LIBRARY_PATH=" + (broken.path() / "lib").string()};
    return launch;
  }
  TempDir dir;
  TempDir broken;
};

// Every reader and writer of the own codecs, a transparency value, a profile and a resolution.
const std::vector<std::string> kOwnJobs = {
    "profile.bmp,BMP,a.png,PNG,-1", "profile.bmp,BMP,b.bmp,BMP,100", "rgb.png,PNG,c.bmp,BMP,50",
    "dpi.png,PNG,d.ico,ICO,-1",     "in.b15,B15,e.tgf,TGF,-1",       "in.tgf,TGF,f.png,PNG,0",
    "rgba.png,PNG,g.b15,B15,-1",    "dpi.png,PNG,h.bmp,BMP,-1",      "rgba.png,PNG,i.png,PNG,200",
};
const char* const kOwnOutputs[] = {"a.png", "b.bmp", "c.bmp", "d.ico", "e.tgf",
                                   "f.png", "g.b15", "h.bmp", "i.png"};

std::map<std::string, std::vector<std::uint8_t>> OwnOutputs(const fs::path& folder) {
  std::map<std::string, std::vector<std::uint8_t>> outputs;
  for (const char* name : kOwnOutputs) outputs[name] = ReadBytes(folder / name);
  return outputs;
}

TEST_F(ClosedLibraryTest, OwnFormatJobsNeverOpenTheLibraryAndWriteWhatItsBitmapsWould) {
  for (const char* jobs : {"1", "3"}) {
    const ToolRun closed = RunListLimited(dir.path(), kOwnJobs, {"-j", jobs}, WithBrokenLibrary());
    ASSERT_FALSE(closed.timedOut);
    ASSERT_EQ(closed.status, 0) << "-j " << jobs << ": " << closed.err;
  }
  const auto withoutLibrary = OwnOutputs(dir.path());
  for (const char* name : kOwnOutputs) fs::remove(dir / name);

  std::vector<std::string> lines = {"in.tif,TIFF,first.png,PNG,-1"};
  lines.insert(lines.end(), kOwnJobs.begin(), kOwnJobs.end());
  const ToolRun opened = RunListLimited(dir.path(), lines, {"-j", "1"});
  ASSERT_EQ(opened.status, 0) << opened.err;
  EXPECT_EQ(OwnOutputs(dir.path()), withoutLibrary);
}

TEST_F(ClosedLibraryTest, AJobThatNeedsTheLibraryGetsAWorkerThatOpensIt) {
  // Library jobs among own ones, more than the workers: idle workers that left the library
  // closed make room for ones that open it, and every output is what one worker writes.
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < kOwnJobs.size(); ++i) {
    lines.push_back(kOwnJobs[i]);
    if (i % 3 == 1) {
      const std::string n = std::to_string(i);
      lines.push_back("in.tif,TIFF,t" + n + ".png,PNG,-1");
      lines.push_back("rgb.png,PNG,t" + n + ".jpg,JPEG,-1");
    }
  }
  TempDir serial;
  for (const TempDir* folder : {&serial}) {
    for (const char* name :
         {"profile.bmp", "rgb.png", "rgba.png", "dpi.png", "in.tif", "in.b15", "in.tgf"}) {
      fs::copy_file(dir / name, folder->path() / name);
    }
  }
  const ToolRun two = RunListLimited(dir.path(), lines, {"-j", "2"});
  const ToolRun one = RunListLimited(serial.path(), lines, {"-j", "1"});
  ASSERT_EQ(two.status, 0) << two.err;
  ASSERT_EQ(one.status, 0) << one.err;
  EXPECT_EQ(FolderContents(dir.path()), FolderContents(serial.path()));
}

TEST_F(ClosedLibraryTest, AWorkerThatCannotOpenTheLibraryFailsOnlyItsJob) {
  const ToolRun run =
      RunListLimited(dir.path(), {"rgb.png,PNG,own.bmp,BMP,-1", "in.tif,TIFF,library.png,PNG,-1"},
                     {"-j", "1"}, WithBrokenLibrary());
  ASSERT_FALSE(run.timedOut);
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_TRUE(fs::exists(dir / "own.bmp"));
  EXPECT_FALSE(fs::exists(dir / "library.png"));
  EXPECT_NE(run.err.find("list.lst:2: failed: "), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("list.lst:1:"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace imgbatch::testing
