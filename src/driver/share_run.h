// Which lines of the list a run takes: every line, the lines of one share (--shard K/N), the
// lines that --lines FILE names, or the lines that are in both.
//
// A share is computed from the whole list (see driver/shard.h), whatever --lines chooses, so a
// task that reruns a few lines of its share finds them in the same share as the first run did.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "driver/shard.h"

namespace imgbatch {

class LineSelection {
 public:
  // Every line.
  LineSelection() = default;
  // Only the lines in `lines` (numbers from 1; any order, repeats allowed).
  static LineSelection Of(const std::vector<std::int64_t>& lines);
  // Only the lines of `share` in `plan`; `lines` are the plan's lines, in list order.
  static LineSelection OfShare(const ShardPlan& plan, const std::vector<KeyedLine>& lines,
                               std::int32_t share);

  bool all() const { return all_; }
  bool Has(std::int64_t line) const;
  // The lines chosen among lines 1..`lineCount`.
  std::int64_t CountUpTo(std::int64_t lineCount) const;
  // The highest line chosen (0 for none); with all(), 0 as well.
  std::int64_t Last() const;
  // The lines in both selections.
  LineSelection And(const LineSelection& other) const;

 private:
  bool all_ = true;
  std::vector<std::int64_t> chosen_;  // ascending, each once (a line number can be far past the
                                      // list's end: nothing is sized by it)
};

// Every line of the list (read to its end) as the plan sees it, handed to `take` in list order:
// the path keys of its input and output, its wildcard folder, its input's size now, and whether
// it is a job at all. The paths of many lines are looked at together, on several threads.
void ForEachShardLine(int list, const std::function<void(const ShardLine&)>& take);

// The same lines with their keys numbered, for the plan. `expected` is the number of lines the
// list is thought to have (room is made for them at once).
KeyedLines ReadShardLines(int list, std::int64_t expected = 0);

}  // namespace imgbatch
