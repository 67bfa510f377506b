// --shard K/N as typed, and --shard auto from a job array's variables.
#include "driver/shard_spec.h"

#include <gtest/gtest.h>

#include <map>

#include "driver/shard.h"

namespace imgbatch {
namespace {

struct SpecCase {
  const char* name;
  std::string text;
  std::optional<ShardSpec> expected;
};

class ParseShardSpecTest : public ::testing::TestWithParam<SpecCase> {};

TEST_P(ParseShardSpecTest, AcceptsOnlyKBelowN) {
  const SpecCase& c = GetParam();
  std::string why;
  EXPECT_EQ(ParseShardSpec(c.text, why), c.expected);
  EXPECT_EQ(why.empty(), c.expected.has_value()) << why;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ParseShardSpecTest,
    ::testing::Values(
        SpecCase{"First", "0/4", ShardSpec{0, 4}}, SpecCase{"Last", "3/4", ShardSpec{3, 4}},
        SpecCase{"OneShare", "0/1", ShardSpec{0, 1}},
        SpecCase{"Largest", "999999/1000000", ShardSpec{999999, 1000000}},
        SpecCase{"LeadingZeros", "007/010", ShardSpec{7, 10}},
        SpecCase{"KEqualsN", "4/4", std::nullopt}, SpecCase{"KAboveN", "5/4", std::nullopt},
        SpecCase{"ZeroShares", "0/0", std::nullopt},
        SpecCase{"TooManyShares", "0/1000001", std::nullopt},
        SpecCase{"HugeNumberDoesNotWrap", "0/99999999999999999999", std::nullopt},
        SpecCase{"Sign", "+1/4", std::nullopt}, SpecCase{"Negative", "-1/4", std::nullopt},
        SpecCase{"Blank", "1 /4", std::nullopt}, SpecCase{"NoSlash", "1", std::nullopt},
        SpecCase{"EmptyK", "/4", std::nullopt}, SpecCase{"EmptyN", "1/", std::nullopt},
        SpecCase{"TwoSlashes", "1/4/8", std::nullopt}, SpecCase{"Hex", "0x1/4", std::nullopt},
        SpecCase{"Empty", "", std::nullopt}, SpecCase{"Auto", "auto", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

using Variables = std::map<std::string, std::string>;

struct EnvCase {
  const char* name;
  Variables variables;
  std::optional<std::int32_t> shardsOption;
  std::optional<ShardSpec> expected;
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
        EnvCase{"SlurmArray", kSlurm, std::nullopt, ShardSpec{5, 10}, ""},
        EnvCase{"SlurmArrayFromOneIsShifted",
                With(With(With(kSlurm, "SLURM_ARRAY_TASK_MIN", "1"), "SLURM_ARRAY_TASK_MAX", "10"),
                     "SLURM_ARRAY_TASK_ID", "1"),
                std::nullopt, ShardSpec{0, 10}, ""},
        EnvCase{"SlurmWithoutMaxOrStep",
                With(With(kSlurm, "SLURM_ARRAY_TASK_MAX", std::nullopt), "SLURM_ARRAY_TASK_STEP",
                     std::nullopt),
                std::nullopt, ShardSpec{5, 10}, ""},
        EnvCase{"SlurmAgreeingShards", kSlurm, 10, ShardSpec{5, 10}, ""},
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
        EnvCase{"KubernetesIndex", {{"JOB_COMPLETION_INDEX", "3"}}, 16, ShardSpec{3, 16}, ""},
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
                ShardSpec{5, 10}, ""},
        EnvCase{"NothingSet", {}, 4, std::nullopt, "SLURM_ARRAY_TASK_ID"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ShardTextTest, WritesKSlashN) {
  EXPECT_EQ(ShardText(ShardSpec{3, 16}), "3/16");
}

}  // namespace
}  // namespace imgbatch
