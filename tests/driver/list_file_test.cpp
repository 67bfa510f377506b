// Line ends of list files.
#include "driver/list_file.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

#include <cstdio>
#include <string>
#include <vector>

namespace imgbatch {
namespace {

std::vector<std::string> Lines(const std::string& content) {
  std::FILE* file = std::tmpfile();
  std::fwrite(content.data(), 1, content.size(), file);
  std::rewind(file);
  ListFileReader reader(file);
  std::vector<std::string> lines;
  while (auto line = reader.NextLine()) lines.push_back(*line);
  std::fclose(file);
  return lines;
}

struct LinesCase {
  const char* name;
  std::string content;
  std::vector<std::string> expected;
};

class ListFileLinesTest : public ::testing::TestWithParam<LinesCase> {};

TEST_P(ListFileLinesTest, Splits) {
  EXPECT_EQ(Lines(GetParam().content), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ListFileLinesTest,
    ::testing::Values(
        LinesCase{"EmptyFileHasNoLines", "", {}}, LinesCase{"LastLineNeedsNoEnd", "a", {"a"}},
        LinesCase{"CrLfEndsOneLine", "a\r\nb\r\n", {"a", "b"}},
        LinesCase{"LoneCrEndsALine", "a\rb", {"a", "b"}},
        LinesCase{"LoneLfEndsALine", "a\nb\n", {"a", "b"}},
        LinesCase{"SecondCrLfAtEndIsABlankLine", "a\r\n\r\n", {"a", ""}},
        LinesCase{"LfCrIsTwoEnds", "a\n\rb", {"a", "", "b"}},
        LinesCase{"CrCrLfIsBlankBetween", "a\r\r\nb", {"a", "", "b"}},
        LinesCase{"BlankLineInside", "a\n\nb", {"a", "", "b"}},
        LinesCase{"LoneCrAtEnd", "a\r", {"a"}},
        LinesCase{"BytesKept", std::string("x\0y\xff,PNG\n", 9), {std::string("x\0y\xff,PNG", 8)}}),
    testing::CaseName());

}  // namespace
}  // namespace imgbatch
