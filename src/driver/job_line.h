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
#include <vector>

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

// The format that a path's extension names (".tif" and ".tiff" are TIFF; ".jpg", ".jpeg" and
// ".jpe" JPEG; any case), or nothing for an extension that names no format, or none.
std::optional<FormatCode> FormatOfExtension(std::string_view path);

// What is odd about the format names of a line, one text per finding, without "warning: ": a
// name outside the table ("format name 'PGN' is not known; 'o2.png' is written as BMP" when the
// path's extension names another format, else "...; taken as BMP"), and an output whose
// extension names another known format than its name ("'x.png' written as TIFF; its extension
// names PNG").
std::vector<std::string> FormatNameFindings(const JobFields& fields);

// Why a line whose Transparent field is missing or not a number is not a job line, for error 13:
// "line 1 looks like a header line", "fields are separated by commas; this line has ';'" (or
// TAB), "3 fields, 5 expected"; empty when none of these is the case.
std::string LineShapeProblem(std::string_view line, std::int64_t lineNumber);

}  // namespace imgbatch
