// Parsing of the Transparent field.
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

}  // namespace

std::int32_t ParseTransparencyValue(std::string_view text) {
  std::size_t first = 0;
  std::size_t last = text.size();
  while (first < last && IsBlank(text[first])) ++first;
  while (last > first && IsBlank(text[last - 1])) --last;
  const std::string_view number = text.substr(first, last - first);
  if (!IsDecimalNumber(number)) ThrowNotANumber(text);
  auto throwOutOfRange = [&] {
    throw RuntimeError(ErrorNumber::kOverflow,
                       "Transparent field '" + std::string(text) + "' is out of range");
  };

  // The number is rounded exactly on its decimal digits (no binary floating point on the way,
  // which would round twice): value = 0.DIGITS x 10^point.
  std::size_t i = 0;
  const bool negative = number[i] == '-';
  if (number[i] == '+' || number[i] == '-') ++i;
  std::string digits;
  std::int64_t point = 0;
  for (; i < number.size() && IsDigit(number[i]); ++i) {
    digits.push_back(number[i]);
    ++point;
  }
  if (i < number.size() && number[i] == '.') {
    for (++i; i < number.size() && IsDigit(number[i]); ++i) digits.push_back(number[i]);
  }
  if (i < number.size()) {  // the exponent
    ++i;
    const bool exponentNegative = number[i] == '-';
    if (number[i] == '+' || number[i] == '-') ++i;
    // Beyond a billion the exponent says "huge" or "tiny" as well as its exact value would.
    std::int64_t exponent = 0;
    for (; i < number.size(); ++i)
      exponent = std::min<std::int64_t>(exponent * 10 + (number[i] - '0'), 1'000'000'000);
    point += exponentNegative ? -exponent : exponent;
  }
  const std::size_t leading = std::min(digits.find_first_not_of('0'), digits.size());
  digits.erase(0, leading);
  point -= static_cast<std::int64_t>(leading);
  if (digits.empty()) return 0;

  // 2147483648 has ten digits: an integer part of eleven or more is out of range.
  if (point > 10) throwOutOfRange();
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
  const std::int64_t value = (negative ? -1 : 1) * (whole + (up ? 1 : 0));
  if (value < std::numeric_limits<std::int32_t>::min() ||
      value > std::numeric_limits<std::int32_t>::max()) {
    throwOutOfRange();
  }
  return static_cast<std::int32_t>(value);
}

}  // namespace imgbatch
