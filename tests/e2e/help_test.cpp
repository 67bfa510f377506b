// --help, --version and the progress line, as a user sees them.
#include <gtest/gtest.h>

#include <cstdlib>

#include "e2e_support.h"

namespace imgbatch::testing {
namespace {

namespace fs = std::filesystem;

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(HelpTest, HelpIsWrittenForThisTool) {
  TempDir dir;
  const ToolResult help = RunTool({"--help"}, dir.path());
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, "");
  const std::string& text = help.out;
  EXPECT_EQ(text.rfind("Usage: imgbatch [OPTIONS] [--] LIST\n", 0), 0u) << text;
  for (const std::string part :
       {"\nRunning:\n", "\nMessages:\n", "\nEncoders (for every job of the run):\n",
        "  -j, --jobs N ", "  -C DIR ", "  --make-list FORMAT DIR [T] -- FILE...",
        "  --jpeg-quality 1..100 ", "  --tiff-compression none|lzw|deflate|packbits|jpeg",
        "  -V, --version ", "BMP, ICO, JPEG or JPG, PNG, TIFF, GIF, B15, TGF, and UNKNOWN",
        "\nExit status:\n", "  3              a run-time error stopped the run",
        "  129, 130, 143  interrupted by SIGHUP", "See imgbatch(1)"}) {
    EXPECT_TRUE(Has(text, part)) << part << "\n" << text;
  }
  // None of the option library's own words.
  for (const std::string noise : {"INT:INT", "Excludes", "Options:", "Positionals:", "[1 - 4096]",
                                  "TEXT", "Usage: imgbatch [OPTIONS] [ARG"}) {
    EXPECT_FALSE(Has(text, noise)) << noise << "\n" << text;
  }
  // Groups come in their order, each option once.
  EXPECT_LT(text.find("\nRunning:"), text.find("\nMessages:"));
  EXPECT_LT(text.find("\nMessages:"), text.find("\nEncoders"));
  EXPECT_EQ(text.find("--keep-going"), text.rfind("--keep-going"));
  EXPECT_EQ(RunTool({"-h"}, dir.path()).out, text);
}

TEST(HelpTest, ShortVIsTheVersion) {
  TempDir dir;
  const ToolResult shortForm = RunTool({"-V"}, dir.path());
  EXPECT_EQ(shortForm.status, 0);
  EXPECT_EQ(shortForm.out, RunTool({"--version"}, dir.path()).out);
  EXPECT_EQ(shortForm.out.rfind("imgbatch ", 0), 0u) << shortForm.out;
}

class ProgressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir / kFolder);
    CopyPngSuite(dir, "basn2c08.png", std::string(kFolder) + "/the-file-name-at-the-end.png");
    std::string list;
    for (int i = 0; i < 3; ++i) {
      list += std::string(kFolder) + "/the-file-name-at-the-end.png,PNG,o" + std::to_string(i) +
              ".bmp,BMP,-1\n";
    }
    WriteText(dir / "list.lst", list);
  }
  static constexpr const char* kFolder =
      "a-folder-with-a-long-name/and-another-one-below-it/and-a-third-one-to-be-sure";
  TempDir dir;
};

// The progress lines drawn, without the messages after them.
std::vector<std::string> Drawn(const std::string& err) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < err.size()) {
    const std::size_t end = err.find_first_of("\r\n", start);
    const std::string piece = err.substr(start, end == std::string::npos ? end : end - start);
    if (Has(piece, "jobs/s")) lines.push_back(piece);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

TEST_F(ProgressTest, LongPathShowsItsEnd) {
  const ToolResult result = RunTool({"--progress", "-j1", "list.lst"}, dir.path());
  EXPECT_EQ(result.status, 0) << result.err;
  const auto lines = Drawn(result.err);
  ASSERT_FALSE(lines.empty()) << result.err;
  bool cut = false;
  for (std::string line : lines) {
    if (line.rfind("\033[K", 0) == 0) line.erase(0, 3);
    EXPECT_LE(line.size(), 79u) << line;
    if (Has(line, ": ...")) {
      cut = true;
      EXPECT_TRUE(line.ends_with("-to-be-sure/the-file-name-at-the-end.png")) << line;
    }
  }
  EXPECT_TRUE(cut) << result.err;
}

TEST_F(ProgressTest, DumbTerminalGetsNoEscapeSequences) {
  const char* before = std::getenv("TERM");
  const std::string saved = before ? before : "";
  ::setenv("TERM", "dumb", 1);
  const ToolResult dumb = RunTool({"--progress", "list.lst"}, dir.path());
  ::setenv("TERM", "xterm", 1);
  const ToolResult xterm = RunTool({"--progress", "list.lst"}, dir.path());
  if (before) {
    ::setenv("TERM", saved.c_str(), 1);
  } else {
    ::unsetenv("TERM");
  }
  EXPECT_TRUE(Has(dumb.err, "jobs/s")) << dumb.err;
  EXPECT_TRUE(Has(dumb.err, "\r"));
  EXPECT_FALSE(Has(dumb.err, "\033")) << dumb.err;
  EXPECT_TRUE(Has(xterm.err, "\r\033[K"));
}

TEST_F(ProgressTest, ProgressWinsOverQuiet) {
  const ToolResult both = RunTool({"-q", "--progress", "list.lst"}, dir.path());
  EXPECT_EQ(both.status, 0);
  EXPECT_TRUE(Has(both.err, "jobs/s")) << both.err;
  EXPECT_FALSE(Has(both.err, " written, ")) << both.err;  // -q still drops the summary
  const ToolResult quiet = RunTool({"-q", "list.lst"}, dir.path());
  EXPECT_EQ(quiet.err, "");
}

}  // namespace
}  // namespace imgbatch::testing
