// Mistakes a user makes in a list or on the command line, and the words the tool finds for them.
#include <gtest/gtest.h>

#include "e2e_support.h"

namespace imgbatch::testing {
namespace {

namespace fs = std::filesystem;

bool Has(const ToolResult& result, const std::string& text) {
  return result.err.find(text) != std::string::npos;
}

// One list line and the message it draws.
struct LineCase {
  const char* name;
  std::string line;
  std::string message;  // the whole line after "imgbatch: list.lst:1: "
  int status;
};

class MistakenLineTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(MistakenLineTest, SaysWhatIsWrong) {
  TempDir dir;
  CopyPngSuite(dir, "basn2c08.png", "in.png");
  fs::create_directory(dir / "folder");
  WriteText(dir / ".hidden.png", "");
  const ToolResult result = RunList(dir, {GetParam().line});
  EXPECT_EQ(result.status, GetParam().status) << result.err;
  const auto lines = MessageLines(result);
  ASSERT_GE(lines.size(), 1u) << result.err;
  EXPECT_EQ(lines[0], "imgbatch: list.lst:1: " + GetParam().message) << result.err;
}

INSTANTIATE_TEST_SUITE_P(
    Table, MistakenLineTest,
    ::testing::Values(
        LineCase{"UnknownNameWithAnExtensionOfAnotherFormat", "in.png,PNG,o2.png,PGN,-1",
                 "warning: format name 'PGN' is not known; 'o2.png' is written as BMP", 0},
        LineCase{"UnknownNameWithABmpExtension", "in.png,PNG,o2.bmp,PGN,-1",
                 "warning: format name 'PGN' is not known; taken as BMP", 0},
        LineCase{"KnownNameOfAnotherFormatThanTheExtension", "in.png,PNG,x.png,TIFF,-1",
                 "warning: 'x.png' written as TIFF; its extension names PNG", 0},
        LineCase{"ThreeFields", "in.png,PNG,out.bmp",
                 "run-time error 13: Type mismatch: 3 fields, 5 expected", 3},
        LineCase{"Semicolons", "in.png;PNG;out.bmp;BMP;-1",
                 "run-time error 13: Type mismatch: fields are separated by commas; this line "
                 "has ';'",
                 3},
        LineCase{"Tabs", "in.png\tPNG\tout.bmp\tBMP\t-1",
                 "run-time error 13: Type mismatch: fields are separated by commas; this line "
                 "has TAB",
                 3},
        LineCase{"HeaderLine",
                 "InputFileName,InputFileNameFormat,OutputFileName,OutputFileNameFormat,"
                 "Transparent",
                 "run-time error 13: Type mismatch: line 1 looks like a header line", 3},
        LineCase{"FiveFieldsBadNumberKeepsItsDetail", "in.png,PNG,out.bmp,BMP,x",
                 "run-time error 13: Type mismatch: Transparent field 'x' is not a number", 3},
        LineCase{"HiddenInput", ".hidden.png,PNG,out.bmp,BMP,-1",
                 "skipped: input '.hidden.png' not found: names beginning with '.' are not "
                 "looked at",
                 1},
        LineCase{"FolderInput", "folder,PNG,out.bmp,BMP,-1",
                 "skipped: input 'folder' not found: it is a folder", 1},
        LineCase{"AbsoluteMissingInput", "/nonexistent-imgbatch/x.png,PNG,out.bmp,BMP,-1",
                 "skipped: input '/nonexistent-imgbatch/x.png' not found", 1}),
    CaseName());

// The extensions that name one format each, and those that name none, never warn.
TEST(MistakesTest, ExtensionsOfTheNamedFormatOrOfNoFormatDoNotWarn) {
  TempDir dir;
  CopyPngSuite(dir, "basn2c08.png", "in.png");
  const ToolResult result = RunList(
      dir, {"in.png,PNG,a.tif,TIFF,-1", "in.png,PNG,a.TIFF,tiff,-1", "in.png,PNG,a.jpg,JPEG,-1",
            "in.png,PNG,a.jpeg,JPG,-1", "in.png,PNG,a.jpe,JPEG,-1", "in.png,PNG,a.out,PNG,-1",
            "in.png,PNG,noextension,GIF,-1", "in.png,PNG,a.png,UNKNOWN,-1"});
  EXPECT_EQ(result.err.find("warning"), std::string::npos) << result.err;
}

TEST(MistakesTest, StrictFailsTheJobsThatWarnAndGoesOn) {
  TempDir dir;
  CopyPngSuite(dir, "basn2c08.png", "in.png");
  const ToolResult result = RunList(
      dir, {"in.png,PNG,o2.png,PGN,-1", "in.png,PNG,x.png,TIFF,-1", "in.png,PNG,fine.png,PNG,-1"},
      {"--strict"});
  EXPECT_EQ(result.status, 1) << result.err;
  EXPECT_TRUE(Has(result,
                  "imgbatch: list.lst:1: not written: 'o2.png' (--strict): format name 'PGN' is "
                  "not known; 'o2.png' is written as BMP"))
      << result.err;
  EXPECT_TRUE(Has(result,
                  "imgbatch: list.lst:2: not written: 'x.png' (--strict): 'x.png' written "
                  "as TIFF"))
      << result.err;
  EXPECT_FALSE(fs::exists(dir / "o2.png"));
  EXPECT_FALSE(fs::exists(dir / "x.png"));
  EXPECT_TRUE(fs::exists(dir / "fine.png"));
  EXPECT_TRUE(HiddenNames(dir).empty());
}

TEST(MistakesTest, RelativeMissingInputSaysWhereItWasLookedFor) {
  TempDir dir;
  const ToolResult result = RunList(dir, {"nope.png,PNG,out.bmp,BMP,-1"});
  EXPECT_TRUE(Has(result, "skipped: input 'nope.png' not found (relative to " +
                              fs::canonical(dir.path()).string() + ")"))
      << result.err;
}

TEST(MistakesTest, WildcardNamingSeveralFilesSaysTheLibraryReadsOne) {
  TempDir dir;
  CopyPngSuite(dir, "basn2c08.png", "r1.png");
  CopyPngSuite(dir, "basn2c08.png", "r2.png");
  const ToolResult result = RunList(dir, {"r*.png,PNG,out.bmp,BMP,-1"});
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(Has(result, "'r*.png' names several files; the library reads one")) << result.err;
}

TEST(MistakesTest, BlankLineSaysWhereItIsAndThatKeepGoingRunsPastIt) {
  TempDir dir;
  CopyPngSuite(dir, "basn2c08.png", "in.png");
  const ToolResult last = RunList(dir, {"in.png,PNG,a.bmp,BMP,-1", ""});
  EXPECT_EQ(last.status, 3);
  EXPECT_TRUE(Has(last,
                  "imgbatch: list.lst:2: run-time error 13: Type mismatch: blank line; the last "
                  "line of the file is empty (-k runs past it)\n"))
      << last.err;
  EXPECT_TRUE(Has(last, ", stopped at line 2 (-k runs past run-time errors)\n")) << last.err;

  const ToolResult middle =
      RunList(dir, {"in.png,PNG,a.bmp,BMP,-1", "", "in.png,PNG,b.bmp,BMP,-1"}, {"-k"});
  EXPECT_EQ(middle.status, 1);
  EXPECT_TRUE(Has(middle, "imgbatch: list.lst:2: run-time error 13: Type mismatch: blank line\n"))
      << middle.err;
  EXPECT_TRUE(fs::exists(dir / "b.bmp"));
}

TEST(MistakesTest, Utf8ByteOrderMarkIsDropped) {
  TempDir dir;
  CopyPngSuite(dir, "basn2c08.png", "in.png");
  WriteText(dir / "list.lst", "\xEF\xBB\xBFin.png,PNG,out.bmp,BMP,-1\r\n");
  const ToolResult result = RunTool({"list.lst"}, dir.path());
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(fs::exists(dir / "out.bmp"));
}

// Files that are not text lists, by their first bytes.
struct NotListCase {
  const char* name;
  std::string bytes;
  std::string reason;
};

class NotATextListTest : public ::testing::TestWithParam<NotListCase> {};

TEST_P(NotATextListTest, OneMessageAndNothingRuns) {
  TempDir dir;
  CopyPngSuite(dir, "basn2c08.png", "in.png");
  std::string bytes = GetParam().bytes;
  if (bytes == "PNG FILE") bytes = ReadText(dir / "in.png");
  WriteText(dir / "jobs.lst", bytes);
  const ToolResult result = RunTool({"jobs.lst"}, dir.path());
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.err, "imgbatch: jobs.lst is not a text list (" + GetParam().reason + ")\n");
  EXPECT_EQ(dir.Names(), (std::vector<std::string>{"in.png", "jobs.lst"}));
}

const std::string kUtf16Le(
    "i\0n\0.\0p\0n\0g\0,\0P\0N\0G\0,\0o\0.\0b\0m\0p\0,\0B\0M\0P\0,\0-\0001\0\n\0", 48);

INSTANTIATE_TEST_SUITE_P(
    Table, NotATextListTest,
    ::testing::Values(NotListCase{"Utf16WithMark", "\xFF\xFE" + kUtf16Le,
                                  "UTF-16? save it as UTF-8"},
                      NotListCase{"Utf16WithoutMark", kUtf16Le, "UTF-16? save it as UTF-8"},
                      NotListCase{"Picture", "PNG FILE", "it is a PNG picture"},
                      NotListCase{"NulBytes", std::string("in.png,PNG,o.bmp,BMP,-1\n\0\0x", 27),
                                  "it holds NUL bytes"}),
    CaseName());

TEST(MistakesTest, SeveralListFilesSayThatOneListIsRead) {
  TempDir dir;
  WriteText(dir / "a.lst", "");
  WriteText(dir / "b.lst", "");
  const ToolResult result = RunTool({"a.lst", "b.lst"}, dir.path());
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.err,
            "imgbatch: a.lst b.lst: list file not found (imgbatch reads one list; 'a.lst b.lst' "
            "was taken as one name)\n");
}

}  // namespace
}  // namespace imgbatch::testing
