// Which share a task runs: --shard K/N as typed, or --shard auto from the variables that a
// cluster's job array sets for each of its tasks.
//
// Read by --shard auto, in this order:
//   Slurm job array (sbatch --array=0-(N-1), or any range with step 1):
//     SLURM_ARRAY_TASK_ID      this task's id
//     SLURM_ARRAY_TASK_MIN     the array's lowest id (subtracted, so --array=1-N works too)
//     SLURM_ARRAY_TASK_COUNT   the number of tasks, N
//     SLURM_ARRAY_TASK_MAX     when set: must be MIN + COUNT - 1
//     SLURM_ARRAY_TASK_STEP    when set: must be 1
//   An array with a step or a list of ids (--array=0-9:2, --array=1,4,7) is refused: its ids are
//   not 0..N-1 after the shift, so some shares would have no task.
//   Kubernetes Indexed Job (completionMode: Indexed):
//     JOB_COMPLETION_INDEX     this pod's index; the count is not set by Kubernetes and comes
//                              from --shards N (the Job's completions)
// The functions are pure (the environment is passed in) so that tests can give any environment.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace imgbatch {

struct ShardChoice {
  std::int32_t index = 0;  // K, 0 <= K < N
  std::int32_t count = 1;  // N, 1 <= N <= kMaxShards
  friend bool operator==(const ShardChoice&, const ShardChoice&) = default;
};

// "K/N" as the report and messages write it.
std::string ShardText(const ShardChoice& choice);

// "K/N": both plain decimal digits (no sign, no blanks), 0 <= K < N <= kMaxShards. Nothing, with
// the reason in `why`, for anything else.
std::optional<ShardChoice> ParseShardChoice(std::string_view text, std::string& why);

// A variable's value, or nothing when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The share for --shard auto; `shardsOption` is --shards N when given (needed for Kubernetes; with
// Slurm it must agree with SLURM_ARRAY_TASK_COUNT). Nothing, with the reason in `why`, when the
// variables are missing, malformed or describe an array whose ids are not 0..N-1.
std::optional<ShardChoice> ShardFromEnvironment(std::optional<std::int32_t> shardsOption,
                                                const EnvLookup& env, std::string& why);

}  // namespace imgbatch
