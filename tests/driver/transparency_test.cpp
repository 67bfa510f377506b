// The Transparent field as a number.
#include "driver/transparency.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

#include "errors/runtime_error.h"

namespace imgbatch {
namespace {

struct ValueCase {
  const char* name;
  std::string text;
  std::int32_t expected;
};

class TransparencyValueTest : public ::testing::TestWithParam<ValueCase> {};

TEST_P(TransparencyValueTest, Converts) {
  EXPECT_EQ(ParseTransparencyValue(GetParam().text).value(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, TransparencyValueTest,
    ::testing::Values(
        ValueCase{"Plain", "12", 12}, ValueCase{"MinusOne", "-1", -1},
        ValueCase{"BlanksAround", "  12  ", 12}, ValueCase{"TabsAround", "\t12\t", 12},
        ValueCase{"PlusSign", "+7", 7}, ValueCase{"HalfDownToEven", "12.5", 12},
        ValueCase{"HalfUpToEven", "13.5", 14}, ValueCase{"NegativeHalfToZero", "-0.5", 0},
        ValueCase{"NegativeOneAndHalf", "-1.5", -2}, ValueCase{"Fraction", "12.51", 13},
        ValueCase{"LeadingDot", ".6", 1}, ValueCase{"TrailingDot", "5.", 5},
        ValueCase{"Exponent", "2.55e2", 255}, ValueCase{"NegativeExponent", "1250e-2", 12},
        ValueCase{"TinyExponentIsZero", "1e-400", 0}, ValueCase{"LeadingZeros", "0007", 7},
        ValueCase{"Largest", "2147483647", 2147483647},
        ValueCase{"Smallest", "-2147483648", -2147483647 - 1},
        ValueCase{"JustBelowLargestRoundsDown", "2147483647.4", 2147483647},
        ValueCase{"SmallestHalfGoesToEven", "-2147483648.5", -2147483647 - 1},
        ValueCase{"JustAboveHalfRoundsUp", "12.5000000000000000001", 13},
        ValueCase{"JustBelowHalfRoundsDown", "13.4999999999999999999", 13},
        ValueCase{"ManyNinesBelowLargest", "2147483647.4999999999", 2147483647},
        ValueCase{"HalfByExponentToEven", "5e-1", 0}, ValueCase{"OneAndHalfByExponent", "15e-1", 2},
        ValueCase{"ExponentMovesThePoint", "2.147483647e9", 2147483647},
        ValueCase{"TinyWithoutExponent", std::string("0.").append(330, '0').append("1"), 0},
        ValueCase{"HugeExponentOfZero", "0e999999999999", 0}),
    testing::CaseName());

struct ErrorCase {
  const char* name;
  std::string text;
  ErrorNumber expected;
};

class TransparencyErrorTest : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(TransparencyErrorTest, Refuses) {
  try {
    ParseTransparencyValue(GetParam().text);
    FAIL() << "no error for '" << GetParam().text << "'";
  } catch (const RuntimeError& error) {
    EXPECT_EQ(error.number(), GetParam().expected);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, TransparencyErrorTest,
    ::testing::Values(
        ErrorCase{"Empty", "", ErrorNumber::kTypeMismatch},
        ErrorCase{"BlanksOnly", "   ", ErrorNumber::kTypeMismatch},
        ErrorCase{"Letters", "x", ErrorNumber::kTypeMismatch},
        ErrorCase{"Hex", "0x10", ErrorNumber::kTypeMismatch},
        ErrorCase{"AmpersandHex", "&H10", ErrorNumber::kTypeMismatch},
        ErrorCase{"TrailingGarbage", "12a", ErrorNumber::kTypeMismatch},
        ErrorCase{"InnerBlank", "1 2", ErrorNumber::kTypeMismatch},
        ErrorCase{"SignAlone", "-", ErrorNumber::kTypeMismatch},
        ErrorCase{"DotAlone", ".", ErrorNumber::kTypeMismatch},
        ErrorCase{"DoubleSign", "--1", ErrorNumber::kTypeMismatch},
        ErrorCase{"ExponentWithoutDigits", "1e", ErrorNumber::kTypeMismatch},
        ErrorCase{"Infinity", "inf", ErrorNumber::kTypeMismatch},
        ErrorCase{"NotANumber", "nan", ErrorNumber::kTypeMismatch},
        ErrorCase{"CarriageReturnIsNotBlank", "12\r", ErrorNumber::kTypeMismatch},
        ErrorCase{"JustAboveLargest", "2147483648", ErrorNumber::kOverflow},
        ErrorCase{"HalfAboveLargestRoundsUp", "2147483647.5", ErrorNumber::kOverflow},
        ErrorCase{"JustBelowSmallest", "-2147483649", ErrorNumber::kOverflow},
        ErrorCase{"HugeExponent", "1e999", ErrorNumber::kOverflow},
        ErrorCase{"Large", "99999999999999999999", ErrorNumber::kOverflow},
        ErrorCase{"HugeDespiteNegativeExponent", std::string("1").append(309, '0').append("e-0"),
                  ErrorNumber::kOverflow},
        ErrorCase{"JustAboveHalfBelowSmallest", "-2147483648.5000000001", ErrorNumber::kOverflow},
        ErrorCase{"ExponentPastTheRange", "1e10", ErrorNumber::kOverflow}),
    testing::CaseName());

// --- What T does to an output -------------------------------------------------------------------

struct AlphaCase {
  const char* name;
  std::int32_t t;
  FormatCode output;
  std::optional<std::uint8_t> alphaByte;
  std::optional<std::int32_t> tgfLevel;
};

class AlphaForOutputTest : public ::testing::TestWithParam<AlphaCase> {};

TEST_P(AlphaForOutputTest, FollowsTheRulesOfT) {
  const AlphaCase& c = GetParam();
  const OutputAlpha alpha = AlphaForOutput(TransparencyValue(c.t), c.output);
  EXPECT_EQ(alpha.alphaByte, c.alphaByte);
  EXPECT_EQ(alpha.tgfLevel,
            c.tgfLevel ? tgf::TgfLevel::Fixed(*c.tgfLevel) : tgf::TgfLevel::FromAlpha());
}

INSTANTIATE_TEST_SUITE_P(
    Table, AlphaForOutputTest,
    ::testing::Values(AlphaCase{"NegativeKeepsAlphaInALibraryFormat", -1, FormatCode::kPng, {}, {}},
                      AlphaCase{"NegativeKeepsAlphaInTgf", -5, FormatCode::kTgf, {}, {}},
                      AlphaCase{"ZeroIsTheAlphaByte", 0, FormatCode::kBmp, 0, {}},
                      AlphaCase{"LargestIsOpaque", 255, FormatCode::kGif, 255, {}},
                      AlphaCase{"TgfGetsTOverEight", 128, FormatCode::kTgf, {}, 16},
                      AlphaCase{"TgfSevenIsOpaque", 7, FormatCode::kTgf, {}, 0},
                      AlphaCase{"TgfLargestIsInvisible", 255, FormatCode::kTgf, {}, 31},
                      AlphaCase{"B15IgnoresT", 128, FormatCode::kB15, {}, {}},
                      AlphaCase{"UnknownOutputStillChecksT", 12, FormatCode::kUnknown, 12, {}}),
    testing::CaseName());

TEST(AlphaForOutputTest, AboveTheLargestIsOverflowForEveryOutput) {
  for (const FormatCode output : {FormatCode::kBmp, FormatCode::kPng, FormatCode::kB15,
                                  FormatCode::kTgf, FormatCode::kUnknown}) {
    const auto error = testing::ErrorOf([&] { AlphaForOutput(TransparencyValue(256), output); });
    ASSERT_TRUE(error.has_value()) << static_cast<int>(output);
    EXPECT_EQ(error->number(), ErrorNumber::kOverflow);
    EXPECT_EQ(error->detail(), "Transparent value 256 is above 255");
  }
}

}  // namespace
}  // namespace imgbatch
