// The list as the share plan reads it (its keys must be the batch's own), and line selections.
#include "driver/share_run.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "driver/path_key.h"
#include "support/test_support.h"

namespace imgbatch {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::WriteText;

std::vector<ShardLine> ReadLines(const fs::path& list) {
  std::FILE* file = std::fopen(list.c_str(), "rb");
  EXPECT_NE(file, nullptr);
  std::vector<ShardLine> lines;
  ForEachShardLine(fileno(file), [&](const ShardLine& line) { lines.push_back(line); });
  std::fclose(file);
  return lines;
}

KeyedLines ReadKeyed(const fs::path& list, std::int64_t expected) {
  std::FILE* file = std::fopen(list.c_str(), "rb");
  EXPECT_NE(file, nullptr);
  KeyedLines lines = ReadShardLines(fileno(file), expected);
  std::fclose(file);
  return lines;
}

// The keys that lead two lines into one group must be those the batch compares, for every kind
// of path: in folders that exist or not, through symbolic links to files and to folders, with
// "." and "..", a trailing slash, a bare name, and "//".
TEST(ReadShardLinesTest, KeysAreTheBatchsPathKeys) {
  TempDir dir;
  const std::string d = dir.path().string();
  fs::create_directories(dir / "real" / "sub");
  WriteText(dir / "real" / "a.png", "12345");
  fs::create_directory_symlink(dir / "real", dir / "linked");
  fs::create_symlink(dir / "real" / "a.png", dir / "real" / "alias.png");
  fs::create_symlink(dir / "real" / "nowhere.png", dir / "real" / "dangling.png");
  const std::vector<std::string> paths = {
      d + "/real/a.png",
      d + "/linked/a.png",
      d + "/real/alias.png",
      d + "/real/dangling.png",
      d + "/real/sub/../a.png",
      d + "/real/./a.png",
      d + "/real/sub/..",
      d + "/real/sub/.",
      d + "/real/",
      d + "/missing/x/y.png",
      d + "//real//a.png",
      "bare-name.png",
      "../" + fs::path(d).filename().string() + "/real/a.png",
      d + "/linked/sub/../a.png",
  };
  std::string list;
  for (const auto& path : paths) list += path + ",PNG," + path + ",PNG,-1\n";
  WriteText(dir / "list.lst", list);
  const auto lines = ReadLines(dir / "list.lst");
  ASSERT_EQ(lines.size(), paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    SCOPED_TRACE(paths[i]);
    EXPECT_EQ(lines[i].line, static_cast<std::int64_t>(i + 1));
    EXPECT_TRUE(lines[i].prepared);
    EXPECT_EQ(lines[i].inputKey, PathKey(paths[i]));
    EXPECT_EQ(lines[i].outputKey, PathKey(paths[i]));
  }
  EXPECT_EQ(lines[0].inputBytes, 5u);
  EXPECT_EQ(lines[2].inputBytes, 5u);  // through the link
  EXPECT_EQ(lines[3].inputBytes, 0u);  // a link to nothing
  EXPECT_EQ(lines[9].inputBytes, 0u);
}

TEST(ReadShardLinesTest, WildcardsAndLinesThatAreNoJobs) {
  TempDir dir;
  const std::string d = dir.path().string();
  fs::create_directories(dir / "w");
  WriteText(dir / "list.lst", d + "/w/*.png,PNG,o.png,PNG,-1\n\n" + d + "/a.png,PNG,b.png\n" + d +
                                  "/a.png,PNG,b.png,PNG,x\n" + d + "/a?.png,PNG,b.png,PNG,300\n");
  const auto lines = ReadLines(dir / "list.lst");
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_TRUE(lines[0].wildcardInput);
  EXPECT_EQ(lines[0].wildcardFolderKey, PathKey(d + "/w"));
  EXPECT_FALSE(lines[1].prepared);  // blank
  EXPECT_FALSE(lines[2].prepared);  // three fields
  EXPECT_FALSE(lines[3].prepared);  // T is no number
  EXPECT_TRUE(lines[4].prepared);   // T above 255 is an error only for a picture
  EXPECT_EQ(lines[4].wildcardFolderKey, PathKey(d));
}

// A list of many batches, read on several threads, gives the lines in list order with the plan
// their keys give: chains and rewrites that cross from one batch to the next stay in one group.
TEST(ReadShardLinesTest, ManyBatchesKeepOrderAndGroups) {
  TempDir dir;
  const std::string d = dir.path().string();
  for (int folder = 0; folder < 7; ++folder) fs::create_directories(dir / std::to_string(folder));
  WriteText(dir / "5" / "in-5.png", "1234567");
  constexpr int kLines = 100'000;
  std::string list;
  list.reserve(kLines * 40);
  auto path = [&](int n, const char* kind) {
    return d + "/" + std::to_string(n % 9) + "/" + kind + "-" + std::to_string(n) + ".png";
  };
  for (int n = 0; n < kLines; ++n) {
    // Every seventh line reads what the line 40,000 before it wrote (a chain from batch to
    // batch), every eleventh writes over the output of the line 1,000 before it; the rest are
    // alone. Folders 7 and 8 do not exist.
    const std::string input = n % 7 == 0 && n >= 40'000 ? path(n - 40'000, "out") : path(n, "in");
    const std::string output = n % 11 == 0 && n >= 1'000 ? path(n - 1'000, "out") : path(n, "out");
    list += input + ",PNG," + output + ",BMP,-1\n";
    if (n == 50'000) list += "not a job\n";
  }
  WriteText(dir / "list.lst", list);
  const std::vector<ShardLine> lines = ReadLines(dir / "list.lst");
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kLines + 1));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    ASSERT_EQ(lines[i].line, static_cast<std::int64_t>(i + 1));
  }
  EXPECT_EQ(lines[5].inputKey, PathKey(path(5, "in")));
  EXPECT_EQ(lines[5].inputBytes, 7u);
  EXPECT_FALSE(lines[50'001].prepared);

  for (const std::int64_t expected : {std::int64_t{0}, std::int64_t{kLines + 1}}) {
    const KeyedLines keyed = ReadKeyed(dir / "list.lst", expected);
    ASSERT_EQ(keyed.lines.size(), lines.size());
    const ShardPlan fromKeyed = PlanShards(keyed, 16);
    const ShardPlan fromStrings = PlanShards(lines, 16);
    EXPECT_EQ(fromKeyed.shardOfLine, fromStrings.shardOfLine);
    EXPECT_EQ(FormatShardPlan(fromKeyed), FormatShardPlan(fromStrings));
  }
}

TEST(LineSelectionTest, AllNumbersSharesAndBoth) {
  const LineSelection all;
  EXPECT_TRUE(all.all());
  EXPECT_TRUE(all.Has(1));
  EXPECT_TRUE(all.Has(1'000'000));
  EXPECT_EQ(all.CountUpTo(7), 7);

  const LineSelection some = LineSelection::Of({5, 2, 9, 2});
  EXPECT_FALSE(some.all());
  for (std::int64_t line = 0; line <= 12; ++line) {
    EXPECT_EQ(some.Has(line), line == 2 || line == 5 || line == 9) << line;
  }
  EXPECT_EQ(some.CountUpTo(8), 2);
  EXPECT_EQ(some.CountUpTo(100), 3);
  EXPECT_EQ(some.Last(), 9);
  EXPECT_EQ(LineSelection::Of({}).Last(), 0);
  // A line far past any list's end costs nothing.
  const LineSelection far = LineSelection::Of({3, 999'999'999'999'999});
  EXPECT_TRUE(far.Has(999'999'999'999'999));
  EXPECT_FALSE(far.Has(4));
  EXPECT_EQ(far.CountUpTo(10), 1);
  EXPECT_FALSE(LineSelection::Of({}).Has(1));

  ShardPlan plan;
  plan.shards = 2;
  plan.shardOfLine = {0, 1, 1, 0, 1, 0, 0, 1, 1, 1};
  std::vector<KeyedLine> lines(10);
  for (std::size_t i = 0; i < lines.size(); ++i) lines[i].line = static_cast<std::int64_t>(i + 1);
  const LineSelection share = LineSelection::OfShare(plan, lines, 1);
  std::vector<std::int64_t> chosen;
  for (std::int64_t line = 1; line <= 10; ++line) {
    if (share.Has(line)) chosen.push_back(line);
  }
  EXPECT_EQ(chosen, (std::vector<std::int64_t>{2, 3, 5, 8, 9, 10}));
  const LineSelection both = share.And(some);
  EXPECT_TRUE(both.Has(2) && both.Has(5) && both.Has(9));
  EXPECT_FALSE(both.Has(3) || both.Has(1) || both.Has(10));
  EXPECT_EQ(all.And(some).CountUpTo(100), 3);
  EXPECT_EQ(some.And(all).CountUpTo(100), 3);
}

}  // namespace
}  // namespace imgbatch
