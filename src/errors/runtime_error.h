// The one error type of a conversion run.
//
// Every failure that stops a run (or, with --keep-going, a job) is a RuntimeError carrying one of
// the classic run-time error numbers below. The number and its standard description are fixed
// here and nowhere else; the place that raises the error may add a short detail (the field, the
// index or the path involved), and the driver adds the list file and line when it reports it.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace imgbatch {

enum class ErrorNumber : int {
  kInvalidCall = 5,          // "Invalid procedure call or argument"
  kOverflow = 6,             // "Overflow"
  kOutOfMemory = 7,          // "Out of memory"
  kSubscriptOutOfRange = 9,  // "Subscript out of range"
  kTypeMismatch = 13,        // "Type mismatch"
  kFileNotFound = 53,        // "File not found"
  kPathFileAccess = 75,      // "Path/File access error"
  kPathNotFound = 76,        // "Path not found"
};

// The standard description of an error number, e.g. "Overflow".
std::string_view Describe(ErrorNumber number);

class RuntimeError : public std::runtime_error {
 public:
  explicit RuntimeError(ErrorNumber number, std::string detail = {});

  ErrorNumber number() const { return number_; }
  int code() const { return static_cast<int>(number_); }
  const std::string& detail() const { return detail_; }
  // The text of what(), whole even where the detail holds a NUL byte (what() ends there).
  std::string Message() const;

 private:
  ErrorNumber number_;
  std::string detail_;
};

// Narrowing conversions that raise error 6 instead of wrapping.
std::uint8_t CheckedByte(std::int64_t value);
std::int16_t CheckedInt16(std::int64_t value);

}  // namespace imgbatch
