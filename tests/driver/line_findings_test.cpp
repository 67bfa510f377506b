// What the driver finds odd about a job line and a list file's first bytes.
#include <gtest/gtest.h>

#include "driver/job_line.h"
#include "driver/list_check.h"
#include "support/test_support.h"

namespace imgbatch::testing {
namespace {

struct ExtensionCase {
  const char* name;
  const char* path;
  std::optional<FormatCode> format;
};

class FormatOfExtensionTest : public ::testing::TestWithParam<ExtensionCase> {};

TEST_P(FormatOfExtensionTest, NamesTheFormat) {
  EXPECT_EQ(FormatOfExtension(GetParam().path), GetParam().format);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FormatOfExtensionTest,
    ::testing::Values(ExtensionCase{"Tif", "a.tif", FormatCode::kTiff},
                      ExtensionCase{"TiffUpperCase", "dir/A.TIFF", FormatCode::kTiff},
                      ExtensionCase{"Jpe", "a.jpe", FormatCode::kJpeg},
                      ExtensionCase{"Jpeg", "a.b.jpeg", FormatCode::kJpeg},
                      ExtensionCase{"OwnFormat", "x.tgf", FormatCode::kTgf},
                      ExtensionCase{"NoFormat", "a.txt", std::nullopt},
                      ExtensionCase{"NoExtension", "folder.png/name", std::nullopt},
                      ExtensionCase{"HiddenNameIsNoExtension", ".png", std::nullopt},
                      ExtensionCase{"TrailingDot", "a.", std::nullopt}),
    CaseName());

TEST(FormatNameFindingsTest, OneFindingPerOddName) {
  EXPECT_TRUE(FormatNameFindings(SplitJobLine("a.png,PNG,b.jpeg,JPG,-1")).empty());
  EXPECT_TRUE(FormatNameFindings(SplitJobLine("a.bmp,PNG,b.png,UNKNOWN,-1")).empty());
  EXPECT_EQ(FormatNameFindings(SplitJobLine("a.gif,GIFF,b,BNP,-1")),
            (std::vector<std::string>{"format name 'GIFF' is not known; 'a.gif' is read as BMP",
                                      "format name 'BNP' is not known; taken as BMP"}));
}

TEST(LineShapeProblemTest, SaysWhatIsWrongOnlyWhenSomethingIs) {
  EXPECT_EQ(LineShapeProblem("", 3), "1 fields, 5 expected");
  EXPECT_EQ(LineShapeProblem("a,b,c,d", 1), "4 fields, 5 expected");
  EXPECT_EQ(LineShapeProblem("a;b,c", 1), "fields are separated by commas; this line has ';'");
  EXPECT_EQ(LineShapeProblem("inputfilename,INPUTFILENAMEFORMAT,OutputFileName,"
                             "OutputFileNameFormat,Transparent",
                             1),
            "line 1 looks like a header line");
  EXPECT_EQ(LineShapeProblem("InputFileName,InputFileNameFormat,OutputFileName,"
                             "OutputFileNameFormat,Transparent",
                             2),
            "");
  EXPECT_EQ(LineShapeProblem("a;b,c,d,e,x", 1), "");  // five fields: the number is what is wrong
}

std::vector<std::uint8_t> Bytes(const std::string& text) {
  return {text.begin(), text.end()};
}

TEST(NotTextListReasonTest, TellsTextFromWhatIsNot) {
  EXPECT_EQ(NotTextListReason(Bytes("a.png,PNG,b.bmp,BMP,-1\r\n")), "");
  EXPECT_EQ(NotTextListReason(Bytes("BMW.png,PNG,b.bmp,BMP,-1\n")), "");  // "BM" is no BMP
  EXPECT_EQ(NotTextListReason({}), "");
  EXPECT_EQ(NotTextListReason(Bytes(std::string("BM\x36\0\0\0", 6))), "it is a BMP picture");
  EXPECT_EQ(NotTextListReason(Bytes("\xFF\xD8\xFF\xE0")), "it is a JPEG picture");
  EXPECT_EQ(NotTextListReason(Bytes(std::string("\0a\0,", 4))), "UTF-16? save it as UTF-8");
  EXPECT_EQ(NotTextListReason(Bytes(std::string("a,b\0\0,c,d", 9))), "it holds NUL bytes");
  // One NUL in a long line is a byte of a path, which the job reports.
  EXPECT_EQ(NotTextListReason(Bytes(std::string("in.png,PNG,o/n\0ul.png,PNG,-1\n", 29))), "");
}

}  // namespace
}  // namespace imgbatch::testing
