// Pictures at the limits of memory, through the real tool.
//
// A picture whose bitmap cannot be allocated ends its job with run-time error 7 "Out of memory",
// never with a crash: the tool runs under an address-space limit far below the picture. And a
// job's peak resident memory stays within about three times its 32-bit bitmap on every path
// through the own codecs (measured on a large picture: the peak of the tool and its worker).
#include <gtest/gtest.h>

#include <iostream>

#include "robust_support.h"

namespace imgbatch::testing {
namespace {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------------
// Pictures that cannot be allocated.

// 10000 x 10000 pixels need 400 MB as a 32-bit bitmap; the tool gets less address space than
// that, but plenty for itself and for the file of the own formats.
constexpr std::int32_t kHugeSide = 10000;
constexpr std::uint64_t kOwnFormatAddressSpace = 256ull << 20;
// A 24-bit PNG of that size decodes in 300 MB: within this limit, but its 32-bit copy is not.
constexpr std::uint64_t kLibraryAddressSpace = 512ull << 20;

// A B15 file of the full length its header announces, all holes but the header: 200 MB that
// cost no disk.
void WriteSparseB15(const fs::path& path, std::int32_t side) {
  WriteBytes(path, {static_cast<std::uint8_t>(side & 0xFF), static_cast<std::uint8_t>(side >> 8),
                    static_cast<std::uint8_t>(side & 0xFF), static_cast<std::uint8_t>(side >> 8), 0,
                    0, 0, 0});
  fs::resize_file(path, 8 + 2 * static_cast<std::uintmax_t>(side) * side);
}

// A well-formed TGF file of a fully transparent picture: level-31 runs carry no colour, so it is
// small (800 KB) however large the picture it describes.
void WriteTransparentTgf(const fs::path& path, std::int32_t side) {
  std::vector<std::uint8_t> bytes = {
      static_cast<std::uint8_t>(side & 0xFF), static_cast<std::uint8_t>(side >> 8),
      static_cast<std::uint8_t>(side & 0xFF), static_cast<std::uint8_t>(side >> 8)};
  for (std::int32_t row = 0; row < side; ++row) {
    for (std::int32_t left = side; left > 0; left -= 255) {
      bytes.push_back(31);
      bytes.push_back(static_cast<std::uint8_t>(std::min(left, 255)));
    }
  }
  bytes.push_back(0);
  WriteBytes(path, bytes);
}

// A 24-bit PNG of one colour: small on disk, 3 bytes a pixel once decoded.
void WriteOpaquePng(const fs::path& path, std::int32_t side) {
  Bitmap rgb(FreeImage_Allocate(side, side, 24));
  ASSERT_NE(rgb, nullptr);
  SavePng(rgb.get(), path);
}

struct HugeCase {
  const char* name;
  const char* input;
  const char* format;
  std::uint64_t addressSpace;
};

void PrintTo(const HugeCase& test, std::ostream* out) {
  *out << test.input;
}

class UnallocatablePictureTest : public ::testing::TestWithParam<HugeCase> {};

TEST_P(UnallocatablePictureTest, IsRunTimeError7AndNoCrash) {
  if (!LimitsWork()) GTEST_SKIP() << "address-space limits do not work under the sanitizers";
  const HugeCase& test = GetParam();
  TempDir dir;
  const fs::path input = dir / test.input;
  if (test.format == std::string("B15")) WriteSparseB15(input, kHugeSide);
  if (test.format == std::string("TGF")) WriteTransparentTgf(input, kHugeSide);
  if (test.format == std::string("PNG")) WriteOpaquePng(input, kHugeSide);
  Launch launch;
  launch.addressSpaceBytes = test.addressSpace;
  const ToolRun run = RunListLimited(
      dir.path(), {std::string(test.input) + "," + test.format + ",out.png,PNG,-1"}, {}, launch);
  ASSERT_FALSE(run.timedOut);
  EXPECT_EQ(run.status, 3) << run.err;
  const auto messages = MessagesByLine(run.err);
  ASSERT_TRUE(messages.count(1)) << run.err;
  EXPECT_EQ(messages.at(1).front().rfind("run-time error 7: Out of memory", 0), 0u) << run.err;
  EXPECT_FALSE(fs::exists(dir / "out.png"));
  EXPECT_EQ(HiddenFiles(dir.path()), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Table, UnallocatablePictureTest,
    ::testing::Values(HugeCase{"SparseB15", "huge.b15", "B15", kOwnFormatAddressSpace},
                      HugeCase{"TransparentTgf", "huge.tgf", "TGF", kOwnFormatAddressSpace},
                      HugeCase{"PngWhose32BitCopyDoesNotFit", "huge.png", "PNG",
                               kLibraryAddressSpace}),
    testing::CaseName());

// ---------------------------------------------------------------------------------------------
// Peak memory of one job on every path through the own codecs.

constexpr std::int32_t kLargeSide = 8000;
constexpr std::uint64_t kBitmapBytes = 4ull * kLargeSide * kLargeSide;  // 256 MB
// A job holds its bitmap, the file's bytes and, for a moment, a second bitmap (the library's
// 32-bit copy of what it decoded).
constexpr std::uint64_t kPeakBound = 3 * kBitmapBytes;

struct Step {
  const char* input;
  const char* inputFormat;
  const char* output;
  const char* outputFormat;
};

TEST(PeakMemoryTest, OneJobStaysWithinThreeBitmapsOnEveryOwnCodecPath) {
  if (!LimitsWork()) GTEST_SKIP() << "the sanitizers' shadow memory would be measured too";
  TempDir dir;
  SavePng(PatternBitmap(kLargeSide, kLargeSide).get(), dir / "large.png");
  // In this order: each step's input is made by an earlier one.
  const Step steps[] = {
      {"large.png", "PNG", "large.b15", "B15"}, {"large.png", "PNG", "large.tgf", "TGF"},
      {"large.b15", "B15", "b15.png", "PNG"},   {"large.tgf", "TGF", "tgf.png", "PNG"},
      {"large.b15", "B15", "b15.tgf", "TGF"},   {"large.tgf", "TGF", "tgf.b15", "B15"},
  };
  Launch launch;
  launch.timeLimit = std::chrono::seconds(120);
  for (const Step& step : steps) {
    const std::string line = std::string(step.input) + "," + step.inputFormat + "," + step.output +
                             "," + step.outputFormat + ",-1";
    const ToolRun run = RunListLimited(dir.path(), {line}, {"-j", "1"}, launch);
    ASSERT_FALSE(run.timedOut) << line;
    ASSERT_EQ(run.status, 0) << line << "\n" << run.err;
    const double ratio = static_cast<double>(run.peakBytes) / static_cast<double>(kBitmapBytes);
    std::cout << "[ measured ] " << step.inputFormat << " -> " << step.outputFormat << ": peak "
              << (run.peakBytes >> 20) << " MiB, " << ratio << " x the 32-bit bitmap\n";
    ::testing::Test::RecordProperty(
        std::string(step.inputFormat) + "_to_" + step.outputFormat + "_peak_bytes",
        std::to_string(run.peakBytes));
    EXPECT_LE(run.peakBytes, kPeakBound) << line;
  }
  EXPECT_EQ(HiddenFiles(dir.path()), std::vector<std::string>{});
}

}  // namespace
}  // namespace imgbatch::testing
