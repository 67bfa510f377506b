// Escaping of paths and texts in messages.
#include "driver/message_text.h"

#include <gtest/gtest.h>

#include <string>

#include "support/test_support.h"

namespace imgbatch {
namespace {

struct EscapeCase {
  const char* name;
  std::string text;
  std::string shown;
};

class PrintableTest : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(PrintableTest, EscapesWhatATerminalWouldActOn) {
  EXPECT_EQ(Printable(GetParam().text), GetParam().shown);
  // Escaping twice changes nothing: the escaped text is printable.
  EXPECT_EQ(Printable(Printable(GetParam().text)), GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PrintableTest,
    ::testing::Values(EscapeCase{"PlainAscii", "out/a b.png", "out/a b.png"},
                      EscapeCase{"Escape", "a\x1b[2Jb", "a\\x1b[2Jb"},
                      EscapeCase{"NewlineCarriageReturnTab", "a\nb\rc\td", "a\\nb\\rc\\td"},
                      EscapeCase{"NulByte", std::string("n\0l", 3), "n\\x00l"},
                      EscapeCase{"Delete", "a\x7f", "a\\x7f"},
                      EscapeCase{"TwoByteUtf8", "\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
                      EscapeCase{"ThreeByteUtf8", "\xe2\x82\xac", "\xe2\x82\xac"},
                      EscapeCase{"FourByteUtf8", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
                      EscapeCase{"C1ControlAsUtf8",
                                 "a\xc2\x9b"
                                 "2J",
                                 "a\\xc2\\x9b2J"},
                      EscapeCase{"LoneContinuationByte", "a\x80z", "a\\x80z"},
                      EscapeCase{"CutSequenceAtEnd", "a\xe2\x82", "a\\xe2\\x82"},
                      EscapeCase{"OverlongSlash", "\xc0\xaf", "\\xc0\\xaf"},
                      EscapeCase{"OverlongThreeBytes", "\xe0\x80\xaf", "\\xe0\\x80\\xaf"},
                      EscapeCase{"Surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
                      EscapeCase{"AboveUnicode", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
                      EscapeCase{"InvalidByte", "a\xffz", "a\\xffz"}),
    testing::CaseName());

TEST(QuotedPathTest, QuotesTheEscapedPath) {
  EXPECT_EQ(QuotedPath("a\nb"), "'a\\nb'");
  EXPECT_EQ(QuotedPath(""), "''");
}

}  // namespace
}  // namespace imgbatch
