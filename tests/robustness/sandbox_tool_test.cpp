// The workers' system-call filter through the real tool. A preloaded shim (sandbox_shim.cpp)
// plays a decoder taken over by a crafted picture: every load of the image library first tries
// to open /etc/passwd, run /bin/sh, fork a shell or make a socket. Each attempt ends that job
// alone with "failed: the image library tried a forbidden system call on 'PATH'"; jobs that do
// not go through the library's loaders are written, at -j1 and -j3 alike, and nothing the shim
// tried got through.
#include <gtest/gtest.h>

#include "robust_support.h"

namespace imgbatch::testing {
namespace {

namespace fs = std::filesystem;

fs::path SandboxShimPath() {
  return IMGBATCH_SANDBOX_SHIM;
}

struct Escape {
  const char* name;
  const char* behaviour;  // IMGBATCH_SANDBOX_SHIM
};

class SandboxToolTest : public ::testing::TestWithParam<Escape> {
 protected:
  void SetUp() override {
    if (!LimitsWork()) GTEST_SKIP() << "no filter and no preloading under the sanitizers";
    // A 2 x 2 B15 picture (the own reader, which the shim does not touch) and a TIFF picture
    // (the library's reader, which it does).
    WriteBytes(dir / "own.b15",
               {2, 0, 2, 0, 0, 0, 0, 0, 0x1F, 0x80, 0xE0, 0x83, 0x00, 0xFC, 0xFF, 0xFF});
    PngSuiteCopy(dir.path(), "basn6a08.png", "seed.png");
    const ToolRun made = RunListLimited(dir.path(), {"seed.png,PNG,lib.tif,TIFF,-1"}, {});
    ASSERT_EQ(made.status, 0) << made.err;
  }
  ToolRun Run(const std::vector<std::string>& options, const char* behaviour) {
    Launch launch;
    launch.environment = {"LD_PRELOAD=" + SandboxShimPath().string()};
    if (behaviour != nullptr)
      launch.environment.push_back(std::string("IMGBATCH_SANDBOX_SHIM=") + behaviour);
    return RunListLimited(
        dir.path(),
        {"own.b15,B15,a.png,PNG,-1", "lib.tif,TIFF,b.png,PNG,-1", "own.b15,B15,c.tgf,TGF,-1",
         "lib.tif,TIFF,d.bmp,BMP,-1", "own.b15,B15,e.bmp,BMP,-1"},
        options, launch);
  }
  TempDir dir;
};

TEST_P(SandboxToolTest, ForbiddenCallEndsItsJobAloneAndTheBatchGoesOn) {
  const Escape& escape = GetParam();
  const ToolRun one = Run({"-v", "-j", "1"}, escape.behaviour);
  ASSERT_FALSE(one.timedOut);
  if (one.err.find("runs without its system-call filter") != std::string::npos) {
    GTEST_SKIP() << "this system refuses the filter: " << one.err;
  }
  EXPECT_EQ(one.status, 1) << one.err;
  const auto messages = MessagesByLine(one.err);
  for (const std::int64_t line : {2, 4}) {
    ASSERT_TRUE(messages.count(line)) << one.err;
    EXPECT_EQ(messages.at(line).back(),
              "failed: the image library tried a forbidden system call on 'lib.tif'")
        << one.err;
  }
  for (const char* written : {"a.png", "c.tgf", "e.bmp"}) EXPECT_TRUE(fs::exists(dir / written));
  for (const char* failed : {"b.png", "d.bmp"}) EXPECT_FALSE(fs::exists(dir / failed));
  EXPECT_EQ(one.err.find("sandbox shim:"), std::string::npos) << one.err;
  EXPECT_EQ(HiddenFiles(dir.path()), std::vector<std::string>{});

  for (const char* written : {"a.png", "c.tgf", "e.bmp"}) fs::remove(dir / written);
  const ToolRun three = Run({"-v", "-j", "3"}, escape.behaviour);
  ASSERT_FALSE(three.timedOut);
  EXPECT_EQ(three.status, 1) << three.err;
  std::vector<std::string> oneLines = Lines(one.err), threeLines = Lines(three.err);
  oneLines.pop_back();  // the summaries hold the time taken
  threeLines.pop_back();
  EXPECT_EQ(threeLines, oneLines);
}

INSTANTIATE_TEST_SUITE_P(Table, SandboxToolTest,
                         ::testing::Values(Escape{"OpenEtcPasswd", "open"},
                                           Escape{"RunAShell", "exec"},
                                           Escape{"ForkAShell", "spawn"},
                                           Escape{"MakeASocket", "socket"}),
                         testing::CaseName());

// The shim without a behaviour only passes the calls through: the same batch is written whole.
TEST_F(SandboxToolTest, ShimAloneChangesNothing) {
  const ToolRun run = Run({"-j", "2"}, nullptr);
  EXPECT_EQ(run.status, 0) << run.err;
  for (const char* written : {"a.png", "b.png", "c.tgf", "d.bmp", "e.bmp"}) {
    EXPECT_TRUE(fs::exists(dir / written)) << written;
  }
}

}  // namespace
}  // namespace imgbatch::testing
