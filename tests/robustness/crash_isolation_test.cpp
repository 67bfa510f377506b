// A crash inside the image library ends only its own job: the job is reported as failed, writes
// nothing, leaves no temporary file, and the other jobs of the batch run as if nothing happened.
//
// The crashes are made by a wrapper library preloaded into the tool (crash_wrapper.cpp): the load
// of a picture 71 pixels wide dies of SIGSEGV, of one 73 wide calls abort() (the worker loads
// through open descriptors and knows no path), and the save of a picture 77 pixels wide dies of
// SIGSEGV after the encoder has written part of the file.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "robust_support.h"

namespace imgbatch::testing {
namespace {

namespace fs = std::filesystem;

// As the wrapper has them.
constexpr std::int32_t kCrashOnSaveWidth = 77;
constexpr std::int32_t kCrashOnLoadWidth = 71;
constexpr std::int32_t kAbortOnLoadWidth = 73;
constexpr std::int32_t kKillOnLoadWidth = 79;
constexpr std::int32_t kHoldOnSaveWidth = 83;

Launch WithCrashWrapper() {
  Launch launch;
  launch.environment = {"LD_PRELOAD=" + CrashWrapperPath().string()};
  return launch;
}

std::string CrashText(const std::string& input, const std::string& signal) {
  return "failed: the image library crashed on '" + input + "' (" + signal + ")";
}

// Messages of the run but the closing summary (which holds the time taken).
std::vector<std::string> WithoutSummary(const ToolRun& run) {
  std::vector<std::string> lines = Lines(run.err);
  if (!lines.empty() && lines.back().find(" written, ") != std::string::npos) lines.pop_back();
  return lines;
}

class CrashIsolationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!LimitsWork()) GTEST_SKIP() << "a preloaded wrapper does not mix with the sanitizers";
    PngSuiteCopy(dir.path(), "basn6a08.png", "good.png");
    // The inputs that crash the library's reader are TIFF files (PNG inputs are read by the own
    // reader), marked by their widths: the worker loads through descriptors and knows no path.
    for (const auto& [width, name] : {std::pair{kCrashOnLoadWidth, "crash-me.tif"},
                                      std::pair{kAbortOnLoadWidth, "abort-me.tif"}}) {
      ASSERT_TRUE(SaveWithLibrary(FormatCode::kTiff, PatternBitmap(width, 20).get(), dir / name));
    }
    SavePng(PatternBitmap(kCrashOnSaveWidth, 20).get(), dir / "wide77.png");
  }
  // Launch settings for `jobs` workers on list.lst (written from `list`) with the wrapper, and
  // hold.tif, whose save the wrapper holds for seconds.
  Launch WithHeldJob(const std::string& list, const std::string& jobs) {
    EXPECT_TRUE(SaveWithLibrary(FormatCode::kTiff, PatternBitmap(kHoldOnSaveWidth, 20).get(),
                                dir / "hold.tif"));
    WriteText(dir / "list.lst", list);
    Launch launch = WithCrashWrapper();
    launch.cwd = dir.path();
    launch.args = {"-j", jobs, "list.lst"};
    return launch;
  }
  TempDir dir;
};

TEST_F(CrashIsolationTest, CrashedJobIsReportedAndTheBatchGoesOn) {
  const ToolRun run = RunListLimited(dir.path(),
                                     {
                                         "good.png,PNG,a.png,PNG,-1",
                                         "crash-me.tif,TIFF,b.png,PNG,-1",
                                         "good.png,PNG,c.b15,B15,-1",
                                         "abort-me.tif,TIFF,d.tgf,TGF,-1",
                                         "wide77.png,PNG,e.tif,TIFF,-1",
                                         "good.png,PNG,f.tgf,TGF,-1",
                                     },
                                     {"-j", "1"}, WithCrashWrapper());
  ASSERT_FALSE(run.timedOut);
  EXPECT_EQ(run.status, 1) << run.err;
  const std::vector<std::string> expected = {
      "imgbatch: list.lst:2: " + CrashText("crash-me.tif", "signal 11: Segmentation fault"),
      "imgbatch: list.lst:4: " + CrashText("abort-me.tif", "signal 6: Aborted"),
      "imgbatch: list.lst:5: " + CrashText("wide77.png", "signal 11: Segmentation fault"),
      "imgbatch: 3 written, 0 skipped, 3 failed",
  };
  const auto lines = Lines(run.err);
  ASSERT_EQ(lines.size(), expected.size()) << run.err;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].rfind(expected[i], 0), 0u) << lines[i];
  }
  for (const char* written : {"a.png", "c.b15", "f.tgf"}) {
    EXPECT_TRUE(fs::exists(dir / written)) << written;
  }
  for (const char* crashed : {"b.png", "d.tgf", "e.tif"}) {
    EXPECT_FALSE(fs::exists(dir / crashed)) << crashed;
  }
  // The save that crashed had begun its temporary file.
  EXPECT_EQ(HiddenFiles(dir.path()), std::vector<std::string>{});
}

// SIGKILL comes from outside the worker (the OOM killer, a user): the message says so instead of
// calling it a crash.
TEST_F(CrashIsolationTest, KilledWorkerIsReportedAsKilled) {
  ASSERT_TRUE(SaveWithLibrary(FormatCode::kTiff, PatternBitmap(kKillOnLoadWidth, 20).get(),
                              dir / "kill-me.tif"));
  const ToolRun run =
      RunListLimited(dir.path(), {"kill-me.tif,TIFF,a.bmp,BMP,-1", "good.png,PNG,b.bmp,BMP,-1"},
                     {"-j", "2"}, WithCrashWrapper());
  ASSERT_FALSE(run.timedOut);
  EXPECT_EQ(run.status, 1) << run.err;
  const auto lines = Lines(run.err);
  ASSERT_EQ(lines.size(), 2u) << run.err;
  EXPECT_EQ(lines[0],
            "imgbatch: list.lst:1: failed: the worker converting 'kill-me.tif' was killed from "
            "outside (signal 9: Killed): by a user, or by the system when memory ran out");
  EXPECT_FALSE(fs::exists(dir / "a.bmp"));
  EXPECT_TRUE(fs::exists(dir / "b.bmp"));
  EXPECT_EQ(HiddenFiles(dir.path()), std::vector<std::string>{});
}

// The live workers of a tool process: its children that have not ended (an ended one stays a
// zombie until the tool reaps it). None when /proc does not tell.
std::optional<std::size_t> WorkerCount(pid_t tool) {
  std::ifstream children("/proc/" + std::to_string(tool) + "/task/" + std::to_string(tool) +
                         "/children");
  if (!children) return std::nullopt;
  std::size_t count = 0;
  for (pid_t child = 0; children >> child;) {
    // /proc/PID/stat: "PID (NAME) STATE ...", the name in parentheses.
    std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
    const std::string line((std::istreambuf_iterator<char>(stat)),
                           std::istreambuf_iterator<char>());
    const std::size_t close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z') ++count;
  }
  return count;
}

// Once every job is handed out, a worker without a job ends at once instead of waiting for the
// last job: here the first job's worker is gone while the second job (held for seconds by the
// wrapper) still runs, and the run ends as usual.
TEST_F(CrashIsolationTest, IdleWorkersEndBeforeTheLastJob) {
  RunningTool tool(
      WithHeldJob("good.png,PNG,first.bmp,BMP,-1\nhold.tif,TIFF,held.tif,TIFF,-1\n", "3"));
  if (!WorkerCount(tool.pid())) GTEST_SKIP() << "/proc does not list a process's children";
  std::optional<std::size_t> workers;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < deadline) {
    tool.Pump(std::chrono::milliseconds(20));
    workers = WorkerCount(tool.pid());
    if (fs::exists(dir / "first.bmp") && workers == 1u) break;
  }
  EXPECT_TRUE(fs::exists(dir / "first.bmp"));
  EXPECT_EQ(workers, 1u) << "the first job's worker still waits while the second job runs";
  EXPECT_FALSE(fs::exists(dir / "held.tif"));
  const ToolRun run = tool.Finish();
  ASSERT_FALSE(run.timedOut);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(fs::exists(dir / "held.tif"));
}

// The processors a process may run on, as /proc/PID/status lists them ("0-14"); empty when
// /proc does not tell.
std::string AllowedProcessors(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Cpus_allowed_list:", 0) == 0) return line.substr(line.find_last_of(" \t") + 1);
  }
  return {};
}

// A new worker is first kept off the processor the tool ran on when it forked, so as not to
// take it from the tool; once it is ready for its jobs it may run on all of the tool's processors
// again: here while its job is held by the wrapper.
TEST_F(CrashIsolationTest, WorkersRunOnAllTheToolsProcessors) {
  RunningTool tool(WithHeldJob("hold.tif,TIFF,held.tif,TIFF,-1\n", "2"));
  const std::string all = AllowedProcessors(tool.pid());
  if (all.empty() || !WorkerCount(tool.pid())) GTEST_SKIP() << "/proc does not tell";
  std::string worker;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < deadline && worker != all) {
    tool.Pump(std::chrono::milliseconds(20));
    std::ifstream children("/proc/" + std::to_string(tool.pid()) + "/task/" +
                           std::to_string(tool.pid()) + "/children");
    pid_t child = 0;
    if (children >> child) worker = AllowedProcessors(child);
  }
  EXPECT_EQ(worker, all);
  const ToolRun run = tool.Finish();
  ASSERT_FALSE(run.timedOut);
  EXPECT_EQ(run.status, 0) << run.err;
}

TEST_F(CrashIsolationTest, ManyJobsAtOnceMatchOneAtATime) {
  const char* const kFormats[][2] = {{"BMP", "bmp"}, {"PNG", "png"}, {"TIFF", "tif"},
                                     {"B15", "b15"}, {"TGF", "tgf"}, {"GIF", "gif"}};
  std::vector<std::string> lines;
  std::vector<std::string> good;
  int i = 0;
  for (const auto& file : PngSuiteFiles()) {
    const std::string n = std::to_string(i);
    std::string input = file.string();
    if (i % 5 == 2) input = "crash-me.tif";
    if (i % 7 == 3) input = "abort-me.tif";
    if (i % 9 == 4) input = "wide77.png";
    const auto& format = kFormats[i % std::size(kFormats)];
    const std::string output = n + "." + format[1];
    const bool crashesOnLoad = input == "crash-me.tif" || input == "abort-me.tif";
    lines.push_back(input + (crashesOnLoad ? ",TIFF," : ",PNG,") + output + "," + format[0] +
                    ",-1");
    // PNG, BMP, B15 and TGF outputs are written by the own writers, which the wrapper leaves alone.
    const std::string to = format[0];
    const bool crashes = crashesOnLoad || (input == "wide77.png" && to != "B15" && to != "TGF" &&
                                           to != "PNG" && to != "BMP");
    if (!crashes) good.push_back(output);
    ++i;
  }
  TempDir serial, parallel;
  for (const TempDir* folder : {&serial, &parallel}) {
    for (const char* name : {"crash-me.tif", "abort-me.tif", "wide77.png"}) {
      fs::copy_file(dir / name, folder->path() / name);
    }
  }
  const ToolRun one = RunListLimited(serial.path(), lines, {"-j", "1"}, WithCrashWrapper());
  const ToolRun four = RunListLimited(parallel.path(), lines, {"-j", "4"}, WithCrashWrapper());
  ASSERT_FALSE(one.timedOut);
  ASSERT_FALSE(four.timedOut);
  EXPECT_EQ(one.status, 1) << one.err;
  EXPECT_EQ(four.status, 1) << four.err;
  EXPECT_EQ(WithoutSummary(four), WithoutSummary(one));
  const auto contents = FolderContents(parallel.path());
  EXPECT_EQ(contents, FolderContents(serial.path()));
  for (const auto& output : good) EXPECT_TRUE(contents.count(output)) << output;
  EXPECT_EQ(contents.size(), good.size() + 3) << "outputs of crashed jobs were written";
  EXPECT_EQ(HiddenFiles(serial.path()), std::vector<std::string>{});
  EXPECT_EQ(HiddenFiles(parallel.path()), std::vector<std::string>{});
}

}  // namespace
}  // namespace imgbatch::testing
