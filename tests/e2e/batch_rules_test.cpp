// How a run goes on, stops and reports: skipped inputs, failed decodes and saves, run-time
// errors on the right line, and outputs that appear whole or not at all.
#include <gtest/gtest.h>

#include "e2e_support.h"

namespace imgbatch::testing {
namespace {

namespace fs = std::filesystem;

class BatchRulesTest : public ::testing::Test {
 protected:
  void SetUp() override { CopyPngSuite(dir, "basn6a08.png", "in.png"); }
  TempDir dir;
};

struct StopCase {
  const char* name;
  std::string badLine;
  std::string expected;  // the error text after "list.lst:3: "
};

class RunTimeErrorStopTest : public ::testing::TestWithParam<StopCase> {};

TEST_P(RunTimeErrorStopTest, StopsAtTheLineWithEarlierOutputsKept) {
  TempDir dir;
  CopyPngSuite(dir, "basn6a08.png", "in.png");
  const ToolResult result = RunList(dir, {"in.png,PNG,one.png,PNG,-1", "in.png,PNG,two.png,PNG,-1",
                                          GetParam().badLine, "in.png,PNG,four.png,PNG,-1"});
  EXPECT_EQ(result.status, 3);
  const auto lines = MessageLines(result);
  ASSERT_EQ(lines.size(), 1u) << result.err;
  EXPECT_EQ(lines[0].rfind("imgbatch: list.lst:3: " + GetParam().expected, 0), 0u) << lines[0];
  EXPECT_TRUE(fs::exists(dir / "one.png"));
  EXPECT_TRUE(fs::exists(dir / "two.png"));
  EXPECT_FALSE(fs::exists(dir / "three.png"));
  EXPECT_FALSE(fs::exists(dir / "four.png"));
  EXPECT_TRUE(HiddenNames(dir).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, RunTimeErrorStopTest,
    ::testing::Values(
        StopCase{"BlankLine", "", "run-time error 13: Type mismatch"},
        StopCase{"FewerThanFiveFields", "in.png,PNG,three.png,PNG",
                 "run-time error 13: Type mismatch"},
        StopCase{"NotANumber", "in.png,PNG,three.png,PNG,x", "run-time error 13: Type mismatch"},
        StopCase{"BadFieldEvenForMissingInput", "nope.png,PNG,three.png,PNG,x",
                 "run-time error 13: Type mismatch"},
        StopCase{"OutsideThirtyTwoBits", "in.png,PNG,three.png,PNG,2147483648",
                 "run-time error 6: Overflow"},
        StopCase{"AboveTheAlphaByte", "in.png,PNG,three.png,PNG,256", "run-time error 6: Overflow"},
        StopCase{"AboveTheAlphaByteForTiff", "in.png,PNG,three.tif,TIFF,1000",
                 "run-time error 6: Overflow"}),
    testing::CaseName());

TEST_F(BatchRulesTest, ErrorLeavesAnExistingOutputUntouched) {
  WriteText(dir / "out.png", "old content");
  const ToolResult result = RunList(dir, {"in.png,PNG,out.png,PNG,256"});
  EXPECT_EQ(result.status, 3);
  EXPECT_EQ(ReadText(dir / "out.png"), "old content");
  EXPECT_TRUE(HiddenNames(dir).empty());
}

TEST_F(BatchRulesTest, ExistingOutputIsReplacedWhole) {
  WriteBytes(dir / "out.bmp", std::vector<std::uint8_t>(1 << 20, 0xAB));
  ASSERT_EQ(RunList(dir, {"in.png,PNG,out.bmp,BMP,-1", "in.png,PNG,fresh.bmp,BMP,-1"}).status, 0);
  EXPECT_EQ(ReadBytes(dir / "out.bmp"), ReadBytes(dir / "fresh.bmp"));
}

struct NotDoneCase {
  const char* name;
  std::string line;
  std::string expected;  // the message after "imgbatch: list.lst:1: "
};

class JobNotDoneTest : public ::testing::TestWithParam<NotDoneCase> {};

TEST_P(JobNotDoneTest, IsReportedAndTheBatchGoesOn) {
  TempDir dir;
  CopyPngSuite(dir, "basn6a08.png", "in.png");
  WriteText(dir / "text.png", "this is not a picture");
  fs::create_directory(dir / "folder");
  const ToolResult result = RunList(dir, {GetParam().line, "in.png,PNG,next.png,PNG,-1"});
  EXPECT_EQ(result.status, 1) << result.err;
  const auto lines = MessageLines(result);
  ASSERT_GE(lines.size(), 1u) << result.err;
  EXPECT_EQ(lines[0].rfind("imgbatch: list.lst:1: " + GetParam().expected, 0), 0u) << result.err;
  EXPECT_TRUE(fs::exists(dir / "next.png"));
  EXPECT_FALSE(fs::exists(dir / "out.png"));
  EXPECT_TRUE(fs::is_directory(dir / "folder"));
  EXPECT_TRUE(HiddenNames(dir).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, JobNotDoneTest,
    ::testing::Values(NotDoneCase{"MissingInput", "nope.png,PNG,out.png,PNG,-1",
                                  "skipped: input 'nope.png' not found"},
                      NotDoneCase{"InputIsAFolder", "folder,PNG,out.png,PNG,-1",
                                  "skipped: input 'folder' not found"},
                      NotDoneCase{"InputWithTrailingBlank", "in.png ,PNG,out.png,PNG,-1",
                                  "skipped: input 'in.png ' not found"},
                      NotDoneCase{"MissingInputWithLargeTransparency",
                                  "nope.png,PNG,out.png,PNG,300",
                                  "skipped: input 'nope.png' not found"},
                      NotDoneCase{"InputDoesNotDecode", "text.png,PNG,out.png,PNG,-1",
                                  "no picture: 'text.png' did not decode as PNG"},
                      NotDoneCase{"NoPictureNeverReachesTheAlphaCheck",
                                  "text.png,PNG,out.png,PNG,300",
                                  "no picture: 'text.png' did not decode as PNG"},
                      NotDoneCase{"WrongFormatNamed", "in.png,JPEG,out.png,PNG,-1",
                                  "no picture: 'in.png' did not decode as JPEG"},
                      NotDoneCase{"UnknownInputFormat", "in.png,UNKNOWN,out.png,PNG,-1",
                                  "no picture: 'in.png' did not decode as UNKNOWN"},
                      NotDoneCase{"UnknownOutputFormat", "in.png,PNG,out.png,unknown,-1",
                                  "not written: 'out.png': the format UNKNOWN has no writer"},
                      NotDoneCase{"OutputFolderMissing", "in.png,PNG,missing/out.png,PNG,-1",
                                  "not written: 'missing/out.png' as PNG"},
                      NotDoneCase{"OutputIsAFolder", "in.png,PNG,folder,PNG,-1", "not written: "}),
    testing::CaseName());

TEST_F(BatchRulesTest, IconLargerThanTheFormatAllowsSaysWhy) {
  Bitmap big = SolidBitmap(300, 300, Rgba{1, 2, 3, 255});
  ASSERT_TRUE(SaveWithLibrary(FormatCode::kPng, big.get(), dir / "big.png"));
  const ToolResult result = RunList(dir, {"big.png,PNG,out.ico,ICO,-1"});
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(
      result.err.find("imgbatch: list.lst:1: not written: ICO holds at most 256 x 256; 'out.ico' "
                      "would be 300 x 300"),
      std::string::npos)
      << result.err;
  EXPECT_FALSE(fs::exists(dir / "out.ico"));
  EXPECT_TRUE(HiddenNames(dir).empty());
}

TEST_F(BatchRulesTest, UnknownFormatNameIsTakenAsBmpWithAWarning) {
  const ToolResult result = RunList(dir, {"in.png,PNG,out.tga,TGA,-1"});
  EXPECT_EQ(result.status, 0);
  EXPECT_NE(result.err.find(
                "imgbatch: list.lst:1: warning: format name 'TGA' is not known; taken as BMP"),
            std::string::npos)
      << result.err;
  EXPECT_EQ(FreeImage_GetFileType((dir / "out.tga").c_str(), 0), FIF_BMP);
}

TEST_F(BatchRulesTest, EveryLineEndWorks) {
  for (const std::string end : {"\r\n", "\r", "\n"}) {
    WriteText(dir / "ends.lst", "in.png,PNG,a.bmp,BMP,-1" + end + "in.png,PNG,b.bmp,BMP,-1" + end +
                                    "in.png,PNG,c.bmp,BMP,-1");
    const ToolResult result = RunTool({"ends.lst"}, dir.path());
    EXPECT_EQ(result.status, 0) << result.err;
    for (const char* name : {"a.bmp", "b.bmp", "c.bmp"}) {
      EXPECT_TRUE(fs::exists(dir / name)) << name;
      fs::remove(dir / name);
    }
  }
}

TEST_F(BatchRulesTest, SecondLineEndAtTheEndIsABlankLine) {
  WriteText(dir / "ends.lst", "in.png,PNG,a.bmp,BMP,-1\r\n\r\n");
  const ToolResult result = RunTool({"ends.lst"}, dir.path());
  EXPECT_EQ(result.status, 3);
  EXPECT_NE(result.err.find("ends.lst:2: run-time error 13"), std::string::npos) << result.err;
  EXPECT_TRUE(fs::exists(dir / "a.bmp"));
}

TEST_F(BatchRulesTest, PathsAreBytes) {
  const std::string name = "caf\xC3\xA9 \xE2\x9C\x93.png";
  CopyPngSuite(dir, "basn2c08.png", name);
  ASSERT_EQ(RunList(dir, {name + ",PNG,\xC3\xBC.bmp,BMP,-1"}).status, 0);
  EXPECT_TRUE(fs::exists(dir / "\xC3\xBC.bmp"));
}

TEST_F(BatchRulesTest, LibraryChatterReachesTheTerminalOnlyWithVerbose) {
  ASSERT_EQ(RunList(dir, {"in.png,PNG,in.tif,TIFF,-1"}).status, 0);
  const ToolResult quietRun =
      RunList(dir, {"in.tif,TIFF,out.png,PNG,-1", "in.tif,TIFF,out.bmp,BMP,-1"});
  EXPECT_EQ(quietRun.status, 0);
  for (const auto& line : ErrLines(quietRun)) EXPECT_EQ(line.rfind("imgbatch: ", 0), 0u) << line;
  EXPECT_EQ(MessageLines(quietRun).size(), 0u) << quietRun.err;
  const ToolResult verbose =
      RunList(dir, {"text.png,PNG,out.png,PNG,-1", "in.tif,TIFF,v.png,PNG,-1"}, {"-v"});
  for (const auto& line : ErrLines(verbose)) EXPECT_EQ(line.rfind("imgbatch: ", 0), 0u) << line;
  EXPECT_NE(verbose.err.find("list.lst:2: wrote 'v.png' (PNG) from 'in.tif'"), std::string::npos)
      << verbose.err;
}

TEST_F(BatchRulesTest, ListFileFoundByWildcardIsOpenedByItsName) {
  WriteText(dir / "week.lst", "in.png,PNG,w.bmp,BMP,-1\n");
  const ToolResult result = RunTool({"wee?.lst"}, dir.path());
  // The search finds week.lst, but the name opened is the pattern itself.
  EXPECT_EQ(result.status, 2);
  EXPECT_NE(result.err.find("run-time error 53: File not found"), std::string::npos) << result.err;
}

}  // namespace
}  // namespace imgbatch::testing
