// Faults of the world around a run, through the real tool: outputs that cannot be written (no
// folder, a folder in the way, a full disk, a file size limit), inputs the user may not read, and
// interrupts in the middle of a long batch.
//
// A library format that cannot be written is "not written" and the batch goes on (exit 1); the
// own writers raise run-time error 76 or 75 and stop it (exit 3). Either way an older file at the
// target stays as it was, byte for byte, and no temporary file is left.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "robust_support.h"

namespace imgbatch::testing {
namespace {

namespace fs = std::filesystem;

// The message on list line `line`, or an empty text.
std::string MessageOf(const ToolRun& run, std::int64_t line) {
  const auto messages = MessagesByLine(run.err);
  const auto found = messages.find(line);
  return found == messages.end() || found->second.empty() ? std::string() : found->second[0];
}

void ExpectOnlyToolLines(const ToolRun& run) {
  for (const auto& line : Lines(run.err)) EXPECT_EQ(line.rfind("imgbatch: ", 0), 0u) << line;
}

// ---------------------------------------------------------------------------------------------
// An output path that cannot be: its folder does not exist, or it is itself a folder.

enum class BadPath { kFolderMissing, kIsAFolder };

struct BadPathCase {
  OutputFormat format;
  BadPath fault;
};

void PrintTo(const BadPathCase& test, std::ostream* out) {
  *out << test.format.name
       << (test.fault == BadPath::kFolderMissing ? ", folder missing" : ", a folder");
}

class BadOutputPathTest : public ::testing::TestWithParam<BadPathCase> {};

TEST_P(BadOutputPathTest, LibraryFormatIsNotWrittenOwnFormatStopsTheRun) {
  const auto& [format, fault] = GetParam();
  TempDir dir;
  PngSuiteCopy(dir.path(), "basn6a08.png", "in.png");
  fs::create_directory(dir / "folder");
  const std::string output = fault == BadPath::kFolderMissing
                                 ? std::string("missing/out.") + format.extension
                                 : std::string("folder");
  const ToolRun run = RunListLimited(
      dir.path(),
      {"in.png,PNG," + output + "," + format.name + ",-1", "in.png,PNG,next.png,PNG,-1"}, {});
  ExpectOnlyToolLines(run);
  const std::string message = MessageOf(run, 1);
  const std::string reason =
      fault == BadPath::kFolderMissing ? ": No such file or directory" : ": Is a directory";
  auto endsWith = [](const std::string& text, const std::string& end) {
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
  };
  if (IsOwnCodec(format.code)) {
    EXPECT_EQ(run.status, 3) << run.err;
    const std::string expected =
        fault == BadPath::kFolderMissing
            ? "run-time error 76: Path not found: '" + output + "'"
            : "run-time error 75: Path/File access error: '" + output + "'";
    EXPECT_EQ(message, expected + reason) << run.err;
    EXPECT_FALSE(fs::exists(dir / "next.png")) << "the run went on after a run-time error";
  } else {
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(message.rfind("not written: '" + output + "'", 0), 0u) << run.err;
    EXPECT_TRUE(endsWith(message, reason)) << run.err;
    EXPECT_TRUE(fs::exists(dir / "next.png")) << "the run stopped at a library format";
  }
  EXPECT_FALSE(fs::exists(dir / "missing"));
  EXPECT_TRUE(fs::is_directory(dir / "folder"));
  EXPECT_TRUE(fs::is_empty(dir / "folder"));
  EXPECT_EQ(HiddenFiles(dir.path()), std::vector<std::string>{});
}

std::vector<BadPathCase> BadPathCases() {
  std::vector<BadPathCase> cases;
  for (const auto& format : kOutputs) {
    cases.push_back({format, BadPath::kFolderMissing});
    cases.push_back({format, BadPath::kIsAFolder});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Table, BadOutputPathTest, ::testing::ValuesIn(BadPathCases()),
                         [](const auto& info) {
                           return std::string(info.param.format.name) +
                                  (info.param.fault == BadPath::kFolderMissing ? "FolderMissing"
                                                                               : "IsAFolder");
                         });

// ---------------------------------------------------------------------------------------------
// No room in the middle of writing an output: a full disk, or the file size limit.

struct NoRoomCase {
  OutputFormat format;
  bool smallDisk;      // a full disk (ENOSPC); else the file size limit (EFBIG)
  bool atTheLastByte;  // room for all of the output but its last byte; else for a part of it
};

// Room left on the small disk, and the file size limit: far below any output of the noise
// picture, so some bytes are written before a write fails.
constexpr std::size_t kRoomLeft = 8 << 10;
constexpr std::uint64_t kFileSizeLimit = 16 << 10;
// Noise does not compress: every format's output of it is well above the room there is. ICO
// takes at most 256 pixels a side.
constexpr std::int32_t kNoiseSide = 250;

// A tmpfs of `bytes` at `at`, mounted in a mount namespace of this test process alone.
bool MountSmallDisk(const fs::path& at, std::size_t bytes, std::string& why) {
  if (::unshare(CLONE_NEWNS) != 0) {
    why = std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
    return false;
  }
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    why = std::string("making the mounts private: ") + std::strerror(errno);
    return false;
  }
  fs::create_directory(at);
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
  if (::mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) != 0) {
    why = std::string("mount -t tmpfs: ") + std::strerror(errno);
    return false;
  }
  return true;
}

// Fills the folder's file system, then frees `room` bytes of it (whole pages: a file of `room`
// bytes does not fit any more).
void FillLeaving(const fs::path& folder, std::size_t room) {
  const fs::path filler = folder / "filler";
  std::FILE* file = std::fopen(filler.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  std::setvbuf(file, nullptr, _IONBF, 0);
  const std::vector<char> block(1024, 'f');
  std::size_t written = 0;
  while (std::fwrite(block.data(), 1, block.size(), file) == block.size()) written += block.size();
  std::fclose(file);
  ASSERT_GT(written, room);
  fs::resize_file(filler, written - room);
}

// Unmounts the small disk when the test ends, however it ends.
class SmallDisk {
 public:
  ~SmallDisk() {
    if (!mounted_.empty()) ::umount2(mounted_.c_str(), MNT_DETACH);
  }
  bool Mount(const fs::path& at, std::size_t bytes, std::string& why) {
    if (!MountSmallDisk(at, bytes, why)) return false;
    mounted_ = at;
    return true;
  }

 private:
  fs::path mounted_;
};

void PrintTo(const NoRoomCase& test, std::ostream* out) {
  *out << test.format.name << (test.smallDisk ? ", full disk" : ", file size limit")
       << (test.atTheLastByte ? " at the last byte" : "");
}

class NoRoomTest : public ::testing::TestWithParam<NoRoomCase> {};

TEST_P(NoRoomTest, OlderOutputStaysIntactAndNothingIsLeft) {
  const auto& [format, smallDisk, atTheLastByte] = GetParam();
  TempDir dir;
  SavePng(NoiseBitmap(kNoiseSide, kNoiseSide, 7).get(), dir / "noise.png");
  PngSuiteCopy(dir.path(), "basn6a08.png", "small.png");  // its BMP fits under the size limit
  const std::string line = std::string("noise.png,PNG,%,") + format.name + ",-1";
  auto lineTo = [&](const std::string& output) {
    return line.substr(0, line.find('%')) + output + line.substr(line.find('%') + 1);
  };
  // The whole output, where there is room for it.
  const std::string whole = std::string("whole.") + format.extension;
  ASSERT_EQ(RunListLimited(dir.path(), {lineTo(whole)}, {}).status, 0);
  const std::size_t size = fs::file_size(dir / whole);
  const std::size_t room = atTheLastByte ? size - 1 : smallDisk ? kRoomLeft : kFileSizeLimit;

  const fs::path target = smallDisk ? dir / "disk" : dir / "plain";
  Launch launch;
  SmallDisk disk;
  if (smallDisk) {
    std::string why;
    if (!disk.Mount(target, size + (64 << 10), why)) {
      GTEST_SKIP() << "cannot mount a small disk: " << why;
    }
  } else {
    fs::create_directory(target);
    launch.fileSizeBytes = room;
  }
  const std::string output = target.filename().string() + "/out." + format.extension;
  std::vector<std::uint8_t> older(4000);
  for (std::size_t i = 0; i < older.size(); ++i) older[i] = static_cast<std::uint8_t>(i * 7);
  WriteBytes(dir / output, older);
  if (smallDisk) FillLeaving(target, room);

  const ToolRun run =
      RunListLimited(dir.path(), {lineTo(output), "small.png,PNG,next.bmp,BMP,-1"}, {}, launch);
  ExpectOnlyToolLines(run);
  const std::string reason = std::strerror(smallDisk ? ENOSPC : EFBIG);
  const std::string message = MessageOf(run, 1);
  if (IsOwnCodec(format.code)) {
    EXPECT_EQ(run.status, 3) << run.err;
    EXPECT_EQ(message, "run-time error 75: Path/File access error: '" + output + "': " + reason)
        << run.err;
    EXPECT_FALSE(fs::exists(dir / "next.bmp")) << "the run went on after a run-time error";
  } else {
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(message, "not written: '" + output + "' as " + format.name + ": " + reason)
        << run.err;
    EXPECT_TRUE(fs::exists(dir / "next.bmp")) << "the run stopped at a library format";
  }
  EXPECT_EQ(ReadBytes(dir / output), older);
  EXPECT_EQ(HiddenFiles(dir.path()), std::vector<std::string>{});
}

std::vector<NoRoomCase> NoRoomCases() {
  std::vector<NoRoomCase> cases;
  for (const auto& format : kOutputs) {
    for (const bool smallDisk : {true, false}) {
      for (const bool atTheLastByte : {false, true}) {
        cases.push_back({format, smallDisk, atTheLastByte});
      }
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Table, NoRoomTest, ::testing::ValuesIn(NoRoomCases()),
                         [](const auto& info) {
                           return std::string(info.param.format.name) +
                                  (info.param.smallDisk ? "FullDisk" : "FileSizeLimit") +
                                  (info.param.atTheLastByte ? "AtTheLastByte" : "");
                         });

// ---------------------------------------------------------------------------------------------
// An input the user may not read. Tests run as root in CI, and root reads everything: the tool
// then runs as the user nobody, from a copy in the test's folder.

struct UnreadableCase {
  const char* name;
  std::string input;  // the one file (or the folder holding it) the tool may not read
  const char* format;
  int status;
  std::string expected;  // the message of line 1
};

void PrintTo(const UnreadableCase& test, std::ostream* out) {
  *out << test.input;
}

class UnreadableInputTest : public ::testing::TestWithParam<UnreadableCase> {};

constexpr uid_t kNobody = 65534;
constexpr gid_t kNoGroup = 65534;

TEST_P(UnreadableInputTest, EndsTheJobWithItsDocumentedMessage) {
  const UnreadableCase& test = GetParam();
  TempDir dir;
  PngSuiteCopy(dir.path(), "basn2c08.png", "in.png");
  PngSuiteCopy(dir.path(), "basn2c08.png", "spare.png");
  fs::create_directory(dir / "locked");
  PngSuiteCopy(dir.path(), "basn2c08.png", "locked/in.png");
  ASSERT_EQ(RunListLimited(dir.path(),
                           {"in.png,PNG,in.bmp,BMP,-1", "in.png,PNG,in.b15,B15,-1",
                            "in.png,PNG,in.tgf,TGF,-1", "in.png,PNG,locked/in.b15,B15,-1"},
                           {})
                .status,
            0);
  fs::copy_file(ToolPath(), dir / "imgbatch");
  fs::permissions(dir.path(), fs::perms::all);
  fs::permissions(dir / "imgbatch", fs::perms::owner_all | fs::perms::group_exec |
                                        fs::perms::group_read | fs::perms::others_exec |
                                        fs::perms::others_read);
  if (test.input.rfind("locked/", 0) == 0) {
    fs::permissions(dir / "locked", fs::perms::none);
  } else {
    fs::permissions(dir / test.input, fs::perms::none);
  }
  Launch launch;
  launch.program = dir / "imgbatch";
  if (::geteuid() == 0) {
    launch.user = kNobody;
    launch.group = kNoGroup;
  }
  const ToolRun run = RunListLimited(
      dir.path(),
      {test.input + "," + test.format + ",out.png,PNG,-1", "spare.png,PNG,next.png,PNG,-1"}, {},
      launch);
  fs::permissions(dir / "locked", fs::perms::owner_all);  // so that the folder can be removed
  if (run.status == 127 && run.err.rfind("robust-spawn: ", 0) == 0) {
    GTEST_SKIP() << "cannot run the tool as another user: " << run.err;
  }
  ExpectOnlyToolLines(run);
  EXPECT_EQ(run.status, test.status) << run.err;
  EXPECT_EQ(MessageOf(run, 1).rfind(test.expected, 0), 0u) << run.err;
  EXPECT_FALSE(fs::exists(dir / "out.png"));
  EXPECT_EQ(fs::exists(dir / "next.png"), test.status != 3) << run.err;
  EXPECT_EQ(HiddenFiles(dir.path()), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Table, UnreadableInputTest,
    ::testing::Values(
        UnreadableCase{"Png", "in.png", "PNG", 1, "no picture: 'in.png' did not decode as PNG"},
        UnreadableCase{"Bmp", "in.bmp", "BMP", 1, "no picture: 'in.bmp' did not decode as BMP"},
        UnreadableCase{"B15", "in.b15", "B15", 3,
                       "run-time error 75: Path/File access error: 'in.b15': Permission denied"},
        UnreadableCase{"Tgf", "in.tgf", "TGF", 3,
                       "run-time error 75: Path/File access error: 'in.tgf': Permission denied"},
        UnreadableCase{"InFolderNotSearchable", "locked/in.png", "PNG", 1,
                       "skipped: input 'locked/in.png' not found"},
        UnreadableCase{"B15InFolderNotSearchable", "locked/in.b15", "B15", 1,
                       "skipped: input 'locked/in.b15' not found"}),
    testing::CaseName());

// ---------------------------------------------------------------------------------------------
// SIGINT, SIGTERM and SIGHUP in the middle of a long batch: the run ends at once with 128 + the
// signal number and says so; what it committed is complete, and what it had begun is removed.

struct InterruptCase {
  const char* name;
  int signal;
  bool wholeGroup;  // as a terminal's Ctrl-C or a service manager sends it: workers get it too
  const char* description;
};

constexpr std::int32_t kLargeSide = 2000;
constexpr int kLongBatch = 400;

struct Written {
  const char* format;
  const char* extension;
  FormatCode code;
};
constexpr Written kRotation[] = {{"BMP", "bmp", FormatCode::kBmp},
                                 {"TGF", "tgf", FormatCode::kTgf},
                                 {"PNG", "png", FormatCode::kPng},
                                 {"B15", "b15", FormatCode::kB15}};

void PrintTo(const InterruptCase& test, std::ostream* out) {
  *out << test.description << (test.wholeGroup ? " to the process group" : " to the tool");
}

class InterruptTest : public ::testing::TestWithParam<InterruptCase> {};

std::size_t CountOutputs(const fs::path& folder) {
  std::size_t count = 0;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().filename().string()[0] != '.') ++count;
  }
  return count;
}

TEST_P(InterruptTest, FinishedOutputsStayWholeAndNothingIsLeft) {
  const InterruptCase& test = GetParam();
  TempDir dir;
  SavePng(PatternBitmap(kLargeSide, kLargeSide).get(), dir / "large.png");
  fs::create_directory(dir / "out");
  std::string list;
  for (int i = 0; i < kLongBatch; ++i) {
    const Written& as = kRotation[i % std::size(kRotation)];
    list +=
        "large.png,PNG,out/" + std::to_string(i) + "." + as.extension + "," + as.format + ",-1\n";
  }
  WriteText(dir / "list.lst", list);
  Launch launch;
  launch.cwd = dir.path();
  launch.args = {"-j", "2", "list.lst"};
  RunningTool tool(launch);
  // The signal comes once the first outputs are committed and a job is writing its own.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  bool ended = false;
  while (!ended && (CountOutputs(dir / "out") < 2 || HiddenFiles(dir / "out").empty()) &&
         std::chrono::steady_clock::now() < giveUp) {
    ended = tool.Pump(std::chrono::milliseconds(5));
  }
  ASSERT_FALSE(ended) << "the batch ended before it could be interrupted";
  ASSERT_FALSE(HiddenFiles(dir / "out").empty()) << "no job was writing its output";
  tool.Signal(test.signal, test.wholeGroup);
  const ToolRun run = tool.Finish();
  ASSERT_FALSE(run.timedOut);
  EXPECT_EQ(run.status, 128 + test.signal) << run.err;
  EXPECT_EQ(HiddenFiles(dir.path()), std::vector<std::string>{});
  ExpectOnlyToolLines(run);
  const auto lines = Lines(run.err);
  ASSERT_EQ(lines.size(), 1u) << "the interrupt, and nothing else, is reported:\n" << run.err;
  const std::string expected = std::string("imgbatch: interrupted (") + test.description + "); ";
  EXPECT_EQ(lines.back().rfind(expected, 0), 0u) << run.err;
  const std::size_t outputs = CountOutputs(dir / "out");
  EXPECT_LT(outputs, static_cast<std::size_t>(kLongBatch));
  EXPECT_NE(
      lines.back().find("; " + std::to_string(outputs) + " outputs written, the rest not run"),
      std::string::npos)
      << run.err;
  // Outputs are committed in line order: the first ones, each complete.
  for (std::size_t i = 0; i < outputs; ++i) {
    const Written& as = kRotation[i % std::size(kRotation)];
    const fs::path path = dir / "out" / (std::to_string(i) + "." + as.extension);
    ASSERT_TRUE(fs::exists(path)) << path;
    Bitmap decoded = LoadOwn(path, as.code);
    ASSERT_NE(decoded, nullptr) << path;
    EXPECT_EQ(Width(decoded.get()), kLargeSide) << path;
    EXPECT_EQ(Height(decoded.get()), kLargeSide) << path;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, InterruptTest,
    ::testing::Values(InterruptCase{"SigintToTheTool", SIGINT, false, "Interrupt"},
                      InterruptCase{"SigtermToTheTool", SIGTERM, false, "Terminated"},
                      InterruptCase{"SigintToTheGroup", SIGINT, true, "Interrupt"},
                      InterruptCase{"SigtermToTheGroup", SIGTERM, true, "Terminated"},
                      // Closing the terminal, or a dropped ssh connection.
                      InterruptCase{"SighupToTheGroup", SIGHUP, true, "Hangup"}),
    testing::CaseName());

}  // namespace
}  // namespace imgbatch::testing
