// Fuzz target: one job line, in memory, through PrepareJob (field splitting, the Transparent
// conversion, the format names).
//
// Build and run (from the repository; fuzz/run.sh SECONDS does both for every target):
//   CC=clang CXX=clang++ cmake -S . -B build-fuzz -DIMGBATCH_FUZZ=ON -DIMGBATCH_TESTS=OFF \
//       -DCMAKE_BUILD_TYPE=RelWithDebInfo && cmake --build build-fuzz --target fuzz_job_line
//   mkdir -p fuzz/out/job_line && cp fuzz/corpus/fuzz_job_line/* fuzz/out/job_line/
//   build-fuzz/fuzz/fuzz_job_line -rss_limit_mb=2048 -malloc_limit_mb=64 -max_total_time=600 \
//       -dict=fuzz/job_line.dict -artifact_prefix=fuzz/out/ fuzz/out/job_line
// Replay one input: build-fuzz/fuzz/fuzz_job_line FILE
//
// The input is the line's text (any bytes). What must hold:
//   - GetField(line, ',', n) is the n-th piece of the line split at every comma, empty pieces
//     kept, and the empty text for n < 1 or past the last piece; the same with the line's first
//     character as the delimiter;
//   - PrepareJob raises only error 13 (the fifth field is not a number) or 6 (a number outside
//     the signed 32-bit range), and exactly where a reference conversion says so; the reference
//     accepts blanks (space, tab) around, then sign? digits [. digits] or . digits, then an
//     optional exponent [eE] sign? digits, and brackets the exact value with strtod in the C
//     locale rounded down and up, then nearbyint (halves to even);
//   - otherwise the job's five fields are the line's first five pieces (so, re-joined with
//     commas, they are a prefix of the line ending at a comma or at the line's end), T is the
//     reference value, the format codes are those of the name table after ASCII upper-casing,
//     there is one warning per unknown format name and one for a known output name whose file's
//     extension names another format, and the temporary path lies in the output's folder.
#include <cfenv>
#include <clocale>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <locale.h>

#include "driver/job.h"
#include "driver/job_line.h"
#include "fuzz_support.h"

namespace {

using imgbatch::FormatCode;

std::vector<std::string> SplitAt(std::string_view text, char delimiter) {
  std::vector<std::string> pieces(1);
  for (const char c : text) {
    if (c == delimiter) {
      pieces.emplace_back();
    } else {
      pieces.back() += c;
    }
  }
  return pieces;
}

void CheckGetField(std::string_view line, char delimiter) {
  const std::vector<std::string> pieces = SplitAt(line, delimiter);
  const auto count = static_cast<std::int32_t>(pieces.size());
  for (std::int32_t n : {std::numeric_limits<std::int32_t>::min(), -1, 0}) {
    FUZZ_CHECK(imgbatch::GetField(line, delimiter, n).empty(),
               "GetField with field number " + std::to_string(n) + " is not empty");
  }
  for (std::int32_t n = 1; n <= count + 2; ++n) {
    const std::string expected = n <= count ? pieces[n - 1] : std::string();
    FUZZ_CHECK(imgbatch::GetField(line, delimiter, n) == expected,
               "GetField(line, '" + std::string(1, delimiter) + "', " + std::to_string(n) +
                   ") is '" + imgbatch::GetField(line, delimiter, n) + "', not '" + expected + "'");
  }
  FUZZ_CHECK(imgbatch::GetField(line, delimiter, std::numeric_limits<std::int32_t>::max()).empty(),
             "GetField with the largest field number is not empty");
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}
bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

// sign? (digits+ (. digits*)? | . digits+) ([eE] sign? digits+)?
bool MatchesNumberGrammar(std::string_view s) {
  std::size_t i = 0;
  auto digits = [&] {
    const std::size_t start = i;
    while (i < s.size() && IsDigit(s[i])) ++i;
    return i - start;
  };
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  const std::size_t whole = digits();
  std::size_t fraction = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    fraction = digits();
  }
  if (whole + fraction == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == s.size();
}

struct ExpectedValue {
  int error = 0;
  std::int32_t value = 0;
  bool either = false;  // value, other, or error 6 at the edge of the range
  std::int32_t other = 0;
};

ExpectedValue ReferenceTransparency(std::string_view field) {
  std::size_t first = 0;
  std::size_t last = field.size();
  while (first < last && IsBlank(field[first])) ++first;
  while (last > first && IsBlank(field[last - 1])) --last;
  const std::string number(field.substr(first, last - first));
  if (!MatchesNumberGrammar(number)) return {13, 0};

  // strtod rounded down and rounded up brackets the exact decimal value; where both ends round
  // to the same integer (half to even) that is the answer. Where they differ, the value lies
  // within a rounding step of a half, and either neighbour is accepted (the tool rounds on the
  // exact digits).
  static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  auto convert = [&](int mode) {
    std::fesetround(mode);
    char* end = nullptr;
    const double value = strtod_l(number.c_str(), &end, cLocale);
    FUZZ_CHECK(end == number.c_str() + number.size(),
               "strtod stopped early in '" + number + "', which the grammar accepts");
    std::fesetround(FE_TONEAREST);
    return std::nearbyint(value);
  };
  const double low = convert(FE_DOWNWARD);
  const double high = convert(FE_UPWARD);
  auto fits = [](double v) { return v >= -2147483648.0 && v <= 2147483647.0; };
  if (!fits(low) && !fits(high)) return {6, 0};
  ExpectedValue expected{0, fits(low) ? static_cast<std::int32_t>(low) : 0};
  if (low != high || !fits(low) || !fits(high)) expected.either = true;
  if (fits(high)) expected.other = static_cast<std::int32_t>(high);
  return expected;
}

// The format a path's extension names: the part after the last dot of the last component
// (a dot at its start is no extension), upper-cased.
FormatCode ReferenceExtensionCode(const std::string& path, bool& named) {
  const std::size_t slash = path.find_last_of('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.find_last_of('.');
  named = false;
  if (dot == std::string::npos || dot == 0) return FormatCode::kBmp;
  std::string upper = name.substr(dot + 1);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  static const struct {
    const char* extension;
    FormatCode code;
  } kTable[] = {
      {"BMP", FormatCode::kBmp},   {"ICO", FormatCode::kIco},   {"JPG", FormatCode::kJpeg},
      {"JPEG", FormatCode::kJpeg}, {"JPE", FormatCode::kJpeg},  {"PNG", FormatCode::kPng},
      {"TIF", FormatCode::kTiff},  {"TIFF", FormatCode::kTiff}, {"GIF", FormatCode::kGif},
      {"B15", FormatCode::kB15},   {"TGF", FormatCode::kTgf}};
  for (const auto& entry : kTable) {
    if (upper == entry.extension) {
      named = true;
      return entry.code;
    }
  }
  return FormatCode::kBmp;
}

FormatCode ReferenceFormatCode(const std::string& name, bool& known) {
  std::string upper = name;
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  static const struct {
    const char* name;
    FormatCode code;
  } kTable[] = {{"UNKNOWN", FormatCode::kUnknown}, {"BMP", FormatCode::kBmp},
                {"ICO", FormatCode::kIco},         {"JPEG", FormatCode::kJpeg},
                {"JPG", FormatCode::kJpeg},        {"PNG", FormatCode::kPng},
                {"TIFF", FormatCode::kTiff},       {"GIF", FormatCode::kGif},
                {"B15", FormatCode::kB15},         {"TGF", FormatCode::kTgf}};
  for (const auto& entry : kTable) {
    if (upper == entry.name) {
      known = true;
      return entry.code;
    }
  }
  known = false;
  return FormatCode::kBmp;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  CheckGetField(line, ',');
  if (!line.empty() && line.front() != ',') CheckGetField(line, line.front());

  std::vector<std::string> pieces = SplitAt(line, ',');
  pieces.resize(std::max<std::size_t>(pieces.size(), 5));
  const ExpectedValue expected = ReferenceTransparency(pieces[4]);

  imgbatch::Job job;
  const int error = imgbatch::fuzz::ErrorNumberOf([&] { job = imgbatch::PrepareJob(line, 1); });
  const bool edgeOverflow = expected.either && error == 6;
  FUZZ_CHECK(error == expected.error || edgeOverflow,
             "PrepareJob raised error " + std::to_string(error) + " where " +
                 std::to_string(expected.error) +
                 " was due (0 = none) for the Transparent field '" + pieces[4] + "'");
  if (error != 0) return 0;

  FUZZ_CHECK(job.transparency.value() == expected.value ||
                 (expected.either && job.transparency.value() == expected.other),
             "T is " + std::to_string(job.transparency.value()) + " for '" + pieces[4] + "', not " +
                 std::to_string(expected.value));
  FUZZ_CHECK(job.line == 1, "the job lost its line number");
  const std::string* fields[] = {&job.fields.inputFileName, &job.fields.inputFileNameFormat,
                                 &job.fields.outputFileName, &job.fields.outputFileNameFormat,
                                 &job.fields.transparent};
  std::string joined;
  for (int n = 0; n < 5; ++n) {
    FUZZ_CHECK(*fields[n] == pieces[n], "field " + std::to_string(n + 1) + " is '" + *fields[n] +
                                            "', not '" + pieces[n] + "'");
    if (n > 0) joined += ',';
    joined += *fields[n];
  }
  FUZZ_CHECK(line.substr(0, joined.size()) == joined &&
                 (joined.size() == line.size() || line[joined.size()] == ','),
             "the fields re-joined are not the line's first five fields");

  bool inputKnown = false;
  bool outputKnown = false;
  const FormatCode inputCode = ReferenceFormatCode(pieces[1], inputKnown);
  const FormatCode outputCode = ReferenceFormatCode(pieces[3], outputKnown);
  FUZZ_CHECK(job.inputCode == inputCode, "wrong input format code for '" + pieces[1] + "'");
  FUZZ_CHECK(job.outputCode == outputCode, "wrong output format code for '" + pieces[3] + "'");
  const std::size_t unknown = (inputKnown ? 0 : 1) + (outputKnown ? 0 : 1);
  // A known output name whose file's extension names another format draws one note more.
  bool extensionNamed = false;
  const FormatCode extensionCode = ReferenceExtensionCode(pieces[2], extensionNamed);
  const std::size_t mismatch = outputKnown && outputCode != FormatCode::kUnknown &&
                                       extensionNamed && extensionCode != outputCode
                                   ? 1
                                   : 0;
  FUZZ_CHECK(job.notes.size() == unknown + mismatch,
             std::to_string(job.notes.size()) + " notes for " + std::to_string(unknown) +
                 " unknown format names and " + std::to_string(mismatch) +
                 " output extension naming another format");

  const std::string& output = job.fields.outputFileName;
  const std::size_t slash = output.find_last_of('/');
  const std::string folder =
      slash == std::string::npos ? std::string() : output.substr(0, slash + 1);
  FUZZ_CHECK(
      job.temporaryPath.size() > folder.size() &&
          job.temporaryPath.compare(0, folder.size(), folder) == 0 &&
          job.temporaryPath.find('/', folder.size()) == std::string::npos,
      "the temporary path '" + job.temporaryPath + "' is not in the folder of '" + output + "'");
  return 0;
}
