// Jobs side by side give what one job after another gives.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "e2e_support.h"

namespace imgbatch::testing {
namespace {

namespace fs = std::filesystem;

// Every file of the folder but the list, with its bytes.
std::map<std::string, std::vector<std::uint8_t>> Contents(const TempDir& dir) {
  std::map<std::string, std::vector<std::uint8_t>> contents;
  for (const auto& name : dir.Names()) {
    if (name != "list.lst") contents[name] = ReadBytes(dir / name);
  }
  return contents;
}

// A batch with chains (outputs read by later lines), rewrites of one output, a skipped input and
// a failing decode, over the PngSuite pictures.
std::vector<std::string> MixedBatch() {
  std::vector<std::string> lines;
  int i = 0;
  for (const auto& file : PngSuiteFiles()) {
    const std::string n = std::to_string(i++);
    lines.push_back(file.string() + ",PNG," + n + ".bmp,BMP,-1");
    lines.push_back(n + ".bmp,BMP," + n + ".tif,TIFF,-1");
    lines.push_back(n + ".tif,TIFF," + n + ".png,PNG,128");
    lines.push_back(n + ".png,PNG,shared.png,PNG,-1");
    if (i % 7 == 0) lines.push_back("missing" + n + ".png,PNG,x.png,PNG,-1");
    if (i % 11 == 0) lines.push_back("list.lst,PNG,y.png,PNG,-1");
  }
  lines.push_back("*.png,PNG,wild.bmp,BMP,-1");
  return lines;
}

// The messages with the run's own folder (named where a relative input was looked for) as DIR.
std::vector<std::string> MessagesIn(const ToolResult& result, const TempDir& dir) {
  std::vector<std::string> lines = MessageLines(result);
  const std::string folder = std::filesystem::canonical(dir.path()).string();
  for (std::string& line : lines) {
    for (std::size_t at = line.find(folder); at != std::string::npos; at = line.find(folder)) {
      line.replace(at, folder.size(), "DIR");
    }
  }
  return lines;
}

TEST(ParallelTest, ManyJobsAtOnceMatchOneAtATime) {
  TempDir serial, parallel;
  const auto lines = MixedBatch();
  const ToolResult one = RunList(serial, lines, {"-j", "1"});
  const ToolResult many = RunList(parallel, lines, {"-j", "8"});
  EXPECT_EQ(one.status, 1);
  EXPECT_EQ(many.status, one.status);
  EXPECT_EQ(MessagesIn(many, parallel), MessagesIn(one, serial));
  EXPECT_EQ(Contents(parallel), Contents(serial));
  EXPECT_TRUE(HiddenNames(parallel).empty());
}

// A job waits for an earlier one that writes its input under another spelling of the same file:
// through a linked folder, with "." and "..", and relative to the folder of the run.
TEST(ParallelTest, InputWrittenEarlierUnderAnotherNameIsWaitedFor) {
  TempDir dir;
  CopyPngSuite(dir, "basn6a08.png", "in.png");
  fs::create_directory(dir / "real");
  fs::create_directory_symlink("real", dir / "link");
  const std::string absolute = fs::canonical(dir.path()).string();
  const std::vector<std::string> lines = {
      "in.png,PNG,real/a.bmp,BMP,-1",          "link/a.bmp,BMP,b.tgf,TGF,-1",
      "./real/../link/a.bmp,BMP,c.b15,B15,-1", absolute + "/link/./a.bmp,BMP,d.png,PNG,-1",
      "in.png,PNG,link/e.png,PNG,-1",          absolute + "/real/e.png,PNG,f.bmp,BMP,-1",
  };
  for (int round = 0; round < 3; ++round) {
    for (const char* name : {"real/a.bmp", "b.tgf", "c.b15", "d.png", "real/e.png", "f.bmp"}) {
      fs::remove(dir / name);
    }
    const ToolResult result = RunList(dir, lines, {"-j", "6"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(MessageLines(result), std::vector<std::string>{});
  }
}

TEST(ParallelTest, RunTimeErrorStopsAtTheSameLineAsOneAtATime) {
  TempDir serial, parallel;
  std::vector<std::string> lines;
  for (const auto& file : PngSuiteFiles()) {
    lines.push_back(file.string() + ",PNG," + file.stem().string() + ".png,PNG,-1");
  }
  lines.insert(lines.begin() + 20, PngSuiteFiles()[3].string() + ",PNG,bad.png,PNG,300");
  const ToolResult one = RunList(serial, lines, {"-j", "1"});
  const ToolResult many = RunList(parallel, lines, {"-j", "8"});
  EXPECT_EQ(one.status, 3);
  EXPECT_EQ(many.status, 3);
  EXPECT_EQ(MessagesIn(many, parallel), MessagesIn(one, serial));
  EXPECT_EQ(Contents(parallel), Contents(serial));
  EXPECT_EQ(Contents(serial).size(), 20u);
  EXPECT_TRUE(HiddenNames(parallel).empty());
}

// Large pictures whose PNG deflate goes in slices: smooth gradients under noise of a few levels,
// opaque and with alpha, as decoded photographs are.
Bitmap NoisyGradient(std::int32_t width, std::int32_t height, bool alpha) {
  std::vector<Rgba> pixels;
  std::uint32_t noise = 77;
  for (std::int32_t y = 0; y < height; ++y) {
    for (std::int32_t x = 0; x < width; ++x) {
      noise = noise * 1664525u + 1013904223u;
      const auto jitter = static_cast<std::uint8_t>(noise >> 29);
      pixels.push_back(Rgba{static_cast<std::uint8_t>(x / 5 + jitter),
                            static_cast<std::uint8_t>(y / 4 + jitter),
                            static_cast<std::uint8_t>((x + y) / 9 + (jitter & 3)),
                            alpha ? static_cast<std::uint8_t>(255 - y / 4) : std::uint8_t{255}});
    }
  }
  return MakeBitmap(width, height, pixels);
}

// With fewer jobs than processors the jobs' deflates share the idle ones: the files are those one
// job at a time writes, and they decode to the input.
TEST(ParallelTest, JobsSharingIdleProcessorsWriteTheSameBytes) {
  TempDir serial, parallel;
  const Bitmap opaque = NoisyGradient(1200, 900, false);
  const Bitmap translucent = NoisyGradient(900, 700, true);
  for (const TempDir* dir : {&serial, &parallel}) {
    ASSERT_TRUE(SaveWithLibrary(FormatCode::kBmp, opaque.get(), *dir / "opaque.bmp"));
    ASSERT_TRUE(SaveWithLibrary(FormatCode::kTiff, translucent.get(), *dir / "alpha.tif"));
  }
  for (const std::string level : {"default", "fast", "small"}) {
    const std::vector<std::string> lines = {"opaque.bmp,BMP,opaque-" + level + ".png,PNG,-1",
                                            "alpha.tif,TIFF,alpha-" + level + ".png,PNG,-1"};
    ASSERT_EQ(RunList(serial, lines, {"-q", "-j", "1", "--png-level", level}).status, 0) << level;
    ASSERT_EQ(RunList(parallel, lines, {"-q", "-j", "8", "--png-level", level}).status, 0) << level;
  }
  EXPECT_EQ(Contents(parallel), Contents(serial));
  EXPECT_EQ(Pixels(Load(parallel / "opaque-default.png", FormatCode::kPng).get()),
            Pixels(opaque.get()));
  EXPECT_EQ(Pixels(Load(parallel / "alpha-default.png", FormatCode::kPng).get()),
            Pixels(translucent.get()));
}

// The tool's own process starts without the image library and its thirty libraries: only the
// workers load it, so that the process starts sooner and each fork copies less. The loader's own
// trace (LD_DEBUG=files, each line headed by its process id) tells which process loaded what.
TEST(ParallelTest, OnlyTheWorkersLoadTheImageLibrary) {
  TempDir dir;
  CopyPngSuite(dir, "basn6a08.png", "a.png");
  ::setenv("LD_DEBUG", "files", 1);
  const ToolResult result =
      RunList(dir, {"a.png,PNG,b.tif,TIFF,-1", "b.tif,TIFF,c.bmp,BMP,-1"}, {"-q", "-j", "2"});
  ::unsetenv("LD_DEBUG");
  ASSERT_EQ(result.status, 0) << result.err;
  // "  PID:\tfile=NAME [0];  needed by ..." as each library is first loaded
  std::set<std::string> linking, loading;
  for (const std::string& line : ErrLines(result)) {
    const std::size_t colon = line.find(":\tfile=");
    if (colon == std::string::npos) continue;
    const std::size_t from = line.find_first_not_of(' ');
    const std::string pid = line.substr(from, colon - from);
    if (line.find("file=libc.so") != std::string::npos) linking.insert(pid);
    if (line.find("file=libfreeimage") != std::string::npos) loading.insert(pid);
  }
  ASSERT_EQ(linking.size(), 1u) << result.err;  // the tool's own start
  EXPECT_FALSE(loading.empty()) << result.err;
  EXPECT_EQ(loading.count(*linking.begin()), 0u) << result.err;
}

}  // namespace
}  // namespace imgbatch::testing
