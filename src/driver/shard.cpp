// The share plan: keys numbered by their hashes, groups found with a union-find, groups placed
// greedily.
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

// The key hash: 8 bytes at a time (little-endian, whatever the machine), each mixed in by a
// multiply and a shift, the length last, then the finaliser of splitmix64. Not for adversaries:
// a list that makes keys collide on purpose only joins its own groups.
std::uint64_t Load64(const char* bytes, std::size_t count) {
  std::uint64_t word = 0;
  for (std::size_t i = 0; i < count; ++i) {
    word |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[i])) << (8 * i);
  }
  return word;
}

std::uint64_t Mix(std::uint64_t value) {
  value ^= value >> 30;
  value *= 0xBF58476D1CE4E5B9u;
  value ^= value >> 27;
  value *= 0x94D049BB133111EBu;
  value ^= value >> 31;
  return value;
}

std::uint64_t HashBytes(std::string_view key) {
  std::uint64_t hash = 0x9E3779B97F4A7C15u;
  std::size_t at = 0;
  for (; at + 8 <= key.size(); at += 8) {
    hash = (hash ^ Load64(key.data() + at, 8)) * 0xFF51AFD7ED558CCDu;
    hash ^= hash >> 32;
  }
  hash = (hash ^ Load64(key.data() + at, key.size() - at)) * 0xFF51AFD7ED558CCDu;
  return Mix(hash ^ key.size());
}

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

// A line's nodes in the union-find: its key numbers (kNoKey for none).
struct LineNodes {
  std::int32_t input = kNoKey;
  std::int32_t output = kNoKey;
  std::int32_t readFolder = kNoKey;   // the wildcard input's folder
  std::int32_t writeFolder = kNoKey;  // the output's folder, when some wildcard reads it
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

KeyNumbers::KeyNumbers(std::size_t expected) {
  std::size_t capacity = 16;
  while (capacity < expected * 2) capacity *= 2;
  slots_.assign(capacity, Slot{});
  hashes_.reserve(expected);
}

std::uint64_t KeyHash(std::string_view key) {
  const std::uint64_t hash = HashBytes(key);
  return hash == 0 ? 1 : hash;
}

void KeyNumbers::Prefetch(std::uint64_t keyHash) const {
  __builtin_prefetch(&slots_[static_cast<std::size_t>(keyHash) & (slots_.size() - 1)]);
}

std::int32_t KeyNumbers::Number(std::uint64_t hash) {
  const auto tag = static_cast<std::uint32_t>(hash >> 32);
  const std::size_t mask = slots_.size() - 1;
  std::size_t slot = static_cast<std::size_t>(hash) & mask;
  while (slots_[slot].number != kNoKey) {
    const Slot& taken = slots_[slot];
    if (taken.tag == tag && hashes_[static_cast<std::size_t>(taken.number)] == hash) {
      return taken.number;
    }
    slot = (slot + 1) & mask;
  }
  if (hashes_.size() >= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    throw std::length_error("more than 2^31 - 1 keys to number");
  }
  const auto number = static_cast<std::int32_t>(hashes_.size());
  hashes_.push_back(hash);
  slots_[slot] = Slot{tag, number};
  if (hashes_.size() * 2 > slots_.size()) Grow();
  return number;
}

void KeyNumbers::Grow() {
  std::vector<Slot> grown(slots_.size() * 2);
  const std::size_t mask = grown.size() - 1;
  for (std::size_t number = 0; number < hashes_.size(); ++number) {
    const std::uint64_t hash = hashes_[number];
    std::size_t slot = static_cast<std::size_t>(hash) & mask;
    while (grown[slot].number != kNoKey) slot = (slot + 1) & mask;
    grown[slot] = Slot{static_cast<std::uint32_t>(hash >> 32), static_cast<std::int32_t>(number)};
  }
  slots_.swap(grown);
}

LineKeyHashes KeyHashesOf(const ShardLine& line) {
  LineKeyHashes hashes;
  if (!line.prepared) return hashes;
  if (!line.inputKey.empty()) hashes.input = KeyHash(line.inputKey);
  if (!line.outputKey.empty()) {
    hashes.output = KeyHash(line.outputKey);
    const std::string_view folder = FolderOfKey(line.outputKey);
    if (!folder.empty()) hashes.outputFolder = KeyHash(folder);
  }
  if (line.wildcardInput && !line.wildcardFolderKey.empty()) {
    hashes.readFolder = KeyHash(line.wildcardFolderKey);
  }
  return hashes;
}

KeyedLine KeyLine(const ShardLine& line, const LineKeyHashes& hashes, KeyNumbers& files,
                  KeyNumbers& folders) {
  KeyedLine keyed;
  keyed.line = line.line;
  keyed.prepared = line.prepared;
  if (!line.prepared) return keyed;
  keyed.inputBytes = line.inputBytes;
  if (hashes.input != 0) keyed.input = files.Number(hashes.input);
  if (hashes.output != 0) keyed.output = files.Number(hashes.output);
  if (hashes.outputFolder != 0) keyed.outputFolder = folders.Number(hashes.outputFolder);
  if (hashes.readFolder != 0) keyed.readFolder = folders.Number(hashes.readFolder);
  return keyed;
}

KeyedLine KeyLine(const ShardLine& line, KeyNumbers& files, KeyNumbers& folders) {
  return KeyLine(line, KeyHashesOf(line), files, folders);
}

namespace {

KeyedLines KeyLinesVisiting(const std::vector<ShardLine>& lines,
                            const std::vector<std::size_t>& visitOrder) {
  KeyedLines keyed;
  keyed.lines.resize(lines.size());
  KeyNumbers files(lines.size() * 2);
  KeyNumbers folders;
  for (const std::size_t i : visitOrder) keyed.lines[i] = KeyLine(lines[i], files, folders);
  keyed.files = files.size();
  keyed.folders = folders.size();
  return keyed;
}

std::vector<std::size_t> ListOrder(std::size_t count) {
  std::vector<std::size_t> order(count);
  for (std::size_t i = 0; i < count; ++i) order[i] = i;
  return order;
}

ShardPlan Plan(const KeyedLines& keyed, std::int32_t shards,
               const std::vector<std::size_t>& visitOrder);

}  // namespace

KeyedLines KeyLines(const std::vector<ShardLine>& lines) {
  return KeyLinesVisiting(lines, ListOrder(lines.size()));
}

ShardPlan PlanShards(const KeyedLines& lines, std::int32_t shards) {
  return Plan(lines, shards, ListOrder(lines.lines.size()));
}

ShardPlan PlanShards(const std::vector<ShardLine>& lines, std::int32_t shards) {
  return PlanShards(KeyLines(lines), shards);
}

ShardPlan PlanShardsVisiting(const std::vector<ShardLine>& lines, std::int32_t shards,
                             const std::vector<std::size_t>& visitOrder) {
  CheckArguments(lines.size(), shards, visitOrder);
  return Plan(KeyLinesVisiting(lines, visitOrder), shards, visitOrder);
}

namespace {

ShardPlan Plan(const KeyedLines& keyed, std::int32_t shards,
               const std::vector<std::size_t>& visitOrder) {
  const std::vector<KeyedLine>& lines = keyed.lines;
  CheckArguments(lines.size(), shards, visitOrder);
  const std::size_t lineCount = lines.size();
  const std::size_t fileCount = keyed.files;
  const std::size_t folderCount = keyed.folders;

  // The folders some wildcard reads: an output joins its folder's node only for those.
  std::vector<bool> folderRead(folderCount, false);
  for (const KeyedLine& line : lines) {
    if (line.readFolder != kNoKey) folderRead[static_cast<std::size_t>(line.readFolder)] = true;
  }
  auto nodesOf = [&](std::size_t i) {
    const KeyedLine& line = lines[i];
    LineNodes n{line.input, line.output, line.readFolder, kNoKey};
    if (line.outputFolder != kNoKey && folderRead[static_cast<std::size_t>(line.outputFolder)]) {
      n.writeFolder = line.outputFolder;
    }
    return n;
  };

  // Which keys the list writes, and which lines wait for an earlier one (in list order).
  enum : std::uint8_t { kWritten = 1, kRead = 2 };
  std::vector<std::uint8_t> fileUse(fileCount, 0);
  std::vector<std::uint8_t> folderUse(folderCount, 0);
  std::vector<bool> dependent(lineCount, false);
  auto use = [](std::vector<std::uint8_t>& table, std::int32_t id) -> std::uint8_t& {
    return table[static_cast<std::size_t>(id)];
  };
  for (std::size_t i = 0; i < lineCount; ++i) {
    const LineNodes n = nodesOf(i);
    dependent[i] = (n.input != kNoKey && (use(fileUse, n.input) & kWritten)) ||
                   (n.output != kNoKey && use(fileUse, n.output) != 0) ||
                   (n.readFolder != kNoKey && (use(folderUse, n.readFolder) & kWritten)) ||
                   (n.writeFolder != kNoKey && (use(folderUse, n.writeFolder) & kRead));
    if (n.input != kNoKey) use(fileUse, n.input) |= kRead;
    if (n.output != kNoKey) use(fileUse, n.output) |= kWritten;
    if (n.readFolder != kNoKey) use(folderUse, n.readFolder) |= kRead;
    if (n.writeFolder != kNoKey) use(folderUse, n.writeFolder) |= kWritten;
  }

  // Whether a line's input is something the list itself changes (its bytes then do not count).
  std::vector<bool> changedByList(lineCount, false);
  for (std::size_t i = 0; i < lineCount; ++i) {
    const LineNodes n = nodesOf(i);
    changedByList[i] = (n.input != kNoKey && (use(fileUse, n.input) & kWritten)) ||
                       (n.readFolder != kNoKey && (use(folderUse, n.readFolder) & kWritten));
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
      const LineNodes n = nodesOf(i);
      if (n.input != kNoKey && (use(fileUse, n.input) & kWritten)) {
        groups.Join(self, fileBase + n.input);
      }
      if (n.output != kNoKey) groups.Join(self, fileBase + n.output);
      if (n.readFolder != kNoKey && (use(folderUse, n.readFolder) & kWritten)) {
        groups.Join(self, folderBase + n.readFolder);
      }
      if (n.writeFolder != kNoKey) groups.Join(self, folderBase + n.writeFolder);
    }
    std::vector<std::int32_t> groupOfRoot(nodeCount, kNoKey);
    for (std::size_t i = 0; i < lineCount; ++i) {
      const auto root = static_cast<std::size_t>(groups.Find(static_cast<std::int32_t>(i)));
      if (groupOfRoot[root] == kNoKey) groupOfRoot[root] = static_cast<std::int32_t>(groupCount++);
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

}  // namespace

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
