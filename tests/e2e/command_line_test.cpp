// The tool's command line, run for real.
#include <gtest/gtest.h>

#include "e2e_support.h"

namespace imgbatch::testing {
namespace {

TEST(CommandLineTest, NoArgumentShowsTheSevenLineUsageAndExits2) {
  TempDir dir;
  const ToolResult result = RunTool({}, dir.path());
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err,
            "Command Line: imgbatch [ConvertListFile].lst\n"
            "\n"
            "ConvertListFile Format:\n"
            "InputFileName,InputFileNameFormat,OutputFileName,OutputFileNameFormat,Transparent\n"
            "Support Format: BMP,ICO,JPEG,PNG,TIFF,GIF,B15,TGF\n"
            "\n"
            "This software uses the FreeImage open source image library.\n");
  EXPECT_TRUE(dir.Names().empty());
}

TEST(CommandLineTest, HelpAndVersionGoToStandardOutput) {
  TempDir dir;
  const ToolResult help = RunTool({"--help"}, dir.path());
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("--jobs"), std::string::npos);
  EXPECT_NE(help.out.find("InputFileName,InputFileNameFormat"), std::string::npos);
  const ToolResult version = RunTool({"--version"}, dir.path());
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("imgbatch ", 0), 0u) << version.out;
  // The tool opens the image library only when it needs it; --version does.
  EXPECT_NE(version.out.find(std::string("(FreeImage ") + FreeImage_GetVersion() + ")"),
            std::string::npos)
      << version.out;
}

TEST(CommandLineTest, BadOptionIsOneLineAndExit2) {
  TempDir dir;
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--no-such-option", "a.lst"}, {"-j", "0", "a.lst"}, {"-j", "x", "a.lst"}}) {
    const ToolResult result = RunTool(args, dir.path());
    EXPECT_EQ(result.status, 2) << args[0];
    ASSERT_EQ(ErrLines(result).size(), 1u) << result.err;
    EXPECT_EQ(result.err.rfind("imgbatch: ", 0), 0u) << result.err;
  }
}

TEST(CommandLineTest, ArgumentsJoinWithBlanksIntoOnePath) {
  TempDir dir;
  CopyPngSuite(dir, "basn2c08.png", "in.png");
  WriteText(dir / "my list.lst", "in.png,PNG,out.bmp,BMP,-1\n");
  const ToolResult result = RunTool({"my", "list.lst"}, dir.path());
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(std::filesystem::exists(dir / "out.bmp"));
}

TEST(CommandLineTest, OpeningQuoteDropsTheLastCharacter) {
  TempDir dir;
  CopyPngSuite(dir, "basn2c08.png", "in.png");
  WriteText(dir / "a.ls", "in.png,PNG,out.bmp,BMP,-1\n");
  const ToolResult result = RunTool({"\"a.lst"}, dir.path());
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(std::filesystem::exists(dir / "out.bmp"));
}

TEST(CommandLineTest, DoubleDashEndsOptions) {
  TempDir dir;
  WriteText(dir / "-list.lst", "");
  EXPECT_EQ(RunTool({"--", "-list.lst"}, dir.path()).status, 0);
}

TEST(CommandLineTest, OneDoubleQuoteAloneIsError5) {
  TempDir dir;
  const ToolResult result = RunTool({"\""}, dir.path());
  EXPECT_EQ(result.status, 2);
  EXPECT_NE(result.err.find("run-time error 5: Invalid procedure call or argument"),
            std::string::npos)
      << result.err;
}

TEST(CommandLineTest, MissingListFileExits2WithAMessage) {
  TempDir dir;
  for (const std::string name : {"none.lst", "\"\"", ".hidden.lst", "folder"}) {
    std::filesystem::create_directory(dir / "folder");
    WriteText(dir / ".hidden.lst", "");
    const ToolResult result = RunTool({name}, dir.path());
    EXPECT_EQ(result.status, 2) << name;
    ASSERT_EQ(ErrLines(result).size(), 1u) << result.err;
    EXPECT_NE(result.err.find("list file not found"), std::string::npos) << result.err;
  }
}

TEST(CommandLineTest, EmptyListFileDoesNothingAndSucceeds) {
  TempDir dir;
  const ToolResult result = RunList(dir, {});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"list.lst"});
}

}  // namespace
}  // namespace imgbatch::testing
