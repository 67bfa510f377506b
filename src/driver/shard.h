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

#include <cstddef>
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

// A line with its keys as strings, as the list gives them.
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

// Key numbers. Equal keys get equal numbers; keys are told apart by a 64-bit hash of their bytes
// (a fixed function, the same on every machine and in every build). Two keys whose hashes
// collide share a number: that can only join lines into one group, never part lines that depend
// on each other, so a plan stays correct and the same in every task, only a little less even.
// For the two million keys of a million-line list that happens about once in ten million lists.
inline constexpr std::int32_t kNoKey = -1;

// The hash that tells keys apart; never 0, so that 0 can stand for "no key".
std::uint64_t KeyHash(std::string_view key);

class KeyNumbers {
 public:
  explicit KeyNumbers(std::size_t expected = 0);
  // The number of the key: 0, 1, 2, ... in the order of first meeting.
  std::int32_t Number(std::string_view key) { return Number(KeyHash(key)); }
  std::int32_t Number(std::uint64_t keyHash);
  // Asks the processor for the slot where the key's number will be looked for, so that a loop
  // that numbers many keys finds it there: a table of millions of keys is far larger than the
  // caches.
  void Prefetch(std::uint64_t keyHash) const;
  std::size_t size() const { return hashes_.size(); }

 private:
  void Grow();
  // Open addressing: a slot holds a number and the high half of its key's hash, so that most
  // probes read the slot alone.
  struct Slot {
    std::uint32_t tag = 0;
    std::int32_t number = kNoKey;
  };
  std::vector<std::uint64_t> hashes_;  // by number
  std::vector<Slot> slots_;
};

// A line as the plan keeps it: a few numbers instead of its strings (about 40 bytes a line).
struct KeyedLine {
  std::int64_t line = 0;
  std::uint64_t inputBytes = 0;
  std::int32_t input = kNoKey;  // file key numbers
  std::int32_t output = kNoKey;
  std::int32_t readFolder = kNoKey;    // folder key number of a wildcard input's folder
  std::int32_t outputFolder = kNoKey;  // folder key number of FolderOfKey(the output key)
  bool prepared = true;
};

struct KeyedLines {
  std::vector<KeyedLine> lines;  // in list order
  std::size_t files = 0;         // file key numbers are 0 .. files - 1
  std::size_t folders = 0;       // folder key numbers are 0 .. folders - 1
};

// The hashes of a line's keys (0 for none): what numbering needs of a ShardLine.
struct LineKeyHashes {
  std::uint64_t input = 0;
  std::uint64_t output = 0;
  std::uint64_t outputFolder = 0;  // of FolderOfKey(the output key)
  std::uint64_t readFolder = 0;    // of a wildcard input's folder key
};
LineKeyHashes KeyHashesOf(const ShardLine& line);

// `line` with its keys numbered in `files` (inputs and outputs) and `folders`.
KeyedLine KeyLine(const ShardLine& line, KeyNumbers& files, KeyNumbers& folders);
KeyedLine KeyLine(const ShardLine& line, const LineKeyHashes& hashes, KeyNumbers& files,
                  KeyNumbers& folders);
KeyedLines KeyLines(const std::vector<ShardLine>& lines);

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
ShardPlan PlanShards(const KeyedLines& lines, std::int32_t shards);
ShardPlan PlanShards(const std::vector<ShardLine>& lines, std::int32_t shards);

// The same plan with the keys numbered and the groups joined visiting the lines in `visitOrder`
// (a permutation of the positions): it shows that the plan does not depend on either order.
ShardPlan PlanShardsVisiting(const std::vector<ShardLine>& lines, std::int32_t shards,
                             const std::vector<std::size_t>& visitOrder);

// The plan as a few lines of text a share, for --dry-run --shard-plan N.
std::string FormatShardPlan(const ShardPlan& plan);

}  // namespace imgbatch
