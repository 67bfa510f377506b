// Lists that fail while they are read, lists that are no lists, lists from pipes that take their
// time, inputs that change while they are read, and a descriptor limit below the jobs asked for.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "robust_support.h"

namespace imgbatch::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool HasStrace() {
  return std::system("command -v strace > /dev/null 2>&1") == 0;
}

// The tool started by /bin/sh -c COMMAND in `folder`; "$TOOL" in the command is the tool.
Launch ShellLaunch(const fs::path& folder, const std::string& command) {
  Launch launch;
  launch.program = "/bin/sh";
  launch.args = {"-c", command};
  launch.cwd = folder;
  launch.environment = {"TOOL=" + ToolPath().string()};
  return launch;
}

TEST(ListReadErrorTest, StopsAtTheCutLineWithTheReason) {
  if (!HasStrace()) GTEST_SKIP() << "strace is not installed";
  // 400 lines of 431 bytes: the first read (64 KiB) ends inside a line, the second fails.
  TempDir dir;
  std::vector<std::string> lines;
  for (int i = 1; i <= 400; ++i) {
    lines.push_back("missing/" + std::string(400, 'm') + std::to_string(100 + i) +
                    ".png,PNG,out.png,PNG,-1");
  }
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  WriteText(dir / "list.lst", text);
  const ToolRun run = RunLimited(ShellLaunch(
      dir.path(),
      "ASAN_OPTIONS=detect_leaks=0 exec strace -qq -o /dev/null -e inject=read:error=EIO:when=2 -P "
      "list.lst \"$TOOL\" list.lst"));
  EXPECT_EQ(run.status, 3) << run.err.substr(run.err.size() > 400 ? run.err.size() - 400 : 0);
  const auto messages = MessagesByLine(run.err);
  // Every line has the same length: the first line that the first read did not hold whole.
  const auto expectedCut = static_cast<std::int64_t>(64 * 1024 / (lines[0].size() + 1) + 1);
  ASSERT_EQ(messages.count(expectedCut), 1u);
  EXPECT_EQ(messages.at(expectedCut),
            std::vector<std::string>{"cannot read the list: Input/output error"});
  // Every line before it ran (and was skipped: its input is missing); none after it.
  for (std::int64_t line = 1; line < expectedCut; ++line) {
    ASSERT_EQ(messages.count(line), 1u) << line;
    EXPECT_NE(messages.at(line)[0].find("skipped: input"), std::string::npos);
  }
  EXPECT_EQ(messages.rbegin()->first, expectedCut);
  EXPECT_NE(run.err.find(std::to_string(expectedCut - 1) + " skipped, 0 failed"),
            std::string::npos);
}

struct UnreadableListCase {
  const char* name;
  const char* command;
  int status;
  const char* message;
};

class UnreadableListTest : public ::testing::TestWithParam<UnreadableListCase> {};

TEST_P(UnreadableListTest, StopsWithTheReason) {
  TempDir dir;
  Launch launch = ShellLaunch(dir.path(), GetParam().command);
  launch.timeLimit = 20s;
  if (LimitsWork()) launch.addressSpaceBytes = std::uint64_t{1} << 30;
  const ToolRun run = RunLimited(launch);
  EXPECT_FALSE(run.timedOut);
  EXPECT_EQ(run.status, GetParam().status) << run.err;
  EXPECT_NE(run.err.find(GetParam().message), std::string::npos) << run.err;
}

INSTANTIATE_TEST_SUITE_P(
    Table, UnreadableListTest,
    ::testing::Values(
        UnreadableListCase{"ClosedInput", "exec \"$TOOL\" - <&-", 2,
                           "imgbatch: -: cannot read the list: Bad file descriptor\n"},
        UnreadableListCase{"FolderAsInput", "exec \"$TOOL\" - < .", 2,
                           "imgbatch: -: cannot read the list: Is a directory\n"},
        UnreadableListCase{"EndlessZeros", "exec \"$TOOL\" - < /dev/zero", 3,
                           "imgbatch: -:1: a line is longer than 1 MiB: this does not look like a "
                           "list file\n"}),
    testing::CaseName());

TEST(ListFromPipeTest, JobsStartAsSoonAsTheirLineIsComplete) {
  TempDir dir;
  PngSuiteCopy(dir.path(), "basn6a08.png", "in.png");
  RunningTool tool(ShellLaunch(dir.path(),
                               "(echo in.png,PNG,first.png,PNG,-1; sleep 4; "
                               "echo in.png,PNG,second.png,PNG,-1) | \"$TOOL\" -"));
  // The first output must not wait for the second line (4 s later).
  const auto until = std::chrono::steady_clock::now() + 3s;
  while (!fs::exists(dir / "first.png") && std::chrono::steady_clock::now() < until) {
    tool.Pump(20ms);
  }
  EXPECT_TRUE(fs::exists(dir / "first.png"));
  EXPECT_FALSE(fs::exists(dir / "second.png"));
  const ToolRun run = tool.Finish();
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(fs::exists(dir / "second.png"));
}

TEST(ListFromPipeTest, InterruptWhileWaitingForTheNextLine) {
  TempDir dir;
  PngSuiteCopy(dir.path(), "basn6a08.png", "in.png");
  RunningTool tool(ShellLaunch(dir.path(),
                               "(echo in.png,PNG,first.png,PNG,-1; sleep 30) | "
                               "\"$TOOL\" -"));
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (!fs::exists(dir / "first.png") && std::chrono::steady_clock::now() < until) {
    tool.Pump(20ms);
  }
  ASSERT_TRUE(fs::exists(dir / "first.png"));
  tool.Signal(SIGINT, true);
  const ToolRun run = tool.Finish();
  EXPECT_FALSE(run.timedOut);
  EXPECT_NE(run.err.find("imgbatch: interrupted (Interrupt); 1 outputs written"), std::string::npos)
      << run.err;
}

TEST(FifoOutputTest, InterruptWhileTheFifoWaitsForAReader) {
  TempDir dir;
  PngSuiteCopy(dir.path(), "basn6a08.png", "in.png");
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0644), 0);
  WriteText(dir / "list.lst", "in.png,PNG,pipe,BMP,-1\n");
  Launch launch;
  launch.cwd = dir.path();
  launch.args = {"list.lst"};
  RunningTool tool(launch);
  tool.Pump(500ms);  // the output is done and its commit waits for the FIFO's reader
  tool.Signal(SIGINT, false);
  const ToolRun run = tool.Finish();
  EXPECT_FALSE(run.timedOut);
  EXPECT_EQ(run.status, 130) << run.err;
  EXPECT_TRUE(fs::is_fifo(dir / "pipe"));
  EXPECT_EQ(HiddenFiles(dir.path()), std::vector<std::string>{});
}

struct ShrinkingCase {
  const char* name;
  const char* format;
  const char* extension;
};

class ShrinkingInputTest : public ::testing::TestWithParam<ShrinkingCase> {};

TEST_P(ShrinkingInputTest, IsReadAsItIsNotPaddedWithZeros) {
  if (!LimitsWork()) GTEST_SKIP() << "no preloaded wrapper under the sanitizers";
  TempDir dir;
  PngSuiteCopy(dir.path(), "basn6a08.png", "in.png");
  const std::string format = GetParam().format;
  const std::string input = std::string("shrinks-in.") + GetParam().extension;
  ASSERT_EQ(RunListLimited(dir.path(), {"in.png,PNG," + input + "," + format + ",-1"}, {}).status,
            0);
  // The wrapper cuts the file to half as the tool opens it.
  Launch launch;
  launch.environment = {"LD_PRELOAD=" + ShrinkWrapperPath().string()};
  const ToolRun run =
      RunListLimited(dir.path(), {input + "," + format + ",out.png,PNG,-1"}, {}, launch);
  EXPECT_EQ(run.status, 3) << run.err;
  EXPECT_NE(run.err.find("run-time error 9: Subscript out of range"), std::string::npos) << run.err;
  EXPECT_FALSE(fs::exists(dir / "out.png"));
}

INSTANTIATE_TEST_SUITE_P(Table, ShrinkingInputTest,
                         ::testing::Values(ShrinkingCase{"B15", "B15", "b15"},
                                           ShrinkingCase{"TGF", "TGF", "tgf"}),
                         testing::CaseName());

TEST(DescriptorLimitTest, RunsAsManyWorkersAsDescriptorsAllow) {
  TempDir dir;
  PngSuiteCopy(dir.path(), "basn6a08.png", "in.png");
  std::string text;
  for (int i = 0; i < 400; ++i) text += "in.png,PNG,o" + std::to_string(i) + ".bmp,BMP,-1\n";
  WriteText(dir / "list.lst", text);
  const ToolRun run =
      RunLimited(ShellLaunch(dir.path(), "ulimit -n 256 && exec \"$TOOL\" -v -j300 list.lst"));
  EXPECT_EQ(run.status, 0) << run.err.substr(0, 400);
  EXPECT_NE(run.err.find("jobs at once, not 300: the limit of open files is 256\n"),
            std::string::npos)
      << run.err.substr(0, 400);
  EXPECT_NE(run.err.find("400 written, 0 skipped, 0 failed"), std::string::npos);
}

}  // namespace
}  // namespace imgbatch::testing
