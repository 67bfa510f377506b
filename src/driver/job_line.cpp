// Field splitting and the format name table.
#include "driver/job_line.h"

#include <array>

namespace imgbatch {

namespace {

struct FormatEntry {
  std::string_view name;
  FormatCode code;
};

// The complete table, in the order in which names are compared.
constexpr std::array<FormatEntry, 10> kFormatTable{{
    {"UNKNOWN", FormatCode::kUnknown},
    {"BMP", FormatCode::kBmp},
    {"ICO", FormatCode::kIco},
    {"JPEG", FormatCode::kJpeg},
    {"JPG", FormatCode::kJpeg},
    {"PNG", FormatCode::kPng},
    {"TIFF", FormatCode::kTiff},
    {"GIF", FormatCode::kGif},
    {"B15", FormatCode::kB15},
    {"TGF", FormatCode::kTgf},
}};

std::string AsciiUpper(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return upper;
}

const FormatEntry* FindEntry(std::string_view name) {
  const std::string upper = AsciiUpper(name);
  for (const auto& entry : kFormatTable) {
    if (entry.name == upper) return &entry;
  }
  return nullptr;
}

}  // namespace

std::string GetField(std::string_view text, char delimiter, std::int32_t fieldNumber) {
  if (fieldNumber < 1) return {};
  std::size_t start = 0;
  for (std::int32_t field = 1; field < fieldNumber; ++field) {
    const std::size_t comma = text.find(delimiter, start);
    if (comma == std::string_view::npos) return {};
    start = comma + 1;
  }
  const std::size_t end = text.find(delimiter, start);
  return std::string(text.substr(start, end == std::string_view::npos ? text.npos : end - start));
}

FormatCode GetFormatCode(std::string_view name) {
  const FormatEntry* entry = FindEntry(name);
  return entry ? entry->code : FormatCode::kBmp;
}

bool IsKnownFormatName(std::string_view name) {
  return FindEntry(name) != nullptr;
}

std::string_view FormatName(FormatCode code) {
  for (const auto& entry : kFormatTable) {
    if (entry.code == code) return entry.name;
  }
  return "BMP";
}

JobFields SplitJobLine(std::string_view line) {
  JobFields fields;
  fields.inputFileName = GetField(line, ',', 1);
  fields.inputFileNameFormat = GetField(line, ',', 2);
  fields.outputFileName = GetField(line, ',', 3);
  fields.outputFileNameFormat = GetField(line, ',', 4);
  fields.transparent = GetField(line, ',', 5);
  return fields;
}

}  // namespace imgbatch
