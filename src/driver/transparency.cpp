// Parsing of the Transparent field.
#include "driver/transparency.h"

#include <charconv>
#include <cmath>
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
  std::string_view number = text.substr(first, last - first);
  if (!IsDecimalNumber(number)) ThrowNotANumber(text);

  // from_chars takes no leading '+'.
  if (number.front() == '+') number.remove_prefix(1);
  double value = 0.0;
  const auto [end, status] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (status == std::errc::result_out_of_range) {
    // A negative exponent out of range is a fraction too small to matter; any other is too large.
    const std::size_t exponent = number.find_first_of("eE");
    const bool tiny = exponent != std::string_view::npos && exponent + 1 < number.size() &&
                      number[exponent + 1] == '-';
    if (!tiny) {
      throw RuntimeError(ErrorNumber::kOverflow,
                         "Transparent field '" + std::string(text) + "' is out of range");
    }
    value = 0.0;
  } else if (status != std::errc() || end != number.data() + number.size()) {
    ThrowNotANumber(text);
  }
  const double rounded = std::nearbyint(value);  // the default rounding: halves to even
  if (!(rounded >= std::numeric_limits<std::int32_t>::min() &&
        rounded <= std::numeric_limits<std::int32_t>::max())) {
    throw RuntimeError(ErrorNumber::kOverflow,
                       "Transparent field '" + std::string(text) + "' is out of range");
  }
  return static_cast<std::int32_t>(rounded);
}

}  // namespace imgbatch
