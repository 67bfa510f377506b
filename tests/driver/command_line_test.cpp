// The argument rule, the program name and the usage text.
#include "driver/command_line.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace imgbatch {
namespace {

struct ArgumentCase {
  const char* name;
  std::string text;
  std::optional<std::string> expected;
};

class ListPathTest : public ::testing::TestWithParam<ArgumentCase> {};

TEST_P(ListPathTest, AppliesTheQuoteRule) {
  EXPECT_EQ(ListPathFromArgumentText(GetParam().text), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ListPathTest,
    ::testing::Values(ArgumentCase{"Plain", "a.lst", "a.lst"},
                      ArgumentCase{"BlankKept", "my list.lst", "my list.lst"},
                      ArgumentCase{"QuotedDropsBothEnds", "\"lists/week 1.lst\"",
                                   "lists/week 1.lst"},
                      ArgumentCase{"OpeningQuoteDropsLastCharacterAnyway", "\"a.lst", "a.ls"},
                      ArgumentCase{"ClosingQuoteOnlyStays", "a.lst\"", "a.lst\""},
                      ArgumentCase{"QuoteInsideStays", "a\"b.lst", "a\"b.lst"},
                      ArgumentCase{"TwoQuotesGiveEmptyPath", "\"\"", ""},
                      ArgumentCase{"OneQuoteAloneHasNoPath", "\"", std::nullopt},
                      ArgumentCase{"NothingTrimmed", " a.lst ", " a.lst "}),
    testing::CaseName());

TEST(ProgramNameTest, IsTheBaseNameWithoutExtension) {
  EXPECT_EQ(ProgramName("/usr/local/bin/imgbatch"), "imgbatch");
  EXPECT_EQ(ProgramName("./build/imgbatch.exe"), "imgbatch");
  EXPECT_EQ(ProgramName("conv"), "conv");
  EXPECT_EQ(ProgramName(""), "imgbatch");
}

TEST(UsageTextTest, IsTheSevenLines) {
  EXPECT_EQ(UsageText("imgbatch"),
            "Command Line: imgbatch [ConvertListFile].lst\n"
            "\n"
            "ConvertListFile Format:\n"
            "InputFileName,InputFileNameFormat,OutputFileName,OutputFileNameFormat,Transparent\n"
            "Support Format: BMP,ICO,JPEG,PNG,TIFF,GIF,B15,TGF\n"
            "\n"
            "This software uses the FreeImage open source image library.\n");
}

}  // namespace
}  // namespace imgbatch
