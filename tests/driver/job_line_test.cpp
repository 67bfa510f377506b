// Field splitting and format names of job lines.
#include "driver/job_line.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace imgbatch {
namespace {

struct FieldCase {
  const char* name;
  std::string text;
  std::int32_t field;
  std::string expected;
};

class GetFieldTest : public ::testing::TestWithParam<FieldCase> {};

TEST_P(GetFieldTest, CutsTheNthPiece) {
  const FieldCase& c = GetParam();
  EXPECT_EQ(GetField(c.text, ',', c.field), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, GetFieldTest,
    ::testing::Values(FieldCase{"FirstOfThree", "a,b,c", 1, "a"},
                      FieldCase{"LastOfThree", "a,b,c", 3, "c"},
                      FieldCase{"PastTheLastIsEmpty", "a,b,c", 4, ""},
                      FieldCase{"EmptyTextFirstField", "", 1, ""},
                      FieldCase{"EmptyTextFifthField", "", 5, ""},
                      FieldCase{"TrailingCommaGivesEmptyLast", "a,b,", 3, ""},
                      FieldCase{"EmptyMiddleKept", "a,,b", 2, ""},
                      FieldCase{"LeadingCommaEmptyFirst", ",x", 1, ""},
                      FieldCase{"LeadingCommaSecond", ",x", 2, "x"},
                      FieldCase{"NoDelimiterWhole", "abc", 1, "abc"},
                      FieldCase{"NoDelimiterSecondEmpty", "abc", 2, ""},
                      FieldCase{"BlanksBelongToFields", " a , b", 2, " b"},
                      FieldCase{"FieldsAfterFifthIgnored", "a,b,c,d,5,extra", 5, "5"},
                      FieldCase{"FieldZeroIsEmpty", "a,b", 0, ""},
                      FieldCase{"NegativeFieldIsEmpty", "a,b", -3, ""},
                      FieldCase{"BytesPassUnchanged", "caf\xC3\xA9.png,PNG", 1, "caf\xC3\xA9.png"}),
    testing::CaseName());

struct FormatCase {
  const char* name;
  std::string formatName;
  FormatCode expected;
  bool known;
};

class GetFormatCodeTest : public ::testing::TestWithParam<FormatCase> {};

TEST_P(GetFormatCodeTest, MapsNameToCode) {
  const FormatCase& c = GetParam();
  EXPECT_EQ(GetFormatCode(c.formatName), c.expected);
  EXPECT_EQ(IsKnownFormatName(c.formatName), c.known);
}

INSTANTIATE_TEST_SUITE_P(
    Table, GetFormatCodeTest,
    ::testing::Values(FormatCase{"LowerPng", "png", FormatCode::kPng, true},
                      FormatCase{"MixedJpeg", "Jpeg", FormatCode::kJpeg, true},
                      FormatCase{"Jpg", "jpg", FormatCode::kJpeg, true},
                      FormatCase{"UnknownInLowerCase", "unknown", FormatCode::kUnknown, true},
                      FormatCase{"B15", "b15", FormatCode::kB15, true},
                      FormatCase{"Tgf", "TGF", FormatCode::kTgf, true},
                      FormatCase{"Bmp", "BMP", FormatCode::kBmp, true},
                      FormatCase{"Ico", "ico", FormatCode::kIco, true},
                      FormatCase{"Tiff", "tiff", FormatCode::kTiff, true},
                      FormatCase{"Gif", "gif", FormatCode::kGif, true},
                      FormatCase{"TgaIsTakenAsBmp", "TGA", FormatCode::kBmp, false},
                      FormatCase{"LeadingBlankIsNotTrimmed", " BMP", FormatCode::kBmp, false},
                      FormatCase{"TrailingBlankPng", "PNG ", FormatCode::kBmp, false},
                      FormatCase{"EmptyIsBmp", "", FormatCode::kBmp, false},
                      FormatCase{"TifAbbreviationIsNotTiff", "TIF", FormatCode::kBmp, false},
                      // Upper-casing is ASCII only: a dotless i does not become I.
                      FormatCase{"NonAsciiNotFolded",
                                 "t\xC4\xB1"
                                 "ff",
                                 FormatCode::kBmp, false}),
    testing::CaseName());

TEST(SplitJobLineTest, CutsTheFiveFieldsInOrder) {
  const JobFields fields = SplitJobLine("in.png,PNG,out dir/out.bmp,BMP, -1 ,ignored");
  EXPECT_EQ(fields.inputFileName, "in.png");
  EXPECT_EQ(fields.inputFileNameFormat, "PNG");
  EXPECT_EQ(fields.outputFileName, "out dir/out.bmp");
  EXPECT_EQ(fields.outputFileNameFormat, "BMP");
  EXPECT_EQ(fields.transparent, " -1 ");
}

TEST(SplitJobLineTest, MissingFieldsAreEmpty) {
  const JobFields fields = SplitJobLine("in.png,PNG");
  EXPECT_EQ(fields.outputFileName, "");
  EXPECT_EQ(fields.transparent, "");
}

}  // namespace
}  // namespace imgbatch
