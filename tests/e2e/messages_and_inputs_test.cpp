// Messages that a file name cannot forge, paths that hold a NUL byte, inputs the library decodes
// only in part, and the smaller promises: help into a full disk, the dry run's reasons, empty
// own-format files.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "e2e_support.h"

namespace imgbatch::testing {
namespace {

namespace fs = std::filesystem;

class MessagesTest : public ::testing::Test {
 protected:
  void SetUp() override { CopyPngSuite(dir, "basn6a08.png", "in.png"); }
  TempDir dir;
};

TEST_F(MessagesTest, PathsAreEscapedInMessages) {
  const ToolResult result =
      RunList(dir, {"in\x1b[31mred.png,PNG,a.png,PNG,-1", "in\xff.png,PNG,a.png,PNG,-1",
                    "\xc3\xa9t\xc3\xa9.png,PNG,a.png,PNG,-1",
                    "in\x9b"
                    "2J.png,PNG,a.png,PNG,-1",
                    "in.png,PNG,tab\there/a.png,PNG,-1"});
  EXPECT_EQ(result.status, 1);
  const std::string where = " (relative to " + fs::canonical(dir.path()).string() + ")";
  EXPECT_EQ(MessageLines(result),
            (std::vector<std::string>{
                "imgbatch: list.lst:1: skipped: input 'in\\x1b[31mred.png' not found" + where,
                "imgbatch: list.lst:2: skipped: input 'in\\xff.png' not found" + where,
                "imgbatch: list.lst:3: skipped: input '\xc3\xa9t\xc3\xa9.png' not found" + where,
                "imgbatch: list.lst:4: skipped: input 'in\\x9b2J.png' not found" + where,
                "imgbatch: list.lst:5: not written: 'tab\\there/a.png' as PNG: No such file or "
                "directory"}));
  EXPECT_EQ(result.err.find('\x1b'), std::string::npos);
}

TEST_F(MessagesTest, PathWithANulByteIsNeitherCutNorUsed) {
  using namespace std::string_literals;
  fs::create_directory(dir / "o");
  const ToolResult result =
      RunList(dir,
              {"in.png,PNG,o/n\0ul2.png,PNG,-1"s, "in.png\0x,PNG,o/x.png,PNG,-1"s,
               "in.png,PNG,o/n\0ul.b15,B15,-1"s},
              {"-k"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(MessageLines(result),
            (std::vector<std::string>{
                "imgbatch: list.lst:1: not written: 'o/n\\x00ul2.png' as PNG: the path holds a "
                "NUL byte",
                "imgbatch: list.lst:2: skipped: input 'in.png\\x00x' not found (the path holds a "
                "NUL byte)",
                "imgbatch: list.lst:3: run-time error 75: Path/File access error: "
                "'o/n\\x00ul.b15': the path holds a NUL byte"}));
  EXPECT_EQ(dir.Names(), (std::vector<std::string>{"in.png", "list.lst", "o"}));
  EXPECT_TRUE(fs::is_empty(dir / "o"));
}

// A GIF whose first frame declares 2000 x 2000 pixels and holds no data at all (35 bytes).
std::vector<std::uint8_t> EmptyFrameGif() {
  std::vector<std::uint8_t> gif = {'G', 'I', 'F', '8', '9', 'a', 0xD0, 0x07, 0xD0, 0x07, 0, 0, 0};
  const std::vector<std::uint8_t> frame = {0x2C, 0, 0, 0, 0, 0xD0, 0x07, 0xD0, 0x07, 0, 2, 0, 0x3B};
  gif.insert(gif.end(), frame.begin(), frame.end());
  gif.resize(35, 0);
  return gif;
}

TEST_F(MessagesTest, PartialDecodesWarnAndAreCounted) {
  const ToolResult made =
      RunList(dir, {"in.png,PNG,whole.jpg,JPEG,-1", "in.png,PNG,whole.gif,GIF,-1",
                    "in.png,PNG,sound.tif,TIFF,-1"});
  ASSERT_EQ(made.status, 0) << made.err;
  std::vector<std::uint8_t> jpeg = ReadBytes(dir / "whole.jpg");
  // Cut in the middle of the coded data, after the start-of-scan marker (0xFF 0xDA).
  std::size_t scan = 0;
  for (std::size_t i = 0; i + 1 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xDA) scan = i;
  }
  ASSERT_GT(scan, 0u);
  jpeg.resize(scan + (jpeg.size() - scan) / 2);
  WriteBytes(dir / "cut.jpg", jpeg);
  WriteBytes(dir / "empty-frame.gif", EmptyFrameGif());

  const std::vector<std::string> lines = {
      "cut.jpg,JPEG,a.png,PNG,-1",   "empty-frame.gif,GIF,b.bmp,BMP,-1",
      "whole.jpg,JPEG,c.png,PNG,-1", "whole.gif,GIF,d.png,PNG,-1",
      "sound.tif,TIFF,e.png,PNG,-1",
  };
  const ToolResult result = RunList(dir, lines);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(MessageLines(result),
            (std::vector<std::string>{
                "imgbatch: list.lst:1: warning: 'cut.jpg' decoded in part: Premature end of JPEG "
                "file",
                "imgbatch: list.lst:2: warning: 'empty-frame.gif' decoded in part: its 0 bytes of "
                "data hold at most 0 of the frame's 2000 x 2000 pixels"}));
  EXPECT_EQ(
      ErrLines(result).back().rfind("imgbatch: 5 written, 0 skipped, 0 failed, 2 warnings in ", 0),
      0u)
      << result.err;
  for (const char* output : {"a.png", "b.bmp", "c.png", "d.png", "e.png"}) {
    EXPECT_TRUE(fs::is_regular_file(dir / output)) << output;
  }
  const ToolResult quiet = RunList(dir, lines, {"-q"});
  EXPECT_EQ(quiet.err, "");
}

TEST_F(MessagesTest, HelpAndVersionIntoAFullDiskFail) {
  for (const std::string option : {"--help", "--version"}) {
    const std::string command = "cd '" + dir.path().string() + "' && " + ToolPath().string() + " " +
                                option + " > /dev/full 2> err.txt";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2) << option;
    const std::string what = option == "--help" ? "the help" : "the version";
    EXPECT_EQ(ReadText(dir / "err.txt"),
              "imgbatch: cannot write " + what + ": No space left on device\n");
  }
}

TEST_F(MessagesTest, DryRunGivesTheRealRunsReason) {
  fs::copy_file(dir / "in.png", dir / "secret.png");
  ::chmod((dir / "secret.png").c_str(), 0);
  WriteText(dir / "list.lst", "secret.png,PNG,out.bmp,BMP,-1\n");
  const std::string answer = AsUnprivilegedUser(dir.path(), [&] {
    return RunTool({"list.lst"}, dir.path()).err + RunTool({"-n", "list.lst"}, dir.path()).err;
  });
  EXPECT_NE(answer.find("imgbatch: list.lst:1: no picture: 'secret.png' did not decode as PNG: "
                        "Permission denied\n"),
            std::string::npos)
      << answer;
  EXPECT_NE(answer.find("imgbatch: list.lst:1: no picture: 'secret.png' will not decode as PNG: "
                        "Permission denied\n"),
            std::string::npos)
      << answer;
}

TEST_F(MessagesTest, EmptyOwnFormatFileIsShorterThanItsHeader) {
  WriteText(dir / "empty.b15", "");
  WriteText(dir / "empty.tgf", "");
  for (const bool dryRun : {false, true}) {
    const ToolResult result =
        RunList(dir, {"empty.b15,B15,a.png,PNG,-1", "empty.tgf,TGF,b.png,PNG,-1"},
                dryRun ? std::vector<std::string>{"-k", "-n"} : std::vector<std::string>{"-k"});
    EXPECT_EQ(result.status, dryRun ? 3 : 1) << result.err;
    const std::vector<std::string> lines = ErrLines(result);
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.end() - 1),
              (std::vector<std::string>{
                  "imgbatch: list.lst:1: run-time error 9: Subscript out of range: a file of 0 "
                  "bytes is shorter than its header",
                  "imgbatch: list.lst:2: run-time error 9: Subscript out of range: a file of 0 "
                  "bytes is shorter than its header"}))
        << (dryRun ? "dry run" : "real run");
  }
}

}  // namespace
}  // namespace imgbatch::testing
