// Parsing of the Transparent field, and what it does to an output.
#include "driver/transparency.h"

#include <algorithm>
#include <limits>
#include <string>

#include "errors/runtime_error.h"

namespace imgbatch {

namespace {

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}
bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

[[noreturn]] void ThrowNotANumber(std::string_view text) {
  throw RuntimeError(ErrorNumber::kTypeMismatch,
                     "Transparent field '" + std::string(text) + "' is not a number");
}

[[noreturn]] void ThrowOutOfRange(std::string_view text) {
  throw RuntimeError(ErrorNumber::kOverflow,
                     "Transparent field '" + std::string(text) + "' is out of range");
}

std::string_view WithoutBlanks(std::string_view text) {
  std::size_t first = 0;
  std::size_t last = text.size();
  while (first < last && IsBlank(text[first])) ++first;
  while (last > first && IsBlank(text[last - 1])) --last;
  return text.substr(first, last - first);
}

// True when `number` is: sign? digits [. digits] ([eE] sign? digits)?, with at least one digit
// before the exponent.
bool IsDecimalNumber(std::string_view number) {
  std::size_t i = 0;
  if (i < number.size() && (number[i] == '+' || number[i] == '-')) ++i;
  std::size_t digits = 0;
  while (i < number.size() && IsDigit(number[i])) ++i, ++digits;
  if (i < number.size() && number[i] == '.') {
    ++i;
    while (i < number.size() && IsDigit(number[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < number.size() && (number[i] == 'e' || number[i] == 'E')) {
    ++i;
    if (i < number.size() && (number[i] == '+' || number[i] == '-')) ++i;
    std::size_t exponentDigits = 0;
    while (i < number.size() && IsDigit(number[i])) ++i, ++exponentDigits;
    if (exponentDigits == 0) return false;
  }
  return i == number.size();
}

// A decimal number as 0.DIGITS x 10^point, with no leading zeros in DIGITS (none at all for 0).
struct Decimal {
  bool negative = false;
  std::string digits;
  std::int64_t point = 0;
};

// Reads a text that IsDecimalNumber accepted.
Decimal ReadDecimal(std::string_view number) {
  Decimal decimal;
  std::size_t i = 0;
  decimal.negative = number[i] == '-';
  if (number[i] == '+' || number[i] == '-') ++i;
  for (; i < number.size() && IsDigit(number[i]); ++i) {
    decimal.digits.push_back(number[i]);
    ++decimal.point;
  }
  if (i < number.size() && number[i] == '.') {
    for (++i; i < number.size() && IsDigit(number[i]); ++i) decimal.digits.push_back(number[i]);
  }
  if (i < number.size()) {  // the exponent
    ++i;
    const bool exponentNegative = number[i] == '-';
    if (number[i] == '+' || number[i] == '-') ++i;
    // Beyond a billion the exponent says "huge" or "tiny" as well as its exact value would.
    std::int64_t exponent = 0;
    for (; i < number.size(); ++i)
      exponent = std::min<std::int64_t>(exponent * 10 + (number[i] - '0'), 1'000'000'000);
    decimal.point += exponentNegative ? -exponent : exponent;
  }
  const std::size_t leading =
      std::min(decimal.digits.find_first_not_of('0'), decimal.digits.size());
  decimal.digits.erase(0, leading);
  decimal.point -= static_cast<std::int64_t>(leading);
  return decimal;
}

// The integer nearest to the decimal, halves to the even neighbour; nothing when it has more
// than ten integer digits (2147483648 has ten).
std::optional<std::int64_t> RoundHalfToEven(const Decimal& decimal) {
  const std::string& digits = decimal.digits;
  const std::int64_t point = decimal.point;
  if (digits.empty()) return 0;
  if (point > 10) return std::nullopt;
  std::int64_t whole = 0;
  for (std::int64_t k = 0; k < point; ++k) {
    whole = whole * 10 + (k < static_cast<std::int64_t>(digits.size())
                              ? digits[static_cast<std::size_t>(k)] - '0'
                              : 0);
  }
  // The fraction's digits, with the zeros between the point and the first digit.
  const std::string fraction =
      point >= 0
          ? (static_cast<std::size_t>(point) < digits.size()
                 ? digits.substr(static_cast<std::size_t>(point))
                 : std::string())
          : std::string(static_cast<std::size_t>(std::min<std::int64_t>(-point, 2)), '0') + digits;
  bool up = false;
  if (!fraction.empty()) {
    if (fraction[0] > '5') {
      up = true;
    } else if (fraction[0] == '5') {
      const bool exactHalf = fraction.find_first_not_of('0', 1) == std::string::npos;
      up = !exactHalf || whole % 2 == 1;  // halves go to the even neighbour
    }
  }
  return (decimal.negative ? -1 : 1) * (whole + (up ? 1 : 0));
}

}  // namespace

TransparencyValue ParseTransparencyValue(std::string_view text) {
  const std::string_view number = WithoutBlanks(text);
  if (!IsDecimalNumber(number)) ThrowNotANumber(text);
  // The number is rounded exactly on its decimal digits (no binary floating point on the way,
  // which would round twice).
  const std::optional<std::int64_t> value = RoundHalfToEven(ReadDecimal(number));
  if (!value || *value < std::numeric_limits<std::int32_t>::min() ||
      *value > std::numeric_limits<std::int32_t>::max()) {
    ThrowOutOfRange(text);
  }
  return TransparencyValue(static_cast<std::int32_t>(*value));
}

OutputAlpha AlphaForOutput(TransparencyValue t, FormatCode output) {
  if (t.value() > kLargestTransparencyValue) {
    throw RuntimeError(ErrorNumber::kOverflow,
                       "Transparent value " + std::to_string(t.value()) + " is above 255");
  }
  OutputAlpha alpha;
  if (t.keepsAlpha() || output == FormatCode::kB15) return alpha;
  if (output == FormatCode::kTgf) {
    alpha.tgfLevel = tgf::TgfLevel::Fixed(t.value() / kTransparencyPerTgfLevel);
  } else {
    alpha.alphaByte = static_cast<std::uint8_t>(t.value());
  }
  return alpha;
}

}  // namespace imgbatch
