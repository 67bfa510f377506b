// --shard K/N as typed, and --shard auto from a job array's variables.
#include "driver/shard_choice.h"

#include <gtest/gtest.h>

#include <map>

#include "driver/shard.h"

namespace imgbatch {
namespace {

struct ChoiceCase {
  const char* name;
  std::string text;
  std::optional<ShardChoice> expected;
};

class ParseShardChoiceTest : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(ParseShardChoiceTest, AcceptsOnlyKBelowN) {
  const ChoiceCase& c = GetParam();
  std::string why;
  EXPECT_EQ(ParseShardChoice(c.text, why), c.expected);
  EXPECT_EQ(why.empty(), c.expected.has_value()) << why;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ParseShardChoiceTest,
    ::testing::Values(
        ChoiceCase{"First", "0/4", ShardChoice{0, 4}}, ChoiceCase{"Last", "3/4", ShardChoice{3, 4}},
        ChoiceCase{"OneShare", "0/1", ShardChoice{0, 1}},
        ChoiceCase{"Largest", "999999/1000000", ShardChoice{999999, 1000000}},
        ChoiceCase{"LeadingZeros", "007/010", ShardChoice{7, 10}},
        ChoiceCase{"KEqualsN", "4/4", std::nullopt}, ChoiceCase{"KAboveN", "5/4", std::nullopt},
        ChoiceCase{"ZeroShares", "0/0", std::nullopt},
        ChoiceCase{"TooManyShares", "0/1000001", std::nullopt},
        ChoiceCase{"HugeNumberDoesNotWrap", "0/99999999999999999999", std::nullopt},
        ChoiceCase{"Sign", "+1/4", std::nullopt}, ChoiceCase{"Negative", "-1/4", std::nullopt},
        ChoiceCase{"Blank", "1 /4", std::nullopt}, ChoiceCase{"NoSlash", "1", std::nullopt},
        ChoiceCase{"EmptyK", "/4", std::nullopt}, ChoiceCase{"EmptyN", "1/", std::nullopt},
        ChoiceCase{"TwoSlashes", "1/4/8", std::nullopt}, ChoiceCase{"Hex", "0x1/4", std::nullopt},
        ChoiceCase{"Empty", "", std::nullopt}, ChoiceCase{"Auto", "auto", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

using Variables = std::map<std::string, std::string>;

struct EnvCase {
  const char* name;
  Variables variables;
  std::optional<std::int32_t> shardsOption;
  std::optional<ShardChoice> expected;
  std::string whyMentions;  // for a refusal: a word the reason must name
};

class ShardFromEnvironmentTest : public ::testing::TestWithParam<EnvCase> {};

TEST_P(ShardFromEnvironmentTest, ReadsTheJobArray) {
  const EnvCase& c = GetParam();
  const EnvLookup env = [&](const std::string& name) -> std::optional<std::string> {
    const auto found = c.variables.find(name);
    if (found == c.variables.end()) return std::nullopt;
    return found->second;
  };
  std::string why;
  EXPECT_EQ(ShardFromEnvironment(c.shardsOption, env, why), c.expected) << why;
  if (!c.expected) {
    EXPECT_NE(why.find(c.whyMentions), std::string::npos) << why;
  }
}

const Variables kSlurm = {{"SLURM_JOB_ID", "100"},          {"SLURM_ARRAY_TASK_ID", "5"},
                          {"SLURM_ARRAY_TASK_MIN", "0"},    {"SLURM_ARRAY_TASK_MAX", "9"},
                          {"SLURM_ARRAY_TASK_COUNT", "10"}, {"SLURM_ARRAY_TASK_STEP", "1"}};

Variables With(Variables base, const std::string& name, std::optional<std::string> value) {
  if (value) {
    base[name] = *value;
  } else {
    base.erase(name);
  }
  return base;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ShardFromEnvironmentTest,
    ::testing::Values(
        EnvCase{"SlurmArray", kSlurm, std::nullopt, ShardChoice{5, 10}, ""},
        EnvCase{"SlurmArrayFromOneIsShifted",
                With(With(With(kSlurm, "SLURM_ARRAY_TASK_MIN", "1"), "SLURM_ARRAY_TASK_MAX", "10"),
                     "SLURM_ARRAY_TASK_ID", "1"),
                std::nullopt, ShardChoice{0, 10}, ""},
        EnvCase{"SlurmWithoutMaxOrStep",
                With(With(kSlurm, "SLURM_ARRAY_TASK_MAX", std::nullopt), "SLURM_ARRAY_TASK_STEP",
                     std::nullopt),
                std::nullopt, ShardChoice{5, 10}, ""},
        EnvCase{"SlurmAgreeingShards", kSlurm, 10, ShardChoice{5, 10}, ""},
        EnvCase{"SlurmDisagreeingShards", kSlurm, 8, std::nullopt, "--shards"},
        EnvCase{"SlurmStep",
                With(With(kSlurm, "SLURM_ARRAY_TASK_STEP", "2"), "SLURM_ARRAY_TASK_MAX", "18"),
                std::nullopt, std::nullopt, "--array=0-9"},
        EnvCase{
            "SlurmListOfIds",
            With(With(kSlurm, "SLURM_ARRAY_TASK_MAX", "20"), "SLURM_ARRAY_TASK_STEP", std::nullopt),
            std::nullopt, std::nullopt, "not consecutive"},
        EnvCase{"SlurmIdOutsideArray", With(kSlurm, "SLURM_ARRAY_TASK_ID", "10"), std::nullopt,
                std::nullopt, "outside"},
        EnvCase{"SlurmWithoutCount", With(kSlurm, "SLURM_ARRAY_TASK_COUNT", std::nullopt),
                std::nullopt, std::nullopt, "SLURM_ARRAY_TASK_COUNT"},
        EnvCase{"SlurmWithoutMin", With(kSlurm, "SLURM_ARRAY_TASK_MIN", std::nullopt), std::nullopt,
                std::nullopt, "SLURM_ARRAY_TASK_MIN"},
        EnvCase{"SlurmMalformedId", With(kSlurm, "SLURM_ARRAY_TASK_ID", "5a"), std::nullopt,
                std::nullopt, "SLURM_ARRAY_TASK_ID"},
        EnvCase{
            "SlurmZeroCount",
            With(With(kSlurm, "SLURM_ARRAY_TASK_COUNT", "0"), "SLURM_ARRAY_TASK_MAX", std::nullopt),
            std::nullopt, std::nullopt, "SLURM_ARRAY_TASK_COUNT"},
        EnvCase{
            "SlurmNotAnArray", {{"SLURM_JOB_ID", "100"}}, std::nullopt, std::nullopt, "--array"},
        EnvCase{"KubernetesIndex", {{"JOB_COMPLETION_INDEX", "3"}}, 16, ShardChoice{3, 16}, ""},
        EnvCase{"KubernetesWithoutShards",
                {{"JOB_COMPLETION_INDEX", "3"}},
                std::nullopt,
                std::nullopt,
                "--shards"},
        EnvCase{"KubernetesIndexTooLarge",
                {{"JOB_COMPLETION_INDEX", "16"}},
                16,
                std::nullopt,
                "JOB_COMPLETION_INDEX"},
        EnvCase{"KubernetesMalformedIndex",
                {{"JOB_COMPLETION_INDEX", "-1"}},
                16,
                std::nullopt,
                "JOB_COMPLETION_INDEX"},
        EnvCase{
            "KubernetesZeroShards", {{"JOB_COMPLETION_INDEX", "0"}}, 0, std::nullopt, "--shards"},
        EnvCase{"SlurmBeforeKubernetes", With(kSlurm, "JOB_COMPLETION_INDEX", "1"), std::nullopt,
                ShardChoice{5, 10}, ""},
        EnvCase{"NothingSet", {}, 4, std::nullopt, "SLURM_ARRAY_TASK_ID"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ShardTextTest, WritesKSlashN) {
  EXPECT_EQ(ShardText(ShardChoice{3, 16}), "3/16");
}

}  // namespace
}  // namespace imgbatch
