// Jobs side by side give what one job after another gives.
#include <gtest/gtest.h>

#include <map>

#include "e2e_support.h"

namespace imgbatch::testing {
namespace {

namespace fs = std::filesystem;

// Every file of the folder but the list, with its bytes.
std::map<std::string, std::vector<std::uint8_t>> Contents(const TempDir& dir) {
  std::map<std::string, std::vector<std::uint8_t>> contents;
  for (const auto& name : dir.Names()) {
    if (name != "list.lst") contents[name] = ReadBytes(dir / name);
  }
  return contents;
}

// A batch with chains (outputs read by later lines), rewrites of one output, a skipped input and
// a failing decode, over the PngSuite pictures.
std::vector<std::string> MixedBatch() {
  std::vector<std::string> lines;
  int i = 0;
  for (const auto& file : PngSuiteFiles()) {
    const std::string n = std::to_string(i++);
    lines.push_back(file.string() + ",PNG," + n + ".bmp,BMP,-1");
    lines.push_back(n + ".bmp,BMP," + n + ".tif,TIFF,-1");
    lines.push_back(n + ".tif,TIFF," + n + ".png,PNG,128");
    lines.push_back(n + ".png,PNG,shared.png,PNG,-1");
    if (i % 7 == 0) lines.push_back("missing" + n + ".png,PNG,x.png,PNG,-1");
    if (i % 11 == 0) lines.push_back("list.lst,PNG,y.png,PNG,-1");
  }
  lines.push_back("*.png,PNG,wild.bmp,BMP,-1");
  return lines;
}

// The messages with the run's own folder (named where a relative input was looked for) as DIR.
std::vector<std::string> MessagesIn(const ToolResult& result, const TempDir& dir) {
  std::vector<std::string> lines = MessageLines(result);
  const std::string folder = std::filesystem::canonical(dir.path()).string();
  for (std::string& line : lines) {
    for (std::size_t at = line.find(folder); at != std::string::npos; at = line.find(folder)) {
      line.replace(at, folder.size(), "DIR");
    }
  }
  return lines;
}

TEST(ParallelTest, ManyJobsAtOnceMatchOneAtATime) {
  TempDir serial, parallel;
  const auto lines = MixedBatch();
  const ToolResult one = RunList(serial, lines, {"-j", "1"});
  const ToolResult many = RunList(parallel, lines, {"-j", "8"});
  EXPECT_EQ(one.status, 1);
  EXPECT_EQ(many.status, one.status);
  EXPECT_EQ(MessagesIn(many, parallel), MessagesIn(one, serial));
  EXPECT_EQ(Contents(parallel), Contents(serial));
  EXPECT_TRUE(HiddenNames(parallel).empty());
}

TEST(ParallelTest, RunTimeErrorStopsAtTheSameLineAsOneAtATime) {
  TempDir serial, parallel;
  std::vector<std::string> lines;
  for (const auto& file : PngSuiteFiles()) {
    lines.push_back(file.string() + ",PNG," + file.stem().string() + ".png,PNG,-1");
  }
  lines.insert(lines.begin() + 20, PngSuiteFiles()[3].string() + ",PNG,bad.png,PNG,300");
  const ToolResult one = RunList(serial, lines, {"-j", "1"});
  const ToolResult many = RunList(parallel, lines, {"-j", "8"});
  EXPECT_EQ(one.status, 3);
  EXPECT_EQ(many.status, 3);
  EXPECT_EQ(MessagesIn(many, parallel), MessagesIn(one, serial));
  EXPECT_EQ(Contents(parallel), Contents(serial));
  EXPECT_EQ(Contents(serial).size(), 20u);
  EXPECT_TRUE(HiddenNames(parallel).empty());
}

}  // namespace
}  // namespace imgbatch::testing
