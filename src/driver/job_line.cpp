// Field splitting and the format name table.
#include "driver/job_line.h"

#include <array>
#include <utility>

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

namespace {

struct ExtensionEntry {
  std::string_view extension;
  FormatCode code;
};

constexpr std::array<ExtensionEntry, 11> kExtensionTable{{
    {"BMP", FormatCode::kBmp},
    {"ICO", FormatCode::kIco},
    {"JPG", FormatCode::kJpeg},
    {"JPEG", FormatCode::kJpeg},
    {"JPE", FormatCode::kJpeg},
    {"PNG", FormatCode::kPng},
    {"TIF", FormatCode::kTiff},
    {"TIFF", FormatCode::kTiff},
    {"GIF", FormatCode::kGif},
    {"B15", FormatCode::kB15},
    {"TGF", FormatCode::kTgf},
}};

std::string Quoted(std::string_view text) {
  std::string quoted;
  quoted.reserve(text.size() + 2);
  quoted += '\'';
  quoted += text;
  quoted += '\'';
  return quoted;
}

// The finding about one format name: `verb` is "read" or "written".
std::optional<std::string> NameFinding(const std::string& name, const std::string& path,
                                       std::string_view verb, bool isOutput) {
  const std::optional<FormatCode> named = FormatOfExtension(path);
  if (!IsKnownFormatName(name)) {
    std::string text = "format name " + Quoted(name) + " is not known; ";
    if (named && *named != FormatCode::kBmp) {
      return text + Quoted(path) + " is " + std::string(verb) + " as BMP";
    }
    return text + "taken as BMP";
  }
  const FormatCode code = GetFormatCode(name);
  if (!isOutput || !named || code == FormatCode::kUnknown || *named == code) return std::nullopt;
  return Quoted(path) + " written as " + std::string(FormatName(code)) + "; its extension names " +
         std::string(FormatName(*named));
}

}  // namespace

std::optional<FormatCode> FormatOfExtension(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  const std::string upper = AsciiUpper(name.substr(dot + 1));
  for (const auto& entry : kExtensionTable) {
    if (entry.extension == upper) return entry.code;
  }
  return std::nullopt;
}

std::vector<std::string> FormatNameFindings(const JobFields& fields) {
  std::vector<std::string> findings;
  if (auto finding = NameFinding(fields.inputFileNameFormat, fields.inputFileName, "read", false)) {
    findings.push_back(std::move(*finding));
  }
  if (auto finding =
          NameFinding(fields.outputFileNameFormat, fields.outputFileName, "written", true)) {
    findings.push_back(std::move(*finding));
  }
  return findings;
}

std::string LineShapeProblem(std::string_view line, std::int64_t lineNumber) {
  const JobFields fields = SplitJobLine(line);
  if (lineNumber == 1 && AsciiUpper(fields.inputFileName) == "INPUTFILENAME" &&
      AsciiUpper(fields.inputFileNameFormat) == "INPUTFILENAMEFORMAT" &&
      AsciiUpper(fields.outputFileName) == "OUTPUTFILENAME" &&
      AsciiUpper(fields.outputFileNameFormat) == "OUTPUTFILENAMEFORMAT" &&
      AsciiUpper(fields.transparent) == "TRANSPARENT") {
    return "line 1 looks like a header line";
  }
  std::size_t commas = 0;
  for (const char c : line) commas += c == ',' ? 1 : 0;
  if (commas >= 4) return {};
  for (const auto& [separator, shown] :
       {std::pair<char, std::string_view>{';', "';'"}, {'\t', "TAB"}}) {
    if (line.find(separator) != std::string_view::npos) {
      return "fields are separated by commas; this line has " + std::string(shown);
    }
  }
  return std::to_string(commas + 1) + " fields, 5 expected";
}

}  // namespace imgbatch
