// Job lines: cutting a line into its fields, and format names into format codes.
//
// A job line is InputFileName,InputFileNameFormat,OutputFileName,OutputFileNameFormat,Transparent.
// A comma always separates fields: there is no quoting, nothing is trimmed, an empty field stays
// empty, a missing field is empty and fields after the fifth are ignored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "bitmap/format_code.h"

namespace imgbatch {

// The n-th piece (counted from 1) of `text` split at every `delimiter`, empty pieces kept; the
// empty text past the last piece.
std::string GetField(std::string_view text, char delimiter, std::int32_t fieldNumber);

// The format code of a format name, compared after ASCII upper-casing. Any name outside the
// table, the empty one included, gives the BMP code 0; only "UNKNOWN" gives -1.
FormatCode GetFormatCode(std::string_view name);

// Whether `name` (after upper-casing) is one of the table's names.
bool IsKnownFormatName(std::string_view name);

// The canonical name of a format code, for messages ("PNG", "B15", ...).
std::string_view FormatName(FormatCode code);

struct JobFields {
  std::string inputFileName;
  std::string inputFileNameFormat;
  std::string outputFileName;
  std::string outputFileNameFormat;
  std::string transparent;
};

// The five fields of a job line, cut by GetField in field order.
JobFields SplitJobLine(std::string_view line);

}  // namespace imgbatch
