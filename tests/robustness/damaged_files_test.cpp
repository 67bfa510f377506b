// Damaged inputs through the real tool: every PngSuite picture, and the B15 and TGF files the tool
// makes of them, cut short and with bytes flipped, converted to every output format.
//
// Each damaged file must end its jobs with the documented outcome (written, "no picture", or
// run-time error 6 or 9 for the own formats), the same whatever the output format, within a time
// bound, without a crash, without a temporary file left behind, and within the memory of the
// small picture it can describe: the tool runs under an address-space limit, so a reader that
// allocates what a damaged header announces fails with error 7 instead, and its peak resident
// memory is compared with that of a run on one intact file.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "robust_support.h"

namespace imgbatch::testing {
namespace {

namespace fs = std::filesystem;

// Far more than a PngSuite picture (at most 32 x 32) costs, far less than a picture a damaged
// header could announce (32767 x 32767 x 4 bytes).
constexpr std::uint64_t kAddressSpace = 512ull << 20;
// What a run on damaged files may take above a run on one intact picture: the small pictures
// themselves and the longer list.
constexpr std::uint64_t kPeakAboveBaseline = 24ull << 20;

enum class Result { kWritten, kNoPicture, kError6, kError9, kIconRefused, kOther };

std::string Name(Result result) {
  switch (result) {
    case Result::kWritten:
      return "written";
    case Result::kNoPicture:
      return "no picture";
    case Result::kError6:
      return "run-time error 6";
    case Result::kError9:
      return "run-time error 9";
    case Result::kIconRefused:
      return "not written as ICO";
    case Result::kOther:
      break;
  }
  return "something else";
}

// What the tool said about one line (no message at all: written).
Result Classify(const std::vector<std::string>& messages, const std::string& input,
                const std::string& inputFormat, const std::string& output) {
  if (messages.empty()) return Result::kWritten;
  // A picture read past damage (a PNG cut inside or after its image data) is written with a
  // warning that names the input.
  if (messages.size() == 1 &&
      messages[0].rfind("warning: '" + input + "' decoded in part: ", 0) == 0) {
    return Result::kWritten;
  }
  if (messages.size() != 1) return Result::kOther;
  const std::string& text = messages[0];
  // The library writes square icons only; a damaged header can make a picture of another shape.
  if (text.rfind("not written: '" + output + "' as ICO: Unsupported icon size", 0) == 0) {
    return Result::kIconRefused;
  }
  if (text.rfind("no picture: '" + input + "' did not decode as " + inputFormat, 0) == 0) {
    return Result::kNoPicture;
  }
  if (text.rfind("run-time error 6: Overflow", 0) == 0) return Result::kError6;
  if (text.rfind("run-time error 9: Subscript out of range", 0) == 0) return Result::kError9;
  return Result::kOther;
}

struct Source {
  const char* format;  // as the job line names it
  const char* extension;
  FormatCode code;
  std::size_t headerBytes;  // the fixed header, where a flip changes what the file announces
};

// One damaged copy of a file, and what the tool may make of it.
struct Damaged {
  std::string name;
  std::vector<std::uint8_t> bytes;
  std::set<Result> allowed;
};

std::uint32_t Seed(const std::string& text) {
  std::uint32_t hash = 2166136261u;  // FNV-1a: the same seeds on every machine
  for (unsigned char c : text) hash = (hash ^ c) * 16777619u;
  return hash;
}

// `count` bytes at seeded positions in [from, to) changed by a seeded non-zero mask.
std::vector<std::uint8_t> Flipped(std::vector<std::uint8_t> bytes, std::size_t from, std::size_t to,
                                  int count, std::uint32_t seed) {
  std::mt19937 random(seed);
  for (int i = 0; i < count; ++i) {
    const std::size_t at = from + random() % (to - from);
    bytes[at] ^= static_cast<std::uint8_t>(1 + random() % 255);
  }
  return bytes;
}

std::vector<Damaged> DamagedCopies(const Source& source, const std::string& stem,
                                   const std::vector<std::uint8_t>& bytes) {
  const bool own = IsOwnCodec(source.code);
  // A cut file of the own formats is always short of pixel words or runs; only the last byte
  // (B15: read as the zero past the end; TGF: the trailing byte, never read) can go unnoticed.
  // A cut PNG lacks its image data or its end chunk.
  const std::set<Result> cutShort = own ? std::set{Result::kError9} : std::set{Result::kNoPicture};
  const std::set<Result> lastByte =
      own ? std::set{Result::kWritten} : std::set{Result::kWritten, Result::kNoPicture};
  const std::set<Result> anyDecodeResult =
      own ? std::set{Result::kWritten, Result::kNoPicture, Result::kError6, Result::kError9}
          : std::set{Result::kWritten, Result::kNoPicture};
  const std::size_t size = bytes.size();
  std::vector<Damaged> copies;
  const std::pair<const char*, std::size_t> cuts[] = {
      {"cut0", 0},
      {"cut1", 1},
      {"cut3", 3},
      {"cut7", 7},
      {"cut8", 8},
      {"cut9", 9},
      {"cut-header-and-5", source.headerBytes + 5},
      {"cut-half", size / 2},
  };
  // A PNG cut inside its image data gives the rows before the cut (with a warning).
  const std::set<Result> cutInsideData =
      own ? cutShort : std::set{Result::kWritten, Result::kNoPicture};
  for (const auto& [name, length] : cuts) {
    if (length < size - 1) {
      copies.push_back({name,
                        {bytes.begin(), bytes.begin() + length},
                        length > source.headerBytes + 5 ? cutInsideData : cutShort});
    }
  }
  copies.push_back({"cut-all-but-one", {bytes.begin(), bytes.end() - 1}, lastByte});
  // B15 pixel words carry no redundancy: any value decodes.
  const std::set<Result> bodyFlip =
      source.code == FormatCode::kB15 ? std::set{Result::kWritten} : anyDecodeResult;
  const std::uint32_t seed = Seed(stem + source.extension);
  copies.push_back(
      {"flip-header", Flipped(bytes, 0, source.headerBytes, 1, seed), anyDecodeResult});
  for (const char* name : {"flip-body-a", "flip-body-b", "flip-body-c", "flip-body-d"}) {
    copies.push_back(
        {name, Flipped(bytes, source.headerBytes, size, 1, seed + name[10]), bodyFlip});
  }
  for (const char* name : {"flip-three-a", "flip-three-b"}) {
    copies.push_back({name, Flipped(bytes, 0, size, 3, seed + name[11]), anyDecodeResult});
  }
  if (own) {
    // The largest picture the header can announce, over the pixels of a small one.
    std::vector<std::uint8_t> huge = bytes;
    huge[0] = huge[2] = 0xFF;
    huge[1] = huge[3] = 0x7F;
    copies.push_back({"claims-32767x32767", huge, {Result::kError9}});
  }
  return copies;
}

// The intact files of one kind, made from the PngSuite pictures (by the tool for its own formats).
std::vector<std::pair<std::string, std::vector<std::uint8_t>>> IntactFiles(const Source& source,
                                                                           const fs::path& dir) {
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> files;
  if (!IsOwnCodec(source.code)) {
    for (const auto& file : PngSuiteFiles()) files.emplace_back(file.stem(), ReadBytes(file));
    return files;
  }
  fs::create_directory(dir / "intact");
  std::vector<std::string> lines;
  for (const auto& file : PngSuiteFiles()) {
    lines.push_back(file.string() + ",PNG,intact/" + file.stem().string() + "." + source.extension +
                    "," + source.format + ",-1");
  }
  const ToolRun made = RunListLimited(dir, lines, {});
  if (made.status != 0) throw std::runtime_error("cannot make the intact files: " + made.err);
  for (const auto& file : PngSuiteFiles()) {
    const fs::path path = dir / "intact" / (file.stem().string() + "." + source.extension);
    files.emplace_back(file.stem(), ReadBytes(path));
  }
  return files;
}

void PrintTo(const Source& source, std::ostream* out) {
  *out << source.format;
}

class DamagedFilesTest : public ::testing::TestWithParam<Source> {};

TEST_P(DamagedFilesTest, EndTheirJobsCleanlyForEveryOutputFormat) {
  const Source& source = GetParam();
  TempDir dir;
  fs::create_directory(dir / "in");
  fs::create_directory(dir / "out");

  struct Line {
    std::string input;
    std::string output;
    FormatCode outputCode;
    const Damaged* damaged;
  };
  std::vector<Damaged> corpus;
  const auto intact = IntactFiles(source, dir.path());
  const std::string intactInput = std::string("in/intact.") + source.extension;
  WriteBytes(dir / intactInput, intact.front().second);
  for (const auto& [stem, bytes] : intact) {
    for (auto& copy : DamagedCopies(source, stem, bytes)) {
      copy.name = stem + "-" + copy.name;
      corpus.push_back(std::move(copy));
    }
  }
  std::vector<Line> lines;
  std::vector<std::string> text;
  for (const auto& damaged : corpus) {
    const std::string input = "in/" + damaged.name + "." + source.extension;
    WriteBytes(dir / input, damaged.bytes);
    for (const auto& output : kOutputs) {
      lines.push_back(
          {input, "out/" + damaged.name + "." + output.extension, output.code, &damaged});
      text.push_back(input + "," + source.format + "," + lines.back().output + "," + output.name +
                     ",-1");
    }
  }
  // Under the sanitizers (no address-space limit there) the run still shows what their checks
  // find in the readers.
  Launch limited;
  if (LimitsWork()) limited.addressSpaceBytes = kAddressSpace;
  const ToolRun baseline = RunListLimited(
      dir.path(), {intactInput + "," + source.format + ",intact.png,PNG,-1"}, {"-k"}, limited);
  ASSERT_EQ(baseline.status, 0) << baseline.err;

  const ToolRun run = RunListLimited(dir.path(), text, {"-k"}, limited);
  ASSERT_FALSE(run.timedOut) << "the tool did not end within the time bound";
  EXPECT_EQ(run.status, 1) << run.err.substr(0, 4000);
  for (const auto& line : Lines(run.err)) {
    ASSERT_EQ(line.rfind("imgbatch: ", 0), 0u) << line;
  }
  const auto messages = MessagesByLine(run.err);
  int mismatches = 0;
  std::map<std::string, Result> decodeResultOf;  // input -> what its first job gave
  std::map<Result, int> tally;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const Line& line = lines[i];
    const auto found = messages.find(static_cast<std::int64_t>(i + 1));
    const std::vector<std::string> said =
        found == messages.end() ? std::vector<std::string>{} : found->second;
    const Result result = Classify(said, line.input, source.format, line.output);
    ++tally[result];
    const bool exists = fs::exists(dir / line.output);
    // What decoding gave: the same whatever the output format.
    const Result decoded = result == Result::kIconRefused ? Result::kWritten : result;
    const auto first = decodeResultOf.emplace(line.input, decoded).first->second;
    if (!line.damaged->allowed.count(decoded) || exists != (result == Result::kWritten) ||
        decoded != first) {
      if (++mismatches <= 20) {
        ADD_FAILURE() << "list line " << i + 1 << ": " << line.input << " -> " << line.output
                      << ": " << Name(result) << (exists ? ", output exists" : ", no output")
                      << (decoded != first ? ", unlike its first job: " + Name(first) : "")
                      << (said.empty() ? "" : "\n  " + said[0]);
      }
      continue;
    }
    if (exists) {
      // A committed output is complete: it decodes to a picture.
      const QuietStandardError quiet;  // libtiff warns of tags it does not know
      Bitmap picture = LoadOwn(dir / line.output, line.outputCode);
      EXPECT_TRUE(HasPixels(picture.get())) << line.output << " does not decode";
    }
  }
  EXPECT_EQ(mismatches, 0) << "lines with an unexpected outcome (the first 20 are shown)";
  EXPECT_EQ(HiddenFiles(dir.path()), std::vector<std::string>{});
  ::testing::Test::RecordProperty("peak_bytes", std::to_string(run.peakBytes));
  ::testing::Test::RecordProperty("baseline_peak_bytes", std::to_string(baseline.peakBytes));
  std::cout << "[ measured ] " << corpus.size() << " damaged " << source.format << " files, "
            << lines.size() << " jobs: peak resident " << (run.peakBytes >> 10)
            << " KiB (one intact job: " << (baseline.peakBytes >> 10) << " KiB); jobs";
  for (const auto& [result, count] : tally) std::cout << ", " << Name(result) << " " << count;
  std::cout << "\n";
  if (LimitsWork()) {
    EXPECT_LE(run.peakBytes, baseline.peakBytes + kPeakAboveBaseline);
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, DamagedFilesTest,
                         ::testing::Values(Source{"PNG", "png", FormatCode::kPng, 33},
                                           Source{"B15", "b15", FormatCode::kB15, 8},
                                           Source{"TGF", "tgf", FormatCode::kTgf, 4}),
                         [](const auto& info) { return std::string(info.param.format); });

}  // namespace
}  // namespace imgbatch::testing
