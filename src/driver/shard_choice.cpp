// --shard K/N and --shard auto.
#include "driver/shard_choice.h"

#include "driver/decimal.h"
#include "driver/message_text.h"
#include "driver/shard.h"

namespace imgbatch {

namespace {

// Job-array ids are far below this (Slurm's MaxArraySize is at most about four million); the
// bound only keeps the arithmetic on them from overflowing.
constexpr std::int64_t kMaxTaskId = 1'000'000'000;

// 'text' in single quotes, for messages; bytes that are not printable as escapes.
std::string Quoted(std::string_view text) {
  return QuotedPath(text);
}

// A variable that must be a task id; false with `why` set when it is not.
bool ReadId(const EnvLookup& env, const std::string& name, std::optional<std::int64_t>& value,
            std::string& why) {
  const std::optional<std::string> text = env(name);
  if (!text) return true;
  value = ParseDecimal(*text, kMaxTaskId);
  if (!value) {
    why = name + "='" + *text + "' is not a task id (decimal digits)";
    return false;
  }
  return true;
}

std::optional<ShardChoice> FromSlurm(std::optional<std::int32_t> shardsOption, const EnvLookup& env,
                                     std::string& why) {
  std::optional<std::int64_t> id, min, max, count, step;
  if (!ReadId(env, "SLURM_ARRAY_TASK_ID", id, why) ||
      !ReadId(env, "SLURM_ARRAY_TASK_MIN", min, why) ||
      !ReadId(env, "SLURM_ARRAY_TASK_MAX", max, why) ||
      !ReadId(env, "SLURM_ARRAY_TASK_COUNT", count, why) ||
      !ReadId(env, "SLURM_ARRAY_TASK_STEP", step, why)) {
    return std::nullopt;
  }
  if (!min || !count) {
    why = "SLURM_ARRAY_TASK_ID is set but SLURM_ARRAY_TASK_MIN or SLURM_ARRAY_TASK_COUNT is not";
    return std::nullopt;
  }
  if (*count < 1 || *count > kMaxShards) {
    why = "SLURM_ARRAY_TASK_COUNT=" + std::to_string(*count) + " is not in 1.." +
          std::to_string(kMaxShards);
    return std::nullopt;
  }
  if ((step && *step != 1) || (max && *max - *min + 1 != *count)) {
    why =
        "the Slurm array's ids are not consecutive (SLURM_ARRAY_TASK_MIN=" + std::to_string(*min) +
        ", MAX=" + (max ? std::to_string(*max) : "unset") + ", COUNT=" + std::to_string(*count) +
        ", STEP=" + (step ? std::to_string(*step) : "unset") + "): submit with --array=0-" +
        std::to_string(*count - 1);
    return std::nullopt;
  }
  if (*id < *min || *id - *min >= *count) {
    why = "SLURM_ARRAY_TASK_ID=" + std::to_string(*id) + " is outside the array " +
          std::to_string(*min) + ".." + std::to_string(*min + *count - 1);
    return std::nullopt;
  }
  if (shardsOption && *shardsOption != *count) {
    why = "--shards " + std::to_string(*shardsOption) +
          " disagrees with SLURM_ARRAY_TASK_COUNT=" + std::to_string(*count);
    return std::nullopt;
  }
  return ShardChoice{static_cast<std::int32_t>(*id - *min), static_cast<std::int32_t>(*count)};
}

std::optional<ShardChoice> FromKubernetes(std::optional<std::int32_t> shardsOption,
                                          const std::string& indexText, std::string& why) {
  if (!shardsOption) {
    why =
        "JOB_COMPLETION_INDEX is set but --shards N is not (an Indexed Job does not say how many "
        "completions it has: give its completions as --shards)";
    return std::nullopt;
  }
  if (*shardsOption < 1 || *shardsOption > kMaxShards) {
    why =
        "--shards " + std::to_string(*shardsOption) + " is not in 1.." + std::to_string(kMaxShards);
    return std::nullopt;
  }
  const std::optional<std::int64_t> index = ParseDecimal(indexText, kMaxTaskId);
  if (!index) {
    why = "JOB_COMPLETION_INDEX='" + indexText + "' is not an index (decimal digits)";
    return std::nullopt;
  }
  if (*index >= *shardsOption) {
    why = "JOB_COMPLETION_INDEX=" + std::to_string(*index) + " is not below --shards " +
          std::to_string(*shardsOption);
    return std::nullopt;
  }
  return ShardChoice{static_cast<std::int32_t>(*index), *shardsOption};
}

}  // namespace

std::string ShardText(const ShardChoice& choice) {
  return std::to_string(choice.index) + "/" + std::to_string(choice.count);
}

std::optional<ShardChoice> ParseShardChoice(std::string_view text, std::string& why) {
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) {
    why = Quoted(text) + " is not K/N";
    return std::nullopt;
  }
  const std::optional<std::int64_t> index = ParseDecimal(text.substr(0, slash), kMaxShards);
  const std::optional<std::int64_t> count = ParseDecimal(text.substr(slash + 1), kMaxShards);
  if (!index || !count) {
    why = Quoted(text) + " is not K/N with K and N decimal numbers up to " +
          std::to_string(kMaxShards);
    return std::nullopt;
  }
  if (*count < 1 || *index >= *count) {
    why = "in " + Quoted(text) + " K must be below N (shares are numbered 0 to N-1)";
    return std::nullopt;
  }
  return ShardChoice{static_cast<std::int32_t>(*index), static_cast<std::int32_t>(*count)};
}

std::optional<ShardChoice> ShardFromEnvironment(std::optional<std::int32_t> shardsOption,
                                                const EnvLookup& env, std::string& why) {
  if (env("SLURM_ARRAY_TASK_ID")) return FromSlurm(shardsOption, env, why);
  if (const std::optional<std::string> index = env("JOB_COMPLETION_INDEX")) {
    return FromKubernetes(shardsOption, *index, why);
  }
  if (env("SLURM_JOB_ID")) {
    why =
        "--shard auto in a Slurm job that is not an array (SLURM_ARRAY_TASK_ID is not set): "
        "submit it with sbatch --array=0-(N-1)";
  } else {
    why =
        "--shard auto needs SLURM_ARRAY_TASK_ID, SLURM_ARRAY_TASK_MIN and SLURM_ARRAY_TASK_COUNT "
        "(a Slurm job array) or JOB_COMPLETION_INDEX with --shards N (a Kubernetes Indexed "
        "Job); none is set: give --shard K/N instead";
  }
  return std::nullopt;
}

}  // namespace imgbatch
