// Descriptions of the run-time error numbers and the checked narrowing conversions.
#include "errors/runtime_error.h"

#include <limits>

namespace imgbatch {

std::string_view Describe(ErrorNumber number) {
  switch (number) {
    case ErrorNumber::kInvalidCall:
      return "Invalid procedure call or argument";
    case ErrorNumber::kOverflow:
      return "Overflow";
    case ErrorNumber::kOutOfMemory:
      return "Out of memory";
    case ErrorNumber::kSubscriptOutOfRange:
      return "Subscript out of range";
    case ErrorNumber::kTypeMismatch:
      return "Type mismatch";
    case ErrorNumber::kFileNotFound:
      return "File not found";
    case ErrorNumber::kPathFileAccess:
      return "Path/File access error";
    case ErrorNumber::kPathNotFound:
      return "Path not found";
  }
  return "Unknown error";
}

namespace {
std::string WhatText(ErrorNumber number, const std::string& detail) {
  std::string text = "run-time error " + std::to_string(static_cast<int>(number)) + ": ";
  text += Describe(number);
  if (!detail.empty()) text += ": " + detail;
  return text;
}
}  // namespace

std::string RuntimeError::Message() const {
  return WhatText(number_, detail_);
}

RuntimeError::RuntimeError(ErrorNumber number, std::string detail)
    : std::runtime_error(WhatText(number, detail)), number_(number), detail_(std::move(detail)) {}

std::uint8_t CheckedByte(std::int64_t value) {
  if (value < 0 || value > 255) {
    throw RuntimeError(ErrorNumber::kOverflow, "value " + std::to_string(value) + " is not a byte");
  }
  return static_cast<std::uint8_t>(value);
}

std::int16_t CheckedInt16(std::int64_t value) {
  if (value < std::numeric_limits<std::int16_t>::min() ||
      value > std::numeric_limits<std::int16_t>::max()) {
    throw RuntimeError(ErrorNumber::kOverflow,
                       "value " + std::to_string(value) + " does not fit 16 bits");
  }
  return static_cast<std::int16_t>(value);
}

}  // namespace imgbatch
