// What a shell user expects: progress on a terminal only, a summary, quiet and verbose, dry runs,
// keep-going, and a list from standard input.
#include <gtest/gtest.h>

#include <cstdlib>

#include "e2e_support.h"

namespace imgbatch::testing {
namespace {

namespace fs = std::filesystem;

class UnixToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CopyPngSuite(dir, "basn6a08.png", "in.png");
    WriteText(dir / "text.png", "not a picture");
  }
  TempDir dir;
};

// Runs the tool under a pseudo-terminal (util-linux `script`), with standard error on it.
std::string RunOnTerminal(const TempDir& dir, const std::string& args) {
  const std::string command = "cd '" + dir.path().string() + "' && TERM=xterm script -qec \"" +
                              ToolPath().string() + " " + args + "\" /dev/null > pty.out 2>&1";
  [[maybe_unused]] const int status = std::system(command.c_str());
  const std::string text = ReadText(dir / "pty.out");
  fs::remove(dir / "pty.out");
  return text;
}

bool HasScript() {
  return std::system("command -v script > /dev/null 2>&1") == 0;
}

TEST_F(UnixToolTest, ProgressLineOnlyOnATerminal) {
  if (!HasScript()) GTEST_SKIP() << "util-linux script is not installed";
  std::string list;
  for (int i = 0; i < 30; ++i) list += "in.png,PNG,o" + std::to_string(i) + ".bmp,BMP,-1\n";
  WriteText(dir / "list.lst", list);
  const std::string onTerminal = RunOnTerminal(dir, "-j1 list.lst");
  EXPECT_NE(onTerminal.find("30/30 100%"), std::string::npos) << onTerminal;
  EXPECT_NE(onTerminal.find("jobs/s"), std::string::npos) << onTerminal;
  EXPECT_NE(onTerminal.find("\r\033[K"), std::string::npos);
  const std::string suppressed = RunOnTerminal(dir, "--no-progress list.lst");
  EXPECT_EQ(suppressed.find("jobs/s"), std::string::npos) << suppressed;

  const ToolResult toPipe = RunTool({"list.lst"}, dir.path());
  EXPECT_EQ(toPipe.err.find("jobs/s"), std::string::npos) << toPipe.err;
  EXPECT_EQ(toPipe.err.find('\r'), std::string::npos);
  const ToolResult forced = RunTool({"--progress", "list.lst"}, dir.path());
  EXPECT_NE(forced.err.find("jobs/s"), std::string::npos) << forced.err;
}

TEST_F(UnixToolTest, SummaryCountsWrittenSkippedAndFailed) {
  const ToolResult result = RunList(dir, {"in.png,PNG,a.png,PNG,-1", "nope.png,PNG,b.png,PNG,-1",
                                          "text.png,PNG,c.png,PNG,-1", "in.png,PNG,d.png,PNG,-1"});
  EXPECT_EQ(result.status, 1);
  const auto lines = ErrLines(result);
  ASSERT_EQ(lines.size(), 3u) << result.err;
  EXPECT_EQ(lines.back().rfind("imgbatch: 2 written, 1 skipped, 1 failed in ", 0), 0u)
      << lines.back();
}

TEST_F(UnixToolTest, QuietKeepsOnlyErrors) {
  const ToolResult result = RunList(
      dir, {"nope.png,PNG,b.png,PNG,-1", "in.png,PNG,c.png,TGA,-1", "text.png,PNG,c.png,PNG,-1"},
      {"-q"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(
      ErrLines(result),
      std::vector<std::string>{
          "imgbatch: list.lst:3: no picture: 'text.png' did not decode as PNG: not a PNG file"});
}

TEST_F(UnixToolTest, VerboseTellsEveryJob) {
  const ToolResult result =
      RunList(dir, {"in.png,PNG,a.png,PNG,-1", "nope.png,PNG,b.png,PNG,-1"}, {"-v"});
  EXPECT_NE(result.err.find("imgbatch: list.lst:1: wrote 'a.png' (PNG) from 'in.png'"),
            std::string::npos)
      << result.err;
  EXPECT_NE(result.err.find("imgbatch: list.lst:2: skipped: input 'nope.png' not found"),
            std::string::npos);
}

TEST_F(UnixToolTest, KeepGoingEndsOnlyTheFailingJob) {
  const ToolResult result = RunList(dir,
                                    {"in.png,PNG,a.png,PNG,-1", "in.png,PNG,b.png,PNG,256", "",
                                     "in.png,PNG,d.png,PNG,x", "in.png,PNG,e.png,PNG,-1"},
                                    {"-k"});
  EXPECT_EQ(result.status, 1);
  const auto lines = MessageLines(result);
  ASSERT_EQ(lines.size(), 3u) << result.err;
  EXPECT_EQ(lines[0].rfind("imgbatch: list.lst:2: run-time error 6: Overflow", 0), 0u);
  EXPECT_EQ(lines[1].rfind("imgbatch: list.lst:3: run-time error 13: Type mismatch", 0), 0u);
  EXPECT_EQ(lines[2].rfind("imgbatch: list.lst:4: run-time error 13: Type mismatch", 0), 0u);
  EXPECT_TRUE(fs::exists(dir / "a.png"));
  EXPECT_FALSE(fs::exists(dir / "b.png"));
  EXPECT_TRUE(fs::exists(dir / "e.png"));
  EXPECT_TRUE(HiddenNames(dir).empty());
}

TEST_F(UnixToolTest, ListFromStandardInput) {
  const ToolResult result =
      RunTool({"-"}, dir.path(), "in.png,PNG,a.bmp,BMP,-1\nnope.png,PNG,b.png,PNG,-1\n");
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(fs::exists(dir / "a.bmp"));
  EXPECT_NE(result.err.find("imgbatch: -:2: skipped: input 'nope.png' not found"),
            std::string::npos)
      << result.err;
}

TEST_F(UnixToolTest, DryRunReportsEveryProblemAndWritesNothing) {
  WriteBytes(dir / "short.b15", {0x02, 0x00, 0x02, 0x00, 0, 0, 0, 0, 0xFF});
  const auto before = dir.Names();
  const ToolResult result = RunList(dir,
                                    {
                                        "in.png,PNG,a.png,PNG,-1",          // 1 fine
                                        "",                                 // 2 blank
                                        "in.png,PNG,b.png,PNG,x",           // 3 bad T
                                        "nope.png,PNG,c.png,PNG,-1",        // 4 missing input
                                        "in.png,PNG,d.png,TGA,-1",          // 5 unknown name
                                        "in.png,PNG,missing/e.png,PNG,-1",  // 6 no folder
                                        "in.png,PNG,a.png,BMP,-1",          // 7 same output as 1
                                        "text.png,PNG,f.png,PNG,-1",        // 8 will not decode
                                        "short.b15,B15,g.png,PNG,-1",       // 9 too short
                                        "a.png,PNG,h.png,PNG,-1",           // 10 made by line 1
                                        "in.png,PNG,i.b15,B15,-1",          // 11 fine
                                    },
                                    {"-n"});
  EXPECT_EQ(result.status, 3) << result.err;
  const std::string& err = result.err;
  for (const std::string expected :
       {"list.lst:2: run-time error 13", "list.lst:3: run-time error 13",
        "list.lst:4: skipped: input 'nope.png' not found", "list.lst:5: warning: format name 'TGA'",
        "list.lst:6: not written: 'missing/e.png'",
        "list.lst:7: warning: 'a.png' is also written by line 1",
        "list.lst:8: no picture: 'text.png' will not decode as PNG",
        "list.lst:9: run-time error 9"}) {
    EXPECT_NE(err.find(expected), std::string::npos) << expected << "\n" << err;
  }
  for (const std::string fine : {"list.lst:1:", "list.lst:10:", "list.lst:11:"}) {
    EXPECT_EQ(err.find(fine), std::string::npos) << fine << "\n" << err;
  }
  auto after = dir.Names();
  after.erase(std::remove(after.begin(), after.end(), "list.lst"), after.end());
  EXPECT_EQ(after, before);
}

TEST_F(UnixToolTest, DryRunOfAGoodListExitsZero) {
  const ToolResult result =
      RunList(dir, {"in.png,PNG,a.png,PNG,-1", "a.png,PNG,b.tgf,TGF,12"}, {"--dry-run"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_FALSE(fs::exists(dir / "a.png"));
  EXPECT_FALSE(fs::exists(dir / "b.tgf"));
}

}  // namespace
}  // namespace imgbatch::testing
