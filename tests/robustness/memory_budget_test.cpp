// The memory budget through the real tool: a job whose header declares more than the budget is
// run-time error 7 before it allocates anything (at -j1, at -jN and in a dry run alike), jobs
// that fit one at a time but not together wait for each other, and an allocation that fails
// inside the image library is error 7 as well.
#include <gtest/gtest.h>

#include "robust_support.h"

namespace imgbatch::testing {
namespace {

namespace fs = std::filesystem;

void Put16(std::vector<std::uint8_t>& bytes, std::uint32_t value) {
  bytes.push_back(static_cast<std::uint8_t>(value & 0xFF));
  bytes.push_back(static_cast<std::uint8_t>(value >> 8));
}
void Put32(std::vector<std::uint8_t>& bytes, std::uint32_t value) {
  Put16(bytes, value & 0xFFFF);
  Put16(bytes, value >> 16);
}

// A 138-byte baseline TIFF of 100000 x 100000 grey pixels whose one strip holds 4 bytes:
// header, a directory of 10 entries, then the strip.
std::vector<std::uint8_t> TiffBomb() {
  constexpr std::uint32_t kSide = 100000;
  constexpr std::uint16_t kShort = 3, kLong = 4;
  struct Entry {
    std::uint16_t tag, type;
    std::uint32_t value;
  };
  const Entry entries[] = {
      {256, kLong, kSide}, {257, kLong, kSide}, {258, kShort, 8}, {259, kShort, 1},
      {262, kShort, 1},    {273, kLong, 134},   {277, kShort, 1}, {278, kLong, kSide},
      {279, kLong, 4},     {284, kShort, 1},
  };
  std::vector<std::uint8_t> bytes = {'I', 'I', 42, 0};
  Put32(bytes, 8);
  Put16(bytes, static_cast<std::uint32_t>(std::size(entries)));
  for (const Entry& entry : entries) {
    Put16(bytes, entry.tag);
    Put16(bytes, entry.type);
    Put32(bytes, 1);
    if (entry.type == kShort) {
      Put16(bytes, entry.value);
      Put16(bytes, 0);
    } else {
      Put32(bytes, entry.value);
    }
  }
  Put32(bytes, 0);  // no next directory
  for (int i = 0; i < 4; ++i) bytes.push_back(0x80);
  return bytes;
}

// A well-formed TGF of a fully transparent side x side picture: level-31 runs carry no colour,
// so the file is small however large the picture.
void WriteTransparentTgf(const fs::path& path, std::int32_t side) {
  std::vector<std::uint8_t> bytes;
  Put16(bytes, static_cast<std::uint32_t>(side));
  Put16(bytes, static_cast<std::uint32_t>(side));
  for (std::int32_t row = 0; row < side; ++row) {
    for (std::int32_t left = side; left > 0; left -= 255) {
      bytes.push_back(31);
      bytes.push_back(static_cast<std::uint8_t>(std::min(left, 255)));
    }
  }
  bytes.push_back(0);
  WriteBytes(path, bytes);
}

bool StartsWith(const std::string& text, const std::string& start) {
  return text.rfind(start, 0) == 0;
}

struct RefusalCase {
  const char* name;
  std::vector<std::string> options;
};

class OverBudgetTest : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(OverBudgetTest, TiffBombIsErrorSevenBeforeAnythingIsAllocated) {
  TempDir dir;
  const std::vector<std::uint8_t> bomb = TiffBomb();
  ASSERT_EQ(bomb.size(), 138u);
  WriteBytes(dir / "bomb.tif", bomb);
  PngSuiteCopy(dir.path(), "basn6a08.png", "good.png");
  std::vector<std::string> options = GetParam().options;
  options.insert(options.end(), {"-k", "--memory", "4G"});
  Launch launch;
  // Far below the picture: the job must not even try.
  if (LimitsWork()) launch.addressSpaceBytes = std::uint64_t{2} << 30;
  const ToolRun run =
      RunListLimited(dir.path(), {"bomb.tif,TIFF,out.png,PNG,-1", "good.png,PNG,good.bmp,BMP,-1"},
                     options, launch);
  ASSERT_FALSE(run.timedOut);
  EXPECT_EQ(run.status, options.front() == "-n" ? 3 : 1) << run.err;
  const auto messages = MessagesByLine(run.err);
  ASSERT_TRUE(messages.count(1)) << run.err;
  EXPECT_TRUE(StartsWith(messages.at(1).front(),
                         "run-time error 7: Out of memory: 'bomb.tif' is a 100000 x 100000 "
                         "picture: the job needs "))
      << run.err;
  EXPECT_NE(messages.at(1).front().find(", more than the memory budget of 4.0 GiB"),
            std::string::npos)
      << run.err;
  EXPECT_FALSE(messages.count(2)) << run.err;
  EXPECT_FALSE(fs::exists(dir / "out.png"));
  EXPECT_EQ(fs::exists(dir / "good.bmp"), options.front() != "-n");
  EXPECT_EQ(HiddenFiles(dir.path()), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Table, OverBudgetTest,
                         ::testing::Values(RefusalCase{"OneJobAtATime", {"-j", "1"}},
                                           RefusalCase{"ThreeAtOnce", {"-j", "3"}},
                                           RefusalCase{"DryRun", {"-n", "-j", "2"}}),
                         testing::CaseName());

// Three 6000 x 6000 TGF bombs (140 MB each as 32-bit pictures, 280 KB on disk): a job needs
// some 154 MiB, so that 250 MiB hold one at a time and 100 MiB none.
constexpr std::int32_t kBombSide = 6000;

class TgfBombTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"a.tgf", "b.tgf", "c.tgf"}) WriteTransparentTgf(dir / name, kBombSide);
  }
  ToolRun Run(const std::string& memory, const std::vector<std::string>& more = {}) {
    std::vector<std::string> options = {"-j", "3", "-v", "--memory", memory};
    options.insert(options.end(), more.begin(), more.end());
    return RunListLimited(
        dir.path(), {"a.tgf,TGF,a.bmp,BMP,-1", "b.tgf,TGF,b.bmp,BMP,-1", "c.tgf,TGF,c.bmp,BMP,-1"},
        options);
  }
  TempDir dir;
};

TEST_F(TgfBombTest, AllRefusedWhenEachAloneIsOverTheBudget) {
  const ToolRun run = Run("100M", {"-k"});
  ASSERT_FALSE(run.timedOut);
  EXPECT_EQ(run.status, 1) << run.err;
  const auto messages = MessagesByLine(run.err);
  for (std::int64_t line = 1; line <= 3; ++line) {
    ASSERT_TRUE(messages.count(line)) << run.err;
    EXPECT_TRUE(StartsWith(messages.at(line).front(), "run-time error 7: Out of memory: '"))
        << run.err;
  }
  for (const char* name : {"a.bmp", "b.bmp", "c.bmp"}) EXPECT_FALSE(fs::exists(dir / name));
}

TEST_F(TgfBombTest, QueuedWhenOneFitsButNotTwo) {
  const ToolRun run = Run("250M");
  ASSERT_FALSE(run.timedOut);
  EXPECT_EQ(run.status, 0) << run.err;
  int waited = 0;
  for (const auto& [line, texts] : MessagesByLine(run.err)) {
    for (const std::string& text : texts) waited += StartsWith(text, "waited for memory: ");
  }
  // Whichever goes first, the other two wait for it (and the last for the second).
  EXPECT_GE(waited, 2) << run.err;
  for (const char* name : {"a.bmp", "b.bmp", "c.bmp"}) EXPECT_TRUE(fs::exists(dir / name));
  // With room for all three, none waits.
  const ToolRun roomy = Run("4G");
  EXPECT_EQ(roomy.status, 0) << roomy.err;
  EXPECT_EQ(roomy.err.find("waited for memory"), std::string::npos) << roomy.err;
}

// The TIFF bomb within the budget: the library's allocation of its picture fails under the
// address-space limit.
TEST(FailedAllocationTest, LibraryAllocationFailureIsErrorSeven) {
  if (!LimitsWork()) GTEST_SKIP() << "address-space limits do not work under the sanitizers";
  TempDir dir;
  WriteBytes(dir / "big.tif", TiffBomb());
  Launch launch;
  launch.addressSpaceBytes = std::uint64_t{768} << 20;
  const ToolRun run = RunListLimited(dir.path(), {"big.tif,TIFF,out.png,PNG,-1"},
                                     {"-j", "1", "--memory", "1000G"}, launch);
  ASSERT_FALSE(run.timedOut);
  EXPECT_EQ(run.status, 3) << run.err;
  const auto messages = MessagesByLine(run.err);
  ASSERT_TRUE(messages.count(1)) << run.err;
  EXPECT_TRUE(StartsWith(messages.at(1).front(), "run-time error 7: Out of memory")) << run.err;
  EXPECT_EQ(run.err.find("no picture"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace imgbatch::testing
