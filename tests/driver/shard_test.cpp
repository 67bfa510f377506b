// The share plan: dependent lines stay together, shares balance, and the plan is the same
// whatever order the keys are met in.
#include "driver/shard.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <stdexcept>

namespace imgbatch {
namespace {

ShardLine Line(std::int64_t number, std::string input, std::string output,
               std::uint64_t bytes = 1000) {
  ShardLine line;
  line.line = number;
  line.inputKey = std::move(input);
  line.outputKey = std::move(output);
  line.inputBytes = bytes;
  return line;
}

ShardLine Wildcard(std::int64_t number, std::string folder, std::string output) {
  ShardLine line = Line(number, folder + "/*.png", std::move(output));
  line.wildcardInput = true;
  line.wildcardFolderKey = std::move(folder);
  return line;
}

ShardLine NotAJob(std::int64_t number, std::string input, std::string output) {
  ShardLine line = Line(number, std::move(input), std::move(output), 0);
  line.prepared = false;
  return line;
}

std::int64_t DependentLines(const ShardPlan& plan) {
  std::int64_t total = 0;
  for (const ShareStats& share : plan.shares) total += share.dependentLines;
  return total;
}

std::uint64_t PlannedBytes(const ShardPlan& plan) {
  std::uint64_t total = 0;
  for (const ShareStats& share : plan.shares) total += share.inputBytes;
  return total;
}

// --- small lists, each showing one rule ------------------------------------------------------

struct RuleCase {
  const char* name;
  std::vector<ShardLine> lines;
  std::int64_t groups;
  std::int64_t dependentLines;
  std::uint64_t countedBytes;  // input bytes the plan counts
};

class ShardRuleTest : public ::testing::TestWithParam<RuleCase> {};

TEST_P(ShardRuleTest, GroupsAndDependentLines) {
  const RuleCase& c = GetParam();
  // As many shares as lines: only dependence keeps two lines together.
  const ShardPlan plan = PlanShards(c.lines, static_cast<std::int32_t>(c.lines.size()));
  EXPECT_EQ(plan.groups, c.groups);
  EXPECT_EQ(DependentLines(plan), c.dependentLines);
  EXPECT_EQ(PlannedBytes(plan), c.countedBytes);
  std::int64_t nonEmpty = 0;
  for (const ShareStats& share : plan.shares) nonEmpty += share.lines > 0 ? 1 : 0;
  EXPECT_EQ(nonEmpty, c.groups);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ShardRuleTest,
    ::testing::Values(
        RuleCase{"IndependentLinesSplit", {Line(1, "/a", "/b"), Line(2, "/c", "/d")}, 2, 0, 2000},
        RuleCase{"ReadsAnEarlierOutput", {Line(1, "/a", "/b"), Line(2, "/b", "/c")}, 1, 1, 1000},
        RuleCase{"ChainOfThree",
                 {Line(1, "/a", "/b"), Line(2, "/b", "/c"), Line(3, "/c", "/d")},
                 1,
                 2,
                 1000},
        RuleCase{"ReadsALaterOutput", {Line(1, "/b", "/c"), Line(2, "/a", "/b")}, 1, 1, 1000},
        RuleCase{"SameOutput", {Line(1, "/a", "/o"), Line(2, "/b", "/o")}, 1, 1, 2000},
        RuleCase{
            "OverwritesAnEarlierInput", {Line(1, "/a", "/b"), Line(2, "/c", "/a")}, 1, 1, 1000},
        RuleCase{
            "SameInputOnlyIsIndependent", {Line(1, "/a", "/b"), Line(2, "/a", "/c")}, 2, 0, 2000},
        RuleCase{"InPlaceRewrite", {Line(1, "/a", "/a")}, 1, 0, 0},
        RuleCase{"WildcardAfterWriterIntoItsFolder",
                 {Line(1, "/x", "/d/new.png"), Wildcard(2, "/d", "/out")},
                 1,
                 1,
                 1000},
        RuleCase{"WriterIntoFolderAfterWildcard",
                 {Wildcard(1, "/d", "/out"), Line(2, "/x", "/d/new.png")},
                 1,
                 1,
                 1000},
        RuleCase{"WildcardInAnotherFolder",
                 {Line(1, "/x", "/e/new.png"), Wildcard(2, "/d", "/out")},
                 2,
                 0,
                 2000},
        RuleCase{"SubfolderIsNotTheFolder",
                 {Line(1, "/x", "/d/sub/new.png"), Wildcard(2, "/d", "/out")},
                 2,
                 0,
                 2000},
        RuleCase{"TwoWildcardsOneFolderNoWriter",
                 {Wildcard(1, "/d", "/o1"), Wildcard(2, "/d", "/o2")},
                 2,
                 0,
                 2000},
        RuleCase{"NotAJobStandsAlone",
                 {Line(1, "/a", "/b"), NotAJob(2, "/b", "/c"), Line(3, "/z", "/c")},
                 3,
                 0,
                 2000},
        RuleCase{"EmptyKeysJoinNothing",
                 {Line(1, "", "/b"), Line(2, "", "/c"), Line(3, "/d", "")},
                 3,
                 0,
                 3000}),
    [](const auto& info) { return std::string(info.param.name); });

// --- random lists: every dependent pair lands in one share -----------------------------------

struct RandomList {
  std::vector<ShardLine> lines;
  std::vector<std::int32_t> outputFolder;  // the folder number of each output, -1 for none
};

// Paths from a small pool, so that chains, rewrites, overwrites and wildcards meet often.
RandomList MakeRandomList(std::uint32_t seed, std::size_t count) {
  std::mt19937 random(seed);
  auto pick = [&](std::uint32_t n) { return static_cast<std::int32_t>(random() % n); };
  const std::int32_t folders = 6;
  const std::int32_t files = static_cast<std::int32_t>(count);
  auto file = [&](std::int32_t folder, std::int32_t n) {
    return "/data/d" + std::to_string(folder) + "/f" + std::to_string(n) + ".png";
  };
  RandomList list;
  for (std::size_t i = 0; i < count; ++i) {
    const auto number = static_cast<std::int64_t>(i + 1);
    const std::int32_t outFolder = pick(folders);
    std::string output = file(outFolder, pick(files));
    const std::uint64_t bytes = static_cast<std::uint64_t>(pick(5000));
    const std::int32_t kind = pick(20);
    if (kind == 0) {
      list.lines.push_back(NotAJob(number, file(pick(folders), pick(files)), output));
      list.outputFolder.push_back(-1);
      continue;
    }
    if (kind == 1) {
      list.lines.push_back(Wildcard(number, "/data/d" + std::to_string(pick(folders)), output));
    } else if (kind == 2) {
      list.lines.push_back(Line(number, "", output, 0));
    } else {
      list.lines.push_back(Line(number, file(pick(folders), pick(files)), output, bytes));
    }
    list.outputFolder.push_back(outFolder);
  }
  return list;
}

// Whether lines a and b depend on each other, straight from the rule.
bool Dependent(const RandomList& list, std::size_t a, std::size_t b) {
  const ShardLine& x = list.lines[a];
  const ShardLine& y = list.lines[b];
  if (!x.prepared || !y.prepared) return false;
  auto same = [](const std::string& p, const std::string& q) { return !p.empty() && p == q; };
  auto readsFolderOf = [&](const ShardLine& reader, std::size_t writer) {
    return reader.wildcardInput && list.outputFolder[writer] >= 0 &&
           reader.wildcardFolderKey == "/data/d" + std::to_string(list.outputFolder[writer]);
  };
  return same(x.inputKey, y.outputKey) || same(x.outputKey, y.inputKey) ||
         same(x.outputKey, y.outputKey) || readsFolderOf(x, b) || readsFolderOf(y, a);
}

// The connected parts of the dependence relation, by brute force.
std::int64_t CountComponents(const RandomList& list) {
  const std::size_t n = list.lines.size();
  std::vector<std::int32_t> component(n, -1);
  std::int32_t count = 0;
  for (std::size_t start = 0; start < n; ++start) {
    if (component[start] >= 0) continue;
    std::vector<std::size_t> stack{start};
    component[start] = count;
    while (!stack.empty()) {
      const std::size_t at = stack.back();
      stack.pop_back();
      for (std::size_t other = 0; other < n; ++other) {
        if (component[other] < 0 && Dependent(list, at, other)) {
          component[other] = count;
          stack.push_back(other);
        }
      }
    }
    ++count;
  }
  return count;
}

class ShardRandomTest : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(ShardRandomTest, DependentPairsShareAShareAndGroupsAreTheComponents) {
  const RandomList list = MakeRandomList(GetParam(), 300);
  for (const std::int32_t shards : {1, 3, 16, 500}) {
    const ShardPlan plan = PlanShards(list.lines, shards);
    ASSERT_EQ(plan.shardOfLine.size(), list.lines.size());
    std::int64_t pairs = 0;
    for (std::size_t a = 0; a < list.lines.size(); ++a) {
      ASSERT_GE(plan.shardOfLine[a], 0);
      ASSERT_LT(plan.shardOfLine[a], shards);
      for (std::size_t b = a + 1; b < list.lines.size(); ++b) {
        if (!Dependent(list, a, b)) continue;
        ++pairs;
        // A task runs its share in list order, so the pair also keeps its order.
        EXPECT_EQ(plan.shardOfLine[a], plan.shardOfLine[b])
            << "lines " << a + 1 << " and " << b + 1 << " with " << shards << " shares";
      }
    }
    EXPECT_GT(pairs, 20) << "the random list should have dependent lines";
    EXPECT_EQ(plan.groups, CountComponents(list));
  }
}

TEST_P(ShardRandomTest, SharesDifferByAtMostTheLargestGroup) {
  const RandomList list = MakeRandomList(GetParam(), 2000);
  for (const std::int32_t shards : {2, 7, 64}) {
    const ShardPlan plan = PlanShards(list.lines, shards);
    std::uint64_t largestGroup = 0;
    std::uint64_t heaviest = 0;
    std::uint64_t lightest = UINT64_MAX;
    std::int64_t lines = 0;
    for (const ShareStats& share : plan.shares) {
      if (share.groups > 0) {
        largestGroup = std::max(
            largestGroup, share.largestGroupBytes +
                              static_cast<std::uint64_t>(share.largestGroupLines) * kLineCostBytes);
      }
      heaviest = std::max(heaviest, share.cost);
      lightest = std::min(lightest, share.cost);
      lines += share.lines;
    }
    EXPECT_EQ(lines, static_cast<std::int64_t>(list.lines.size()));
    EXPECT_LE(heaviest - lightest, largestGroup) << shards << " shares";
  }
}

TEST_P(ShardRandomTest, SamePlanForAnyVisitOrderAndAnyKeyNames) {
  const RandomList list = MakeRandomList(GetParam(), 500);
  const ShardPlan reference = PlanShards(list.lines, 8);
  EXPECT_EQ(PlanShards(list.lines, 8).shardOfLine, reference.shardOfLine);

  std::mt19937 random(GetParam() + 1000);
  std::vector<std::size_t> order(list.lines.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  for (int round = 0; round < 5; ++round) {
    std::shuffle(order.begin(), order.end(), random);
    const ShardPlan shuffled = PlanShardsVisiting(list.lines, 8, order);
    EXPECT_EQ(shuffled.shardOfLine, reference.shardOfLine);
    EXPECT_EQ(shuffled.groups, reference.groups);
    EXPECT_EQ(FormatShardPlan(shuffled), FormatShardPlan(reference));
  }

  // The same list with every path renamed one to one: other hashes, other slots, same plan.
  std::vector<ShardLine> renamed = list.lines;
  auto rename = [](std::string& key) {
    if (!key.empty()) key = "/other/root" + key;
  };
  for (ShardLine& line : renamed) {
    rename(line.inputKey);
    rename(line.outputKey);
    rename(line.wildcardFolderKey);
  }
  EXPECT_EQ(PlanShards(renamed, 8).shardOfLine, reference.shardOfLine);
}

INSTANTIATE_TEST_SUITE_P(Seeds, ShardRandomTest, ::testing::Values(1u, 2u, 3u, 4u, 5u));

// --- balance and edge counts -----------------------------------------------------------------

TEST(ShardBalanceTest, MissingInputsSpreadByLineCount) {
  std::vector<ShardLine> lines;
  for (int i = 0; i < 1000; ++i) {
    lines.push_back(Line(i + 1, "/in/" + std::to_string(i), "/out/" + std::to_string(i), 0));
  }
  const ShardPlan plan = PlanShards(lines, 4);
  for (const ShareStats& share : plan.shares) EXPECT_EQ(share.lines, 250);
}

TEST(ShardBalanceTest, OneHeavyGroupTakesAShareOfItsOwn) {
  std::vector<ShardLine> lines;
  lines.push_back(Line(1, "/big", "/big.out", 1'000'000'000));
  for (int i = 0; i < 100; ++i) {
    lines.push_back(Line(i + 2, "/in/" + std::to_string(i), "/out/" + std::to_string(i), 1000));
  }
  const ShardPlan plan = PlanShards(lines, 3);
  EXPECT_EQ(plan.shares[0].lines, 1);
  EXPECT_EQ(plan.shares[1].lines, 50);
  EXPECT_EQ(plan.shares[2].lines, 50);
}

TEST(ShardBalanceTest, OneShareTakesEverything) {
  const RandomList list = MakeRandomList(9, 200);
  const ShardPlan plan = PlanShards(list.lines, 1);
  EXPECT_TRUE(std::all_of(plan.shardOfLine.begin(), plan.shardOfLine.end(),
                          [](std::int32_t share) { return share == 0; }));
  EXPECT_EQ(plan.shares.at(0).lines, 200);
  EXPECT_EQ(plan.shares.at(0).groups, plan.groups);
}

TEST(ShardBalanceTest, MoreSharesThanLinesLeavesSomeEmpty) {
  const std::vector<ShardLine> lines = {Line(1, "/a", "/b", 30), Line(2, "/c", "/d", 20),
                                        Line(3, "/d", "/e", 5)};
  const ShardPlan plan = PlanShards(lines, 5);
  // Largest group first: lines 2-3 (20 bytes, as line 2 makes line 3's input, and two lines'
  // cost) onto share 0, then line 1 onto share 1.
  EXPECT_EQ(plan.shardOfLine, (std::vector<std::int32_t>{1, 0, 0}));
  EXPECT_EQ(plan.shares[2].lines + plan.shares[3].lines + plan.shares[4].lines, 0);
  EXPECT_EQ(plan.shares[0].dependentLines, 1);
}

TEST(ShardBalanceTest, EmptyListGivesEmptyShares) {
  const ShardPlan plan = PlanShards(std::vector<ShardLine>{}, 3);
  EXPECT_TRUE(plan.shardOfLine.empty());
  EXPECT_EQ(plan.shares.size(), 3u);
  EXPECT_EQ(plan.groups, 0);
}

// --- key numbers ------------------------------------------------------------------------------

TEST(KeyNumbersTest, EqualKeysOneNumberInTheOrderMet) {
  KeyNumbers numbers;  // room for a few keys: the table grows many times below
  std::vector<std::string> keys;
  for (int i = 0; i < 20'000; ++i)
    keys.push_back("/photos/d" + std::to_string(i % 97) + "/" + std::to_string(i));
  for (std::size_t i = 0; i < keys.size(); ++i) {
    ASSERT_EQ(numbers.Number(keys[i]), static_cast<std::int32_t>(i));
  }
  for (std::size_t i = 0; i < keys.size(); i += 7) {
    EXPECT_EQ(numbers.Number(keys[i]), static_cast<std::int32_t>(i));
    EXPECT_EQ(numbers.Number(KeyHash(keys[i])), static_cast<std::int32_t>(i));
  }
  EXPECT_EQ(numbers.size(), keys.size());
  EXPECT_EQ(numbers.Number(""), static_cast<std::int32_t>(keys.size()));
}

// Every task of a run, on whatever machine and build, must number keys alike: the hash is a
// fixed function of the bytes, whatever their length.
TEST(KeyNumbersTest, TheHashIsTheSameEverywhere) {
  EXPECT_EQ(KeyHash(""), 9480477910703428299u);
  EXPECT_EQ(KeyHash("/a"), 17062279713424290489u);
  EXPECT_EQ(KeyHash("/scratch/photos/d0001/IMG_00000001.jpg"), 3575937085893522651u);
  EXPECT_NE(KeyHash("/scratch/photos/d0001/IMG_00000001.jpg"),
            KeyHash("/scratch/photos/d0001/IMG_00000001.jpf"));
  EXPECT_NE(KeyHash(std::string_view("a\0", 2)), KeyHash("a"));  // the length counts
}

TEST(ShardPlanArgumentsTest, ShareCountOutsideTheRangeIsRefused) {
  const std::vector<ShardLine> lines = {Line(1, "/a", "/b")};
  EXPECT_THROW(PlanShards(lines, 0), std::invalid_argument);
  EXPECT_THROW(PlanShards(lines, -1), std::invalid_argument);
  EXPECT_THROW(PlanShards(lines, kMaxShards + 1), std::invalid_argument);
  EXPECT_THROW(PlanShardsVisiting(lines, 1, {0, 0}), std::invalid_argument);
  EXPECT_THROW(PlanShardsVisiting(lines, 1, {1}), std::invalid_argument);
}

struct FolderCase {
  const char* name;
  std::string key;
  std::string folder;
};

class FolderOfKeyTest : public ::testing::TestWithParam<FolderCase> {};

TEST_P(FolderOfKeyTest, CutsAtTheLastSlash) {
  EXPECT_EQ(FolderOfKey(GetParam().key), GetParam().folder);
}

INSTANTIATE_TEST_SUITE_P(Table, FolderOfKeyTest,
                         ::testing::Values(FolderCase{"Nested", "/a/b/c.png", "/a/b"},
                                           FolderCase{"AtRoot", "/c.png", "/"},
                                           FolderCase{"NoSlash", "c.png", ""},
                                           FolderCase{"Empty", "", ""}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FormatShardPlanTest, ReadsPerShare) {
  const std::vector<ShardLine> lines = {Line(1, "/a", "/b", 3'000'000), Line(2, "/b", "/c", 0),
                                        Line(3, "/x", "/y", 500)};
  EXPECT_EQ(FormatShardPlan(PlanShards(lines, 3)),
            "shard plan: 3 lines in 2 groups, 3 shares, input 3.0 MB; the heaviest share costs "
            "2.983 x the mean\n"
            "share 0/3: 2 lines in 1 groups, input 3.0 MB (3000000 bytes)\n"
            "  largest group 2 lines, 3.0 MB; 1 lines wait for an earlier line\n"
            "share 1/3: 1 lines in 1 groups, input 500 B (500 bytes)\n"
            "  largest group 1 lines, 500 B; 0 lines wait for an earlier line\n"
            "share 2/3: no lines\n");
}

}  // namespace
}  // namespace imgbatch
