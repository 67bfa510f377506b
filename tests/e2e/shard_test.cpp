// One list run as shares (--shard K/N, --shard auto), the per-job report (--report) and reruns of
// chosen lines (--lines), on real files.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "e2e_support.h"

namespace imgbatch::testing {
namespace {

namespace fs = std::filesystem;

// The 200-line mixed list of tests/support/mixed_list.py (chains, rewrites, wildcards, missing
// inputs, failures, run-time errors), written with its inputs into `dir`.
void MakeMixedList(const TempDir& dir) {
  const fs::path script = TestDataDir().parent_path() / "support" / "mixed_list.py";
  const std::string command = "python3 '" + script.string() + "' '" + dir.path().string() + "' '" +
                              PngSuiteDir().string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// Every file under in/ and out/ with its bytes: what a run leaves behind.
std::map<std::string, std::vector<std::uint8_t>> Tree(const TempDir& dir) {
  std::map<std::string, std::vector<std::uint8_t>> files;
  for (const char* top : {"in", "out"}) {
    for (const auto& entry : fs::recursive_directory_iterator(dir / top)) {
      if (entry.is_regular_file()) {
        files[fs::relative(entry.path(), dir.path()).string()] = ReadBytes(entry.path());
      }
    }
  }
  return files;
}

std::vector<std::string> TextLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::int64_t LineOf(const std::string& record) {
  static const std::regex kLine(R"(^\{"line":([0-9]+),)");
  std::smatch match;
  if (!std::regex_search(record, match, kLine)) return -1;
  return std::stoll(match[1]);
}

std::string MemberOf(const std::string& record, const std::string& name) {
  const std::regex member("\"" + name + "\":(\"[^\"]*\"|[^,}]*)");
  std::smatch match;
  return std::regex_search(record, match, member) ? match[1].str() : std::string("<none>");
}

// A record without what differs from run to run and from share to share: the time, the share,
// and the folder that a message names relative paths against (each run has its own).
std::string Comparable(const std::string& record) {
  static const std::regex kVarying(R"(,"milliseconds":[0-9]+,"share":("[^"]*"|null))");
  static const std::regex kFolder(R"re( \(relative to [^)"]*\))re");
  return std::regex_replace(std::regex_replace(record, kVarying, ""), kFolder, "");
}

// The records of several reports by line; a line named twice fails the test.
std::map<std::int64_t, std::string> ByLine(const std::vector<std::string>& records) {
  std::map<std::int64_t, std::string> lines;
  for (const std::string& record : records) {
    const std::int64_t line = LineOf(record);
    EXPECT_GT(line, 0) << record;
    EXPECT_TRUE(lines.emplace(line, record).second) << "line " << line << " reported twice";
  }
  return lines;
}

// Sets variables for the tool for one scope, with every variable --shard auto reads cleared
// first (the suite itself may run inside a Slurm job).
class Environment {
 public:
  explicit Environment(const std::vector<std::pair<std::string, std::string>>& values) {
    for (const char* name : {"SLURM_ARRAY_TASK_ID", "SLURM_ARRAY_TASK_MIN", "SLURM_ARRAY_TASK_MAX",
                             "SLURM_ARRAY_TASK_COUNT", "SLURM_ARRAY_TASK_STEP", "SLURM_JOB_ID",
                             "JOB_COMPLETION_INDEX"}) {
      if (const char* old = ::getenv(name)) saved_.emplace_back(name, old);
      ::unsetenv(name);
      set_.push_back(name);
    }
    for (const auto& [name, value] : values) ::setenv(name.c_str(), value.c_str(), 1);
  }
  ~Environment() {
    for (const auto& name : set_) ::unsetenv(name.c_str());
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }
  Environment(const Environment&) = delete;
  Environment& operator=(const Environment&) = delete;

 private:
  std::vector<std::string> set_;
  std::vector<std::pair<std::string, std::string>> saved_;
};

struct ShareCase {
  const char* name;
  int shares;
  bool atOnce;  // every share started together, as a cluster runs them
};

class SharesTest : public ::testing::TestWithParam<ShareCase> {};

TEST_P(SharesTest, OutputsAndReportsMatchOneWholeRun) {
  const ShareCase& c = GetParam();
  TempDir whole, shared;
  MakeMixedList(whole);
  MakeMixedList(shared);
  const ToolResult one =
      RunTool({"-k", "-j", "2", "--report", "whole.jsonl", "list.lst"}, whole.path());
  ASSERT_EQ(one.status, 1) << one.err;

  std::vector<ToolResult> results(static_cast<std::size_t>(c.shares));
  auto run = [&](int k) {
    const std::string share = std::to_string(k) + "/" + std::to_string(c.shares);
    results[static_cast<std::size_t>(k)] =
        RunTool({"-k", "-j", "2", "--shard", share, "--report",
                 "report-" + std::to_string(k) + ".jsonl", "list.lst"},
                shared.path());
  };
  if (c.atOnce) {
    std::vector<std::thread> tasks;
    for (int k = 0; k < c.shares; ++k) tasks.emplace_back(run, k);
    for (auto& task : tasks) task.join();
  } else {
    for (int k = 0; k < c.shares; ++k) run(k);
  }

  std::vector<std::string> records;
  for (int k = 0; k < c.shares; ++k) {
    const ToolResult& result = results[static_cast<std::size_t>(k)];
    const std::string share = std::to_string(k) + "/" + std::to_string(c.shares);
    EXPECT_TRUE(result.status == 0 || result.status == 1) << share << ": " << result.err;
    const auto err = ErrLines(result);
    ASSERT_FALSE(err.empty());
    EXPECT_EQ(err.back().rfind("imgbatch: share " + share + ": ", 0), 0u) << err.back();
    for (const std::string& record :
         TextLines(ReadText(shared / ("report-" + std::to_string(k) + ".jsonl")))) {
      EXPECT_EQ(MemberOf(record, "share"), "\"" + share + "\"") << record;
      records.push_back(record);
    }
  }
  EXPECT_EQ(Tree(shared), Tree(whole));
  EXPECT_TRUE(HiddenNames(shared).empty());

  const auto wholeLines = ByLine(TextLines(ReadText(whole / "whole.jsonl")));
  const auto shareLines = ByLine(records);
  ASSERT_EQ(wholeLines.size(), 200u);
  ASSERT_EQ(shareLines.size(), 200u);
  for (const auto& [line, record] : wholeLines) {
    ASSERT_TRUE(shareLines.count(line)) << "line " << line << " is in no report";
    EXPECT_EQ(Comparable(shareLines.at(line)), Comparable(record));
  }
}

INSTANTIATE_TEST_SUITE_P(Table, SharesTest,
                         ::testing::Values(ShareCase{"OneShare", 1, false},
                                           ShareCase{"ThreeInTurn", 3, false},
                                           ShareCase{"ThreeAtOnce", 3, true},
                                           ShareCase{"EightInTurn", 8, false},
                                           ShareCase{"EightAtOnce", 8, true}),
                         CaseName());

TEST(SharesTest, PlanCountsTheLinesEachShareRuns) {
  TempDir dir, fresh;
  MakeMixedList(dir);
  MakeMixedList(fresh);
  const ToolResult plan = RunTool({"--dry-run", "--shard-plan", "3", "list.lst"}, dir.path());
  ASSERT_EQ(plan.status, 0) << plan.err;
  EXPECT_EQ(Tree(dir), Tree(fresh));
  const auto lines = TextLines(plan.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].rfind("shard plan: 200 lines in ", 0), 0u) << lines[0];
  static const std::regex kShare(R"(^share ([0-9]+)/3: ([0-9]+) lines in ([0-9]+) groups)");
  int shares = 0;
  for (const auto& line : lines) {
    std::smatch match;
    if (!std::regex_search(line, match, kShare)) continue;
    ++shares;
    const std::string k = match[1];
    const ToolResult run = RunTool(
        {"-k", "--shard", k + "/3", "--report", "r" + k + ".jsonl", "list.lst"}, dir.path());
    EXPECT_EQ(std::to_string(TextLines(ReadText(dir / ("r" + k + ".jsonl"))).size()),
              match[2].str())
        << "share " << k << ": " << line;
  }
  EXPECT_EQ(shares, 3) << plan.out;
}

// What each kind of line ends as in the report, and the lines after a stop.
TEST(ReportTest, StatusesAndTheLinesAfterARunTimeError) {
  TempDir dir;
  CopyPngSuite(dir, "basn2c08.png", "a.png");
  WriteText(dir / "bad.png", "not a picture");
  const std::vector<std::string> lines = {
      "a.png,PNG,a.bmp,BMP,-1",           // written
      "gone.png,PNG,b.png,PNG,-1",        // skipped
      "bad.png,PNG,c.png,PNG,-1",         // no-picture
      "a.png,PNG,d.png,UNKNOWN,-1",       // not-written
      "a.png,PNG,nofolder/e.png,PNG,-1",  // not-written
      "a.png,PNG,f.tgf,TGF,300",          // run-time-error: the run stops here
      "a.png,PNG,g.png,PNG,-1",           // not-run
      "",                                 // not-run (a blank line: it never got read as a job)
      "a.png,PNG,\xff.png,PNG,-1",        // not-run, a path that is not UTF-8
  };
  const ToolResult result = RunList(dir, lines, {"-j", "3", "--report", "-"});
  EXPECT_EQ(result.status, 3) << result.err;
  const auto records = TextLines(result.out);
  ASSERT_EQ(records.size(), lines.size()) << result.out;
  const std::vector<std::string> expected = {"written",     "skipped",     "no-picture",
                                             "not-written", "not-written", "run-time-error",
                                             "not-run",     "not-run",     "not-run"};
  for (std::size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(records[i]);
    EXPECT_EQ(LineOf(records[i]), static_cast<std::int64_t>(i + 1));
    EXPECT_EQ(MemberOf(records[i], "status"), "\"" + expected[i] + "\"");
    EXPECT_EQ(MemberOf(records[i], "share"), "null");
  }
  EXPECT_EQ(MemberOf(records[0], "input_bytes"), std::to_string(fs::file_size(dir / "a.png")));
  EXPECT_EQ(MemberOf(records[0], "output_bytes"), std::to_string(fs::file_size(dir / "a.bmp")));
  EXPECT_EQ(MemberOf(records[1], "input_bytes"), "null");
  EXPECT_EQ(MemberOf(records[1], "error_message").rfind("\"skipped: input 'gone.png' not found", 0),
            0u);
  EXPECT_EQ(MemberOf(records[5], "error_number"), "6");
  EXPECT_EQ(MemberOf(records[5], "output_bytes"), "null");
  EXPECT_EQ(MemberOf(records[6], "error_number"), "null");
  EXPECT_EQ(MemberOf(records[8], "output"), "\"\\udcff.png\"");
  EXPECT_FALSE(fs::exists(dir / "g.png"));

  // Every record is JSON that another reader takes, the escaped byte coming back exact.
  WriteText(dir / "report.jsonl", result.out);
  const std::string check =
      "python3 -c 'import json,os,sys; r=[json.loads(l) for l in open(sys.argv[1])]; "
      "sys.exit(0 if os.fsencode(r[8][\"output\"]) == b\"\\xff.png\" else 1)' '" +
      (dir / "report.jsonl").string() + "'";
  EXPECT_EQ(std::system(check.c_str()), 0);
}

// SIGTERM while a share runs: the lines it settled keep their records, every other line of the
// share gets one as not-run, and the status is 143.
TEST(ReportTest, InterruptedRunReportsTheRestAsNotRun) {
  TempDir dir;
  // A picture of noise, large enough that each job takes a good part of a second.
  std::vector<Rgba> noise(2000 * 2000);
  std::uint32_t seed = 12345;
  for (Rgba& pixel : noise) {
    seed = seed * 1664525u + 1013904223u;
    pixel = {static_cast<std::uint8_t>(seed >> 24), static_cast<std::uint8_t>(seed >> 16),
             static_cast<std::uint8_t>(seed >> 8), 255};
  }
  ASSERT_TRUE(
      SaveWithLibrary(FormatCode::kBmp, MakeBitmap(2000, 2000, noise).get(), dir / "big.bmp"));
  std::string list;
  for (int i = 1; i <= 12; ++i) list += "big.bmp,BMP," + std::to_string(i) + ".png,PNG,-1\n";
  WriteText(dir / "list.lst", list);
  // Started in the background; TERM as soon as the first record is in the report.
  const std::string script = "cd '" + dir.path().string() + "' || exit 1; '" + ToolPath().string() +
                             "' -q -j 1 --report report.jsonl list.lst & pid=$!; "
                             "for i in $(seq 600); do grep -q . report.jsonl 2>/dev/null && "
                             "break; sleep 0.05; done; kill -TERM $pid; wait $pid; exit $?";
  WriteText(dir / "interrupt.sh", script + "\n");
  const int status = std::system(("bash '" + (dir / "interrupt.sh").string() + "'").c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 143);
  const auto records = TextLines(ReadText(dir / "report.jsonl"));
  ASSERT_EQ(records.size(), 12u);
  std::size_t written = 0;
  for (std::size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(records[i]);
    EXPECT_EQ(LineOf(records[i]), static_cast<std::int64_t>(i + 1));
    const std::string status = MemberOf(records[i], "status");
    if (status == "\"written\"") {
      EXPECT_EQ(written, i);  // the written lines come first
      ++written;
      EXPECT_TRUE(fs::exists(dir / (std::to_string(i + 1) + ".png")));
    } else {
      EXPECT_EQ(status, "\"not-run\"");
      EXPECT_FALSE(fs::exists(dir / (std::to_string(i + 1) + ".png")));
    }
  }
  EXPECT_GE(written, 1u);
  EXPECT_LT(written, 12u);
  EXPECT_TRUE(HiddenNames(dir).empty());
}

#ifndef IMGBATCH_SANITIZED
TEST(ReportTest, AJobWhoseProcessDiedIsFailed) {
  TempDir dir;
  // The crash stand-in sits in the library's reader, which TIFF inputs go through; it crashes on
  // a picture 71 pixels wide (the worker loads through descriptors and knows no path).
  const Bitmap picture(FreeImage_Allocate(71, 20, 32));
  ASSERT_TRUE(SaveWithLibrary(FormatCode::kTiff, picture.get(), dir / "crash-me.tif"));
  CopyPngSuite(dir, "basn2c08.png", "a.png");
  const Environment environment(
      std::vector<std::pair<std::string, std::string>>{{"LD_PRELOAD", IMGBATCH_CRASH_WRAPPER}});
  const ToolResult result =
      RunList(dir, {"crash-me.tif,TIFF,x.bmp,BMP,-1", "a.png,PNG,y.bmp,BMP,-1"}, {"--report", "-"});
  EXPECT_EQ(result.status, 1) << result.err;
  const auto records = TextLines(result.out);
  ASSERT_EQ(records.size(), 2u) << result.out;
  EXPECT_EQ(MemberOf(records[0], "status"), "\"failed\"");
  EXPECT_NE(MemberOf(records[0], "error_message").find("crashed"), std::string::npos);
  EXPECT_EQ(MemberOf(records[1], "status"), "\"written\"");
}
#endif

TEST(ReportTest, ReportThatCannotBeOpenedIsAUsageError) {
  TempDir dir;
  CopyPngSuite(dir, "basn2c08.png", "a.png");
  const ToolResult result =
      RunList(dir, {"a.png,PNG,a.bmp,BMP,-1"}, {"--report", "nofolder/report.jsonl"});
  EXPECT_EQ(result.status, 2);
  EXPECT_NE(result.err.find("cannot write the report 'nofolder/report.jsonl'"), std::string::npos)
      << result.err;
  EXPECT_FALSE(fs::exists(dir / "a.bmp"));
}

// A run that stops, the cause mended, and only the lines it did not do run again.
TEST(LinesTest, RerunTakesTheLinesAReportMarksOrANumberList) {
  TempDir dir;
  CopyPngSuite(dir, "basn2c08.png", "a.png");
  WriteText(dir / "b.png", "not yet a picture");
  const std::vector<std::string> lines = {
      "a.png,PNG,1.bmp,BMP,-1",  "b.png,PNG,2.bmp,BMP,-1", "c.png,PNG,3.bmp,BMP,-1",
      "a.png,PNG,4.tgf,TGF,300", "a.png,PNG,5.bmp,BMP,-1", "4.tgf,TGF,6.bmp,BMP,-1",
  };
  const ToolResult first = RunList(dir, lines, {"--report", "first.jsonl"});
  ASSERT_EQ(first.status, 3) << first.err;
  fs::remove(dir / "1.bmp");
  CopyPngSuite(dir, "basn0g08.png", "b.png");

  // From the report: 2 (no-picture), 4 (run-time error), 5 and 6 (not run); 1 is done and 3 has
  // no input. -k lets the rerun go past line 4 again.
  const ToolResult rerun =
      RunTool({"-k", "--lines", "first.jsonl", "--report", "rerun.jsonl", "list.lst"}, dir.path());
  EXPECT_EQ(rerun.status, 1) << rerun.err;
  std::vector<std::int64_t> rerunLines;
  for (const auto& record : TextLines(ReadText(dir / "rerun.jsonl"))) {
    rerunLines.push_back(LineOf(record));
  }
  EXPECT_EQ(rerunLines, (std::vector<std::int64_t>{2, 4, 5, 6}));
  EXPECT_NE(rerun.err.find("list.lst:4: run-time error 6"), std::string::npos) << rerun.err;
  EXPECT_TRUE(fs::exists(dir / "2.bmp"));
  EXPECT_TRUE(fs::exists(dir / "5.bmp"));
  EXPECT_FALSE(fs::exists(dir / "1.bmp"));  // line 1 was not chosen

  // A plain list, as `jq -r 'select(.status == "not-run") | .line'` or grep and cut make one.
  WriteText(dir / "chosen.txt", "# by hand\n1\n3-3, 5\n");
  const ToolResult plain =
      RunTool({"--lines", "chosen.txt", "--report", "-", "list.lst"}, dir.path());
  EXPECT_EQ(plain.status, 1) << plain.err;
  std::vector<std::int64_t> plainLines;
  for (const auto& record : TextLines(plain.out)) plainLines.push_back(LineOf(record));
  EXPECT_EQ(plainLines, (std::vector<std::int64_t>{1, 3, 5}));
  EXPECT_TRUE(fs::exists(dir / "1.bmp"));

  WriteText(dir / "wrong.txt", "2\nseven\n");
  const ToolResult wrong = RunTool({"--lines", "wrong.txt", "list.lst"}, dir.path());
  EXPECT_EQ(wrong.status, 2);
  EXPECT_NE(wrong.err.find("--lines 'wrong.txt'"), std::string::npos) << wrong.err;
  const ToolResult missing = RunTool({"--lines", "nothing.txt", "list.lst"}, dir.path());
  EXPECT_EQ(missing.status, 2) << missing.err;
}

struct AutoCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> environment;
  std::vector<std::string> options;
  int status;
  std::string expected;  // the share in the summary, or a piece of the error
};

class ShardAutoTest : public ::testing::TestWithParam<AutoCase> {};

TEST_P(ShardAutoTest, TakesTheShareFromTheEngine) {
  const AutoCase& c = GetParam();
  TempDir dir;
  MakeMixedList(dir);
  std::vector<std::string> args = c.options;
  for (const char* more : {"-k", "--shard", "auto", "--report", "auto.jsonl", "list.lst"}) {
    args.push_back(more);
  }
  ToolResult result;
  {
    const Environment environment(c.environment);
    result = RunTool(args, dir.path());
  }
  EXPECT_EQ(result.status, c.status) << result.err;
  if (c.status == 2) {
    EXPECT_NE(result.err.find(c.expected), std::string::npos) << result.err;
    EXPECT_TRUE(fs::is_empty(dir / "out" / "w"));
    EXPECT_FALSE(fs::exists(dir / "auto.jsonl"));
    return;
  }
  const auto err = ErrLines(result);
  ASSERT_FALSE(err.empty());
  EXPECT_EQ(err.back().rfind("imgbatch: share " + c.expected + ": ", 0), 0u) << err.back();
  // The same lines as the share given by hand.
  const ToolResult byHand =
      RunTool({"-k", "--shard", c.expected, "--report", "hand.jsonl", "list.lst"}, dir.path());
  std::vector<std::int64_t> autoLines, handLines;
  for (const auto& r : TextLines(ReadText(dir / "auto.jsonl"))) autoLines.push_back(LineOf(r));
  for (const auto& r : TextLines(ReadText(dir / "hand.jsonl"))) handLines.push_back(LineOf(r));
  EXPECT_FALSE(autoLines.empty());
  EXPECT_EQ(autoLines, handLines);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ShardAutoTest,
    ::testing::Values(
        AutoCase{"SlurmFromZero",
                 {{"SLURM_ARRAY_TASK_ID", "2"},
                  {"SLURM_ARRAY_TASK_MIN", "0"},
                  {"SLURM_ARRAY_TASK_MAX", "3"},
                  {"SLURM_ARRAY_TASK_COUNT", "4"},
                  {"SLURM_JOB_ID", "17"}},
                 {},
                 1,
                 "2/4"},
        AutoCase{"SlurmShiftedByTaskMin",
                 {{"SLURM_ARRAY_TASK_ID", "11"},
                  {"SLURM_ARRAY_TASK_MIN", "10"},
                  {"SLURM_ARRAY_TASK_MAX", "12"},
                  {"SLURM_ARRAY_TASK_COUNT", "3"},
                  {"SLURM_ARRAY_TASK_STEP", "1"}},
                 {},
                 1,
                 "1/3"},
        AutoCase{"SlurmArrayWithAStepRefused",
                 {{"SLURM_ARRAY_TASK_ID", "2"},
                  {"SLURM_ARRAY_TASK_MIN", "0"},
                  {"SLURM_ARRAY_TASK_MAX", "4"},
                  {"SLURM_ARRAY_TASK_COUNT", "3"},
                  {"SLURM_ARRAY_TASK_STEP", "2"}},
                 {},
                 2,
                 "not consecutive"},
        AutoCase{"SlurmJobThatIsNoArray", {{"SLURM_JOB_ID", "17"}}, {}, 2, "--array=0-(N-1)"},
        AutoCase{
            "KubernetesWithShards", {{"JOB_COMPLETION_INDEX", "2"}}, {"--shards", "3"}, 1, "2/3"},
        AutoCase{"KubernetesWithoutShards", {{"JOB_COMPLETION_INDEX", "2"}}, {}, 2, "--shards N"},
        AutoCase{"KubernetesIndexPastShards",
                 {{"JOB_COMPLETION_INDEX", "3"}},
                 {"--shards", "3"},
                 2,
                 "is not below --shards 3"},
        AutoCase{"NothingSet",
                 {},
                 {},
                 2,
                 "SLURM_ARRAY_TASK_ID, SLURM_ARRAY_TASK_MIN and "
                 "SLURM_ARRAY_TASK_COUNT"},
        AutoCase{"NothingSetNamesKubernetesToo", {}, {}, 2, "JOB_COMPLETION_INDEX"}),
    CaseName());

struct MistakeCase {
  const char* name;
  std::vector<std::string> options;
  std::string expected;
};

class ShardMistakeTest : public ::testing::TestWithParam<MistakeCase> {};

TEST_P(ShardMistakeTest, IsAUsageErrorAndRunsNothing) {
  const MistakeCase& c = GetParam();
  TempDir dir;
  CopyPngSuite(dir, "basn2c08.png", "a.png");
  WriteText(dir / "list.lst", "a.png,PNG,a.bmp,BMP,-1\n");
  std::vector<std::string> args = c.options;
  args.push_back("list.lst");
  const Environment environment(std::vector<std::pair<std::string, std::string>>{});
  const ToolResult result = RunTool(args, dir.path());
  EXPECT_EQ(result.status, 2);
  EXPECT_NE(result.err.find(c.expected), std::string::npos) << result.err;
  EXPECT_FALSE(fs::exists(dir / "a.bmp"));
}

INSTANTIATE_TEST_SUITE_P(
    Table, ShardMistakeTest,
    ::testing::Values(MistakeCase{"IndexNotBelowCount", {"--shard", "3/3"}, "K must be below N"},
                      MistakeCase{"NotKOverN", {"--shard", "1"}, "is not K/N"},
                      MistakeCase{"ShardsWithoutAuto",
                                  {"--shard", "0/2", "--shards", "2"},
                                  "--shards goes with --shard auto"},
                      MistakeCase{"PlanWithoutDryRun", {"--shard-plan", "4"}, "--dry-run"},
                      MistakeCase{"ReportOfADryRun", {"-n", "--report", "r.jsonl"}, "--report"}),
    CaseName());

TEST(ShardMistakeTest, ShareOfStandardInputIsRefused) {
  TempDir dir;
  CopyPngSuite(dir, "basn2c08.png", "a.png");
  const ToolResult result =
      RunTool({"--shard", "0/2", "-"}, dir.path(), "a.png,PNG,a.bmp,BMP,-1\n");
  EXPECT_EQ(result.status, 2);
  EXPECT_NE(result.err.find("standard input"), std::string::npos) << result.err;
  EXPECT_FALSE(fs::exists(dir / "a.bmp"));
}

}  // namespace
}  // namespace imgbatch::testing
