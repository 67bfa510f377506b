// The partition of one list into shares, for running it as N tasks that never talk to each other.
//
// Every task reads the same list and computes the same plan, then runs only the lines of its own
// share, in line order. The plan is therefore a pure function of the lines: it does not depend on
// the machine, the clock, hash seeds, the order in which keys are met, or which task computes it.
//
// The partition rule. Two lines are dependent when
//   - one's input key is the other's output key (a line reads what another writes, or a line
//     overwrites what another reads), or
//   - both have the same output key, or
//   - one has a wildcard input and the other's output lies in that wildcard's folder (the output
//     key's folder equals the wildcard folder key).
// Dependency is closed over chains: the groups are the connected parts of that relation. A group
// is never split: all its lines go to one share, where they keep their list order, so every
// dependent pair runs in the order a single run would give it. Two lines that only read the same
// file (or the same wildcard folder) stay apart. Empty keys join nothing (nothing is ever written
// to an empty path). A line that is not a job (bad fields) forms a group by itself.
//
// Balance. Each group costs its lines' input bytes plus kLineCostBytes a line, see there. Groups
// are placed largest first (cost, then lines, then first line, all descending but the first line)
// onto the share that is lightest so far (cost, then lines, then lowest share index). When the
// heaviest share took its last group it was the lightest, so the heaviest and the lightest share
// differ by at most one group's cost.
//
// Input bytes that the list itself changes do not count: when any line writes a line's input key,
// or writes into its wildcard folder, that line's bytes are taken as 0, because what a task finds
// there depends on when it looks (another share may have written it already).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace imgbatch {

// The largest number of shares: far more than any cluster runs tasks for one list, and small
// enough that the per-share tables of a plan stay a few tens of megabytes.
inline constexpr std::int32_t kMaxShards = 1'000'000;

// The fixed cost of a line, in input bytes. A job costs a stat, a worker round trip, a temporary
// file and a rename whatever its size, about as long as decoding 16 KiB of a compressed picture;
// without it, lines whose input is missing (0 bytes) would all pile onto one share.
inline constexpr std::uint64_t kLineCostBytes = 16 * 1024;

struct ShardLine {
  std::int64_t line = 0;          // the list line number (from 1), for messages and ties
  std::string inputKey;           // PathKey of InputFileName
  std::string outputKey;          // PathKey of OutputFileName
  bool wildcardInput = false;     // InputFileName's last component holds * or ?
  std::string wildcardFolderKey;  // with wildcardInput: PathKey of the input's folder
  std::uint64_t inputBytes = 0;   // the input's size; 0 when it is missing
  bool prepared = true;  // false: the line is not a job (bad fields): it still belongs to some
                         // share, alone
};

struct ShareStats {
  std::int64_t lines = 0;
  std::int64_t groups = 0;
  std::uint64_t inputBytes = 0;  // as counted for balance (see the head of this file)
  std::uint64_t cost = 0;        // inputBytes + kLineCostBytes a line
  std::int64_t largestGroupLines = 0;
  std::uint64_t largestGroupBytes = 0;
  std::int64_t dependentLines = 0;  // lines that must wait for an earlier line of the list
};

struct ShardPlan {
  std::int32_t shards = 0;
  std::vector<std::int32_t> shardOfLine;  // index = position in the input vector
  std::vector<ShareStats> shares;         // index = share
  std::int64_t groups = 0;
};

// The folder part of a key: everything before its last '/', "/" for a file at the root, and the
// empty key for a key without '/'. Wildcard folder keys are compared with this of output keys.
std::string_view FolderOfKey(std::string_view key);

// The plan for `lines` (in list order) in `shards` shares, 1 <= shards <= kMaxShards (otherwise
// std::invalid_argument).
ShardPlan PlanShards(const std::vector<ShardLine>& lines, std::int32_t shards);

// The same plan with the keys interned and the groups joined visiting the lines in `visitOrder`
// (a permutation of the positions): it shows that the plan does not depend on either order.
ShardPlan PlanShardsVisiting(const std::vector<ShardLine>& lines, std::int32_t shards,
                             const std::vector<std::size_t>& visitOrder);

// The plan as a few lines of text a share, for --dry-run --shard-plan N.
std::string FormatShardPlan(const ShardPlan& plan);

}  // namespace imgbatch
