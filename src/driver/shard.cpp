// The share plan: keys interned once, groups found with a union-find, groups placed greedily.
#include "driver/shard.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <limits>
#include <queue>
#include <stdexcept>
#include <tuple>

namespace imgbatch {

namespace {

// A plan has up to four nodes a line (the line, its input, its output, its wildcard folder);
// they are numbered with 32-bit integers to keep the tables of a million-line plan small.
constexpr std::size_t kMaxPlanLines = 500'000'000;

constexpr std::int32_t kNone = -1;

std::uint64_t SaturatingAdd(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

std::uint64_t SaturatingLineCost(std::int64_t lines) {
  const auto count = static_cast<std::uint64_t>(lines);
  if (count > std::numeric_limits<std::uint64_t>::max() / kLineCostBytes) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return count * kLineCostBytes;
}

// The string table: each distinct key gets the next number. The keys stay in the caller's
// strings (views), and the table is open addressing over 32-bit numbers, so a key costs about
// 24 bytes here. The hash only places keys in slots: no result depends on it.
class KeyTable {
 public:
  explicit KeyTable(std::size_t expected) {
    std::size_t capacity = 16;
    while (capacity < expected * 2) capacity *= 2;
    slots_.assign(capacity, kNone);
    keys_.reserve(expected);
  }

  std::int32_t Intern(std::string_view key) {
    std::size_t slot = SlotOf(key);
    if (slots_[slot] != kNone) return slots_[slot];
    const auto id = static_cast<std::int32_t>(keys_.size());
    keys_.push_back(key);
    slots_[slot] = id;
    if (keys_.size() * 2 > slots_.size()) Grow();
    return id;
  }

  std::int32_t Find(std::string_view key) const { return slots_[SlotOf(key)]; }

  std::size_t size() const { return keys_.size(); }

 private:
  // The slot that holds `key`, or the empty slot where it would go.
  std::size_t SlotOf(std::string_view key) const {
    const std::size_t mask = slots_.size() - 1;
    std::size_t slot = std::hash<std::string_view>{}(key)&mask;
    while (slots_[slot] != kNone && keys_[static_cast<std::size_t>(slots_[slot])] != key) {
      slot = (slot + 1) & mask;
    }
    return slot;
  }

  void Grow() {
    std::vector<std::int32_t> old(slots_.size() * 2, kNone);
    old.swap(slots_);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t id = 0; id < keys_.size(); ++id) {
      std::size_t slot = std::hash<std::string_view>{}(keys_[id]) & mask;
      while (slots_[slot] != kNone) slot = (slot + 1) & mask;
      slots_[slot] = static_cast<std::int32_t>(id);
    }
  }

  std::vector<std::string_view> keys_;
  std::vector<std::int32_t> slots_;
};

// Union by size with path halving: near-constant time a call on a million nodes.
class UnionFind {
 public:
  explicit UnionFind(std::size_t nodes) : parent_(nodes), size_(nodes, 1) {
    for (std::size_t i = 0; i < nodes; ++i) parent_[i] = static_cast<std::int32_t>(i);
  }

  std::int32_t Find(std::int32_t node) {
    auto at = [this](std::int32_t n) -> std::int32_t& {
      return parent_[static_cast<std::size_t>(n)];
    };
    while (at(node) != node) {
      at(node) = at(at(node));
      node = at(node);
    }
    return node;
  }

  void Join(std::int32_t a, std::int32_t b) {
    a = Find(a);
    b = Find(b);
    if (a == b) return;
    if (size_[static_cast<std::size_t>(a)] < size_[static_cast<std::size_t>(b)]) std::swap(a, b);
    parent_[static_cast<std::size_t>(b)] = a;
    size_[static_cast<std::size_t>(a)] += size_[static_cast<std::size_t>(b)];
  }

 private:
  std::vector<std::int32_t> parent_;
  std::vector<std::int32_t> size_;
};

// What the plan keeps of one line: its key numbers (kNone for none).
struct LineNodes {
  std::int32_t input = kNone;
  std::int32_t output = kNone;
  std::int32_t readFolder = kNone;   // the wildcard input's folder
  std::int32_t writeFolder = kNone;  // the output's folder, when some wildcard reads it
};

struct Group {
  std::int64_t firstLine = 0;
  std::int64_t lines = 0;
  std::uint64_t bytes = 0;
  std::uint64_t cost = 0;
  std::int32_t share = 0;
};

void CheckArguments(std::size_t lineCount, std::int32_t shards,
                    const std::vector<std::size_t>& visitOrder) {
  if (shards < 1 || shards > kMaxShards) {
    throw std::invalid_argument("shard count " + std::to_string(shards) + " is not in 1.." +
                                std::to_string(kMaxShards));
  }
  if (lineCount > kMaxPlanLines) {
    throw std::invalid_argument("more than " + std::to_string(kMaxPlanLines) + " lines to plan");
  }
  if (visitOrder.size() != lineCount)
    throw std::invalid_argument("visit order is not a permutation");
  std::vector<bool> seen(lineCount, false);
  for (const std::size_t index : visitOrder) {
    if (index >= lineCount || seen[index]) {
      throw std::invalid_argument("visit order is not a permutation");
    }
    seen[index] = true;
  }
}

std::string HumanBytes(std::uint64_t bytes) {
  static constexpr const char* kUnits[] = {"B", "kB", "MB", "GB", "TB", "PB", "EB"};
  double value = static_cast<double>(bytes);
  std::size_t unit = 0;
  while (value >= 1000.0 && unit + 1 < std::size(kUnits)) {
    value /= 1000.0;
    ++unit;
  }
  char text[32];
  if (unit == 0) {
    std::snprintf(text, sizeof text, "%llu B", static_cast<unsigned long long>(bytes));
  } else {
    std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
  }
  return text;
}

}  // namespace

std::string_view FolderOfKey(std::string_view key) {
  const std::size_t slash = key.rfind('/');
  if (slash == std::string_view::npos) return {};
  if (slash == 0) return key.substr(0, 1);
  return key.substr(0, slash);
}

ShardPlan PlanShards(const std::vector<ShardLine>& lines, std::int32_t shards) {
  std::vector<std::size_t> order(lines.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  return PlanShardsVisiting(lines, shards, order);
}

ShardPlan PlanShardsVisiting(const std::vector<ShardLine>& lines, std::int32_t shards,
                             const std::vector<std::size_t>& visitOrder) {
  CheckArguments(lines.size(), shards, visitOrder);
  const std::size_t lineCount = lines.size();

  // Keys: every input and output, and the folders that some wildcard reads. The tables go as
  // soon as each line has its key numbers; the stages below free what they no longer need, so
  // that a million-line plan stays near a hundred megabytes at its peak.
  std::vector<LineNodes> nodes(lineCount);
  std::size_t fileCount = 0;
  std::size_t folderCount = 0;
  {
    KeyTable files(lineCount * 2);
    KeyTable folders(16);
    for (const std::size_t i : visitOrder) {
      const ShardLine& line = lines[i];
      if (!line.prepared) continue;
      if (!line.inputKey.empty()) nodes[i].input = files.Intern(line.inputKey);
      if (!line.outputKey.empty()) nodes[i].output = files.Intern(line.outputKey);
      if (line.wildcardInput && !line.wildcardFolderKey.empty()) {
        nodes[i].readFolder = folders.Intern(line.wildcardFolderKey);
      }
    }
    if (folders.size() > 0) {
      for (const std::size_t i : visitOrder) {
        const ShardLine& line = lines[i];
        if (!line.prepared || line.outputKey.empty()) continue;
        const std::string_view folder = FolderOfKey(line.outputKey);
        if (!folder.empty()) nodes[i].writeFolder = folders.Find(folder);
      }
    }
    fileCount = files.size();
    folderCount = folders.size();
  }

  // Which keys the list writes, and which lines wait for an earlier one (in list order).
  enum : std::uint8_t { kWritten = 1, kRead = 2 };
  std::vector<std::uint8_t> fileUse(fileCount, 0);
  std::vector<std::uint8_t> folderUse(folderCount, 0);
  std::vector<bool> dependent(lineCount, false);
  auto use = [](std::vector<std::uint8_t>& table, std::int32_t id) -> std::uint8_t& {
    return table[static_cast<std::size_t>(id)];
  };
  for (std::size_t i = 0; i < lineCount; ++i) {
    const LineNodes& n = nodes[i];
    dependent[i] = (n.input != kNone && (use(fileUse, n.input) & kWritten)) ||
                   (n.output != kNone && use(fileUse, n.output) != 0) ||
                   (n.readFolder != kNone && (use(folderUse, n.readFolder) & kWritten)) ||
                   (n.writeFolder != kNone && (use(folderUse, n.writeFolder) & kRead));
    if (n.input != kNone) use(fileUse, n.input) |= kRead;
    if (n.output != kNone) use(fileUse, n.output) |= kWritten;
    if (n.readFolder != kNone) use(folderUse, n.readFolder) |= kRead;
    if (n.writeFolder != kNone) use(folderUse, n.writeFolder) |= kWritten;
  }

  // Whether a line's input is something the list itself changes (its bytes then do not count).
  std::vector<bool> changedByList(lineCount, false);
  for (std::size_t i = 0; i < lineCount; ++i) {
    const LineNodes& n = nodes[i];
    changedByList[i] = (n.input != kNone && (use(fileUse, n.input) & kWritten)) ||
                       (n.readFolder != kNone && (use(folderUse, n.readFolder) & kWritten));
  }

  // Groups, numbered by their first line so that nothing below depends on the trees' shapes.
  std::vector<std::int32_t> groupOfLine(lineCount);
  std::size_t groupCount = 0;
  {
    // A line joins the nodes of its output and of the keys it reads that the list writes, so
    // that lines meet in one tree exactly when they are dependent. Two lines that only read the
    // same file (or folder) stay apart.
    const auto nodeCount = lineCount + fileCount + folderCount;
    const auto fileBase = static_cast<std::int32_t>(lineCount);
    const auto folderBase = static_cast<std::int32_t>(lineCount + fileCount);
    UnionFind groups(nodeCount);
    for (const std::size_t i : visitOrder) {
      const auto self = static_cast<std::int32_t>(i);
      const LineNodes& n = nodes[i];
      if (n.input != kNone && (use(fileUse, n.input) & kWritten)) {
        groups.Join(self, fileBase + n.input);
      }
      if (n.output != kNone) groups.Join(self, fileBase + n.output);
      if (n.readFolder != kNone && (use(folderUse, n.readFolder) & kWritten)) {
        groups.Join(self, folderBase + n.readFolder);
      }
      if (n.writeFolder != kNone) groups.Join(self, folderBase + n.writeFolder);
    }
    std::vector<LineNodes>().swap(nodes);
    std::vector<std::int32_t> groupOfRoot(nodeCount, kNone);
    for (std::size_t i = 0; i < lineCount; ++i) {
      const auto root = static_cast<std::size_t>(groups.Find(static_cast<std::int32_t>(i)));
      if (groupOfRoot[root] == kNone) groupOfRoot[root] = static_cast<std::int32_t>(groupCount++);
      groupOfLine[i] = groupOfRoot[root];
    }
  }
  std::vector<Group> groupList(groupCount);
  for (std::size_t i = 0; i < lineCount; ++i) {
    Group& group = groupList[static_cast<std::size_t>(groupOfLine[i])];
    if (group.lines == 0) group.firstLine = lines[i].line;
    ++group.lines;
    if (!changedByList[i]) group.bytes = SaturatingAdd(group.bytes, lines[i].inputBytes);
  }
  for (Group& group : groupList) {
    group.cost = SaturatingAdd(group.bytes, SaturatingLineCost(group.lines));
  }

  // Largest group first onto the lightest share; group numbers are in first-line order, so the
  // number settles what the line numbers leave equal.
  std::vector<std::int32_t> byCost(groupList.size());
  for (std::size_t g = 0; g < byCost.size(); ++g) byCost[g] = static_cast<std::int32_t>(g);
  std::sort(byCost.begin(), byCost.end(), [&](std::int32_t a, std::int32_t b) {
    const Group& x = groupList[static_cast<std::size_t>(a)];
    const Group& y = groupList[static_cast<std::size_t>(b)];
    return std::tie(y.cost, y.lines, x.firstLine, a) < std::tie(x.cost, x.lines, y.firstLine, b);
  });

  ShardPlan plan;
  plan.shards = shards;
  plan.groups = static_cast<std::int64_t>(groupList.size());
  plan.shares.resize(static_cast<std::size_t>(shards));
  using Load = std::tuple<std::uint64_t, std::int64_t, std::int32_t>;  // cost, lines, share
  std::priority_queue<Load, std::vector<Load>, std::greater<Load>> lightest;
  for (std::int32_t s = 0; s < shards; ++s) lightest.emplace(0, 0, s);
  for (const std::int32_t g : byCost) {
    Group& group = groupList[static_cast<std::size_t>(g)];
    const std::int32_t share = std::get<2>(lightest.top());
    lightest.pop();
    group.share = share;
    ShareStats& stats = plan.shares[static_cast<std::size_t>(share)];
    // Groups come largest first, so a share's first group is its largest.
    if (stats.groups == 0) {
      stats.largestGroupLines = group.lines;
      stats.largestGroupBytes = group.bytes;
    }
    ++stats.groups;
    stats.lines += group.lines;
    stats.inputBytes = SaturatingAdd(stats.inputBytes, group.bytes);
    stats.cost = SaturatingAdd(stats.cost, group.cost);
    lightest.emplace(stats.cost, stats.lines, share);
  }

  plan.shardOfLine.resize(lineCount);
  for (std::size_t i = 0; i < lineCount; ++i) {
    const std::int32_t share = groupList[static_cast<std::size_t>(groupOfLine[i])].share;
    plan.shardOfLine[i] = share;
    if (dependent[i]) ++plan.shares[static_cast<std::size_t>(share)].dependentLines;
  }
  return plan;
}

std::string FormatShardPlan(const ShardPlan& plan) {
  std::int64_t lines = 0;
  std::uint64_t bytes = 0;
  std::uint64_t cost = 0;
  std::uint64_t heaviest = 0;
  for (const ShareStats& share : plan.shares) {
    lines += share.lines;
    bytes = SaturatingAdd(bytes, share.inputBytes);
    cost = SaturatingAdd(cost, share.cost);
    heaviest = std::max(heaviest, share.cost);
  }
  std::string text;
  char buffer[256];
  const double mean = plan.shards > 0 ? static_cast<double>(cost) / plan.shards : 0.0;
  std::snprintf(buffer, sizeof buffer,
                "shard plan: %lld lines in %lld groups, %d shares, input %s; the heaviest share "
                "costs %.3f x the mean\n",
                static_cast<long long>(lines), static_cast<long long>(plan.groups), plan.shards,
                HumanBytes(bytes).c_str(), mean > 0 ? static_cast<double>(heaviest) / mean : 1.0);
  text += buffer;
  for (std::size_t s = 0; s < plan.shares.size(); ++s) {
    const ShareStats& share = plan.shares[s];
    if (share.lines == 0) {
      std::snprintf(buffer, sizeof buffer, "share %zu/%d: no lines\n", s, plan.shards);
      text += buffer;
      continue;
    }
    std::snprintf(
        buffer, sizeof buffer,
        "share %zu/%d: %lld lines in %lld groups, input %s (%llu bytes)\n"
        "  largest group %lld lines, %s; %lld lines wait for an earlier line\n",
        s, plan.shards, static_cast<long long>(share.lines), static_cast<long long>(share.groups),
        HumanBytes(share.inputBytes).c_str(), static_cast<unsigned long long>(share.inputBytes),
        static_cast<long long>(share.largestGroupLines),
        HumanBytes(share.largestGroupBytes).c_str(), static_cast<long long>(share.dependentLines));
    text += buffer;
  }
  return text;
}

}  // namespace imgbatch
