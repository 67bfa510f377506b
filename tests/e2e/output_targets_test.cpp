// What an output meets at its path: devices and FIFOs written into, sockets refused, links
// followed, modes, owners and hard links kept, read-only files left alone, --sync, and paths as
// long as the system allows.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "e2e_support.h"

namespace imgbatch::testing {
namespace {

namespace fs = std::filesystem;

class OutputTargetTest : public ::testing::Test {
 protected:
  void SetUp() override { CopyPngSuite(dir, "basn6a08.png", "in.png"); }

  // The bytes the tool writes for `format` when nothing is in the way.
  std::vector<std::uint8_t> Expected(const std::string& format) {
    const ToolResult plain = RunList(dir, {"in.png,PNG,expected.out," + format + ",-1"});
    EXPECT_EQ(plain.status, 0) << plain.err;
    std::vector<std::uint8_t> bytes = ReadBytes(dir / "expected.out");
    fs::remove(dir / "expected.out");
    return bytes;
  }

  TempDir dir;
};

bool IsRoot() {
  return ::geteuid() == 0;
}

TEST_F(OutputTargetTest, FifoIsWrittenIntoAndStaysAFifo) {
  const auto expected = Expected("BMP");
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0644), 0);
  // A reader that is there before the tool comes; the picture fits in the pipe's buffer.
  const int reader = ::open((dir / "pipe").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  const ToolResult result = RunList(dir, {"in.png,PNG,pipe,BMP,-1"});
  std::vector<std::uint8_t> received;
  std::uint8_t chunk[4096];
  for (ssize_t got; (got = ::read(reader, chunk, sizeof chunk)) > 0;) {
    received.insert(received.end(), chunk, chunk + got);
  }
  ::close(reader);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(received, expected);
  EXPECT_TRUE(fs::is_fifo(dir / "pipe"));
  EXPECT_EQ(HiddenNames(dir), std::vector<std::string>{});
}

TEST_F(OutputTargetTest, DevNullIsWrittenIntoByAnyUser) {
  // The temporary file cannot go beside /dev/null (only root may create files in /dev), and
  // /dev/null itself must stay the device.
  WriteText(dir / "list.lst", "in.png,PNG,/dev/null,PNG,-1\nin.png,PNG,/dev/null,TGF,-1\n");
  const std::string answer = AsUnprivilegedUser(dir.path(), [&] {
    const ToolResult result = RunTool({"list.lst"}, dir.path());
    const ToolResult dryRun = RunTool({"-n", "list.lst"}, dir.path());
    return std::to_string(result.status) + " " + std::to_string(dryRun.status) + "\n" + result.err +
           dryRun.err;
  });
  EXPECT_EQ(answer.rfind("0 0\nimgbatch: 2 written, 0 skipped, 0 failed in ", 0), 0u) << answer;
  EXPECT_NE(answer.find("imgbatch: dry run: 2 jobs, 2 fine, 0 skipped, 0 failing\n"),
            std::string::npos)
      << answer;
  struct stat info {};
  ASSERT_EQ(::stat("/dev/null", &info), 0);
  EXPECT_TRUE(S_ISCHR(info.st_mode));
}

TEST_F(OutputTargetTest, LinkToStandardOutputWritesThePictureThere) {
  // /dev/stdout is a link into /proc that names the tool's own output (a pipe here).
  const auto expected = Expected("B15");
  fs::create_symlink("/dev/stdout", dir / "out.b15");
  const ToolResult result = RunList(dir, {"in.png,PNG,out.b15,B15,-1"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(std::vector<std::uint8_t>(result.out.begin(), result.out.end()), expected);
  EXPECT_TRUE(fs::is_symlink(dir / "out.b15"));
}

TEST_F(OutputTargetTest, SocketIsRefusedWithTheReason) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = (dir / "sock").string();
  ASSERT_LT(path.size(), sizeof address.sun_path);
  std::copy(path.begin(), path.end(), address.sun_path);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const ToolResult result = RunList(dir, {"in.png,PNG,sock,PNG,-1", "in.png,PNG,sock,TGF,-1"});
  ::close(fd);
  EXPECT_EQ(result.status, 3);
  EXPECT_EQ(MessageLines(result),
            (std::vector<std::string>{
                "imgbatch: list.lst:1: not written: 'sock': it is a socket",
                "imgbatch: list.lst:2: run-time error 75: Path/File access error: 'sock': it is "
                "a socket"}));
  EXPECT_TRUE(fs::is_socket(dir / "sock"));
  EXPECT_EQ(HiddenNames(dir), std::vector<std::string>{});
}

TEST_F(OutputTargetTest, LinksAreFollowedAndStayLinks) {
  const auto expected = Expected("PNG");
  fs::create_directory(dir / "real");
  WriteText(dir / "real" / "old.png", "old");
  fs::create_symlink("real/old.png", dir / "link.png");
  fs::create_symlink("link.png", dir / "link-to-link.png");
  fs::create_symlink("real/new.png", dir / "dangling.png");
  fs::create_symlink("real", dir / "folder-link");
  const ToolResult result =
      RunList(dir, {"in.png,PNG,link-to-link.png,PNG,-1", "in.png,PNG,dangling.png,PNG,-1",
                    "in.png,PNG,folder-link,PNG,-1"});
  EXPECT_EQ(result.status, 1) << result.err;
  EXPECT_EQ(fs::read_symlink(dir / "link.png"), "real/old.png");
  EXPECT_EQ(fs::read_symlink(dir / "link-to-link.png"), "link.png");
  EXPECT_EQ(fs::read_symlink(dir / "dangling.png"), "real/new.png");
  EXPECT_EQ(ReadBytes(dir / "real" / "old.png"), expected);
  EXPECT_EQ(ReadBytes(dir / "real" / "new.png"), expected);
  // A link to a folder is a folder: the rename refuses it.
  ASSERT_EQ(MessageLines(result).size(), 1u);
  EXPECT_EQ(MessageLines(result)[0],
            "imgbatch: list.lst:3: not written: 'folder-link' as PNG: Is a directory");
  EXPECT_TRUE(fs::is_symlink(dir / "folder-link"));
  EXPECT_EQ(HiddenNames(dir), std::vector<std::string>{});
}

TEST_F(OutputTargetTest, ReplacedFileKeepsItsModeAndOwner) {
  WriteText(dir / "kept.bmp", "old");
  WriteText(dir / "kept.tgf", "old");
  ::chmod((dir / "kept.bmp").c_str(), 0640);
  ::chmod((dir / "kept.tgf").c_str(), 0604);
  constexpr uid_t kNobody = 65534;
  if (IsRoot()) {
    ASSERT_EQ(::chown((dir / "kept.bmp").c_str(), kNobody, kNobody), 0);
  }
  const ToolResult result =
      RunList(dir, {"in.png,PNG,kept.bmp,BMP,-1", "in.png,PNG,kept.tgf,TGF,-1"});
  EXPECT_EQ(result.status, 0) << result.err;
  struct stat bmp {
  }, tgf{};
  ASSERT_EQ(::stat((dir / "kept.bmp").c_str(), &bmp), 0);
  ASSERT_EQ(::stat((dir / "kept.tgf").c_str(), &tgf), 0);
  EXPECT_EQ(bmp.st_mode & 07777, 0640u);
  EXPECT_EQ(tgf.st_mode & 07777, 0604u);
  EXPECT_GT(bmp.st_size, 3);
  if (IsRoot()) {
    EXPECT_EQ(bmp.st_uid, kNobody);
    EXPECT_EQ(bmp.st_gid, kNobody);
  }
}

TEST_F(OutputTargetTest, HardLinkedFileIsWrittenInPlaceForEveryLink) {
  const auto expected = Expected("BMP");
  WriteText(dir / "one.bmp", "old");
  fs::create_hard_link(dir / "one.bmp", dir / "two.bmp");
  const ToolResult result = RunList(dir, {"in.png,PNG,one.bmp,BMP,-1"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(ReadBytes(dir / "one.bmp"), expected);
  EXPECT_EQ(ReadBytes(dir / "two.bmp"), expected);
  EXPECT_EQ(fs::hard_link_count(dir / "one.bmp"), 2u);
  EXPECT_EQ(HiddenNames(dir), std::vector<std::string>{});
}

// Pictures of 8 MB each, so that freeing a replaced output takes about as long as a
// job (on a RAM file system most of all): the run then hands the replaced files to its workers to
// close.
void WritePictures(const TempDir& dir, int count, int variant) {
  constexpr std::int32_t kWidth = 1920, kHeight = 1080;
  for (int k = 0; k < count; ++k) {
    std::vector<Rgba> pixels(static_cast<std::size_t>(kWidth) * kHeight);
    for (std::size_t i = 0; i < pixels.size(); ++i) {
      const auto x = static_cast<std::uint32_t>(i % kWidth),
                 y = static_cast<std::uint32_t>(i / kWidth);
      pixels[i] = {static_cast<std::uint8_t>(x * (k + 1) + variant * 77),
                   static_cast<std::uint8_t>(y * (variant + 2)), static_cast<std::uint8_t>(x ^ y),
                   255};
    }
    const Bitmap picture = MakeBitmap(kWidth, kHeight, pixels);
    ASSERT_TRUE(SaveWithLibrary(FormatCode::kBmp, picture.get(),
                                dir / ("in" + std::to_string(k) + ".bmp")));
  }
}

// The run's options: plain, and with a budget under some jobs' needs, so that those wait for the
// word to go on while replaced files are being handed to the workers.
class ReplacedOutputsTest : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(ReplacedOutputsTest, RunOverItsOwnOutputsReplacesThemAndOldReadersKeepTheirBytes) {
  constexpr int kPictures = 12;
  std::vector<std::string> lines, outputs;
  for (int k = 0; k < kPictures; ++k) {
    const std::string n = std::to_string(k);
    for (const char* output : {".bmp,BMP", ".tgf,TGF", ".b15,B15", "-copy.bmp,BMP"}) {
      lines.push_back("in" + n + ".bmp,BMP,out" + n + output + ",-1");
      const std::string_view spelled(output);
      outputs.push_back("out" + n + std::string(spelled.substr(0, spelled.find(','))));
    }
  }
  std::error_code absent;
  const bool inMemory = fs::is_directory("/dev/shm", absent) && ::access("/dev/shm", W_OK) == 0;
  const TempDir dir = inMemory ? TempDir("/dev/shm") : TempDir();
  const TempDir fresh;
  WritePictures(dir, kPictures, 0);
  const ToolResult first = RunList(dir, lines, GetParam());
  ASSERT_EQ(first.status, 0) << first.err;
  // Readers that opened outputs of the first run before the second: a few, for the tool must
  // be the last to hold the others.
  std::vector<std::vector<std::uint8_t>> old;
  std::vector<int> readers;
  for (const auto& name : outputs) {
    old.push_back(ReadBytes(dir / name));
    readers.push_back(readers.size() % 8 == 0 ? ::open((dir / name).c_str(), O_RDONLY | O_CLOEXEC)
                                              : -1);
  }
  WritePictures(dir, kPictures, 1);
  for (int again = 0; again < 6; ++again) {
    const ToolResult second = RunList(dir, lines, GetParam());
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(MessageLines(second), std::vector<std::string>{});
  }
  WritePictures(fresh, kPictures, 1);
  const ToolResult alone = RunList(fresh, lines, {"-j", "1"});
  ASSERT_EQ(alone.status, 0) << alone.err;
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    SCOPED_TRACE(outputs[i]);
    const std::vector<std::uint8_t> now = ReadBytes(dir / outputs[i]);
    EXPECT_EQ(now, ReadBytes(fresh / outputs[i]));
    EXPECT_NE(now, old[i]);
    if (i % 8 != 0) continue;
    std::vector<std::uint8_t> held(old[i].size() + 1);
    EXPECT_EQ(::pread(readers[i], held.data(), held.size(), 0),
              static_cast<ssize_t>(old[i].size()));
    held.pop_back();
    EXPECT_EQ(held, old[i]);
    ::close(readers[i]);
  }
  EXPECT_EQ(HiddenNames(dir), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Runs, ReplacedOutputsTest,
                         ::testing::Values(std::vector<std::string>{"-j", "8"},
                                           std::vector<std::string>{"-j", "12", "--memory",
                                                                    "150M"}),
                         [](const ::testing::TestParamInfo<std::vector<std::string>>& info) {
                           return info.param.size() > 2 ? std::string("WaitingForMemory")
                                                        : std::string("Plain");
                         });

TEST_F(OutputTargetTest, ReadOnlyTargetIsNotReplaced) {
  WriteText(dir / "sealed.png", "old");
  WriteText(dir / "sealed.b15", "old");
  ::chmod((dir / "sealed.png").c_str(), 0444);
  ::chmod((dir / "sealed.b15").c_str(), 0444);
  WriteText(dir / "list.lst", "in.png,PNG,sealed.png,PNG,-1\nin.png,PNG,sealed.b15,B15,-1\n");
  const std::string answer = AsUnprivilegedUser(dir.path(), [&] {
    const ToolResult result = RunTool({"list.lst"}, dir.path());
    const ToolResult dryRun = RunTool({"-n", "-k", "list.lst"}, dir.path());
    return std::to_string(result.status) + "\n" + result.err + dryRun.err;
  });
  EXPECT_EQ(answer.substr(0, 2), "3\n") << answer;
  EXPECT_NE(answer.find("imgbatch: list.lst:1: not written: 'sealed.png': Permission denied\n"),
            std::string::npos)
      << answer;
  EXPECT_NE(answer.find("imgbatch: list.lst:2: run-time error 75: Path/File access error: "
                        "'sealed.b15': Permission denied\n"),
            std::string::npos)
      << answer;
  // The dry run gives the same reasons.
  const std::size_t dry = answer.find("dry run:");
  ASSERT_NE(dry, std::string::npos) << answer;
  EXPECT_NE(answer.rfind("imgbatch: list.lst:1: not written: 'sealed.png': Permission denied\n"),
            answer.find("imgbatch: list.lst:1: not written: 'sealed.png': Permission denied\n"))
      << answer;
  EXPECT_EQ(ReadText(dir / "sealed.png"), "old");
  EXPECT_EQ(ReadText(dir / "sealed.b15"), "old");
  EXPECT_EQ(HiddenNames(dir), std::vector<std::string>{});
}

TEST_F(OutputTargetTest, SyncFlushesEachOutputAndItsFolder) {
  const ToolResult result = RunList(dir, {"in.png,PNG,a.png,PNG,-1"}, {"--sync"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(fs::is_regular_file(dir / "a.png"));
  if (std::system("command -v strace > /dev/null 2>&1") != 0) GTEST_SKIP() << "no strace";
  // LeakSanitizer cannot work under a tracer: a sanitized build runs without it there.
  const std::string command = "cd '" + dir.path().string() +
                              "' && ASAN_OPTIONS=detect_leaks=0 strace -qq -e trace=fsync -o " +
                              "trace.txt " + ToolPath().string() + " --sync list.lst 2>/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0);
  const std::string trace = ReadText(dir / "trace.txt");
  std::size_t calls = 0;
  for (std::size_t at = trace.find("fsync("); at != std::string::npos;
       at = trace.find("fsync(", at + 1)) {
    ++calls;
  }
  EXPECT_GE(calls, 2u) << trace;  // the file, then its folder
}

TEST_F(OutputTargetTest, OutputPathAsLongAsTheSystemAllows) {
  // An output path of 4086 bytes, nearly all of them folders: the temporary name beside it is
  // longer than the system's longest path, so it is made relative to the open folder.
  std::string folder;
  while (folder.size() + 101 <= 4040) folder += std::string(100, 'd') + "/";
  folder += std::string(4076 - folder.size() - 1, 'e') + "/";
  ASSERT_EQ(std::system(("cd '" + dir.path().string() + "' && mkdir -p " + folder).c_str()), 0);
  const std::string output = folder + "long00.png";
  ASSERT_EQ(output.size(), 4086u);
  const ToolResult result = RunList(
      dir, {"in.png,PNG," + output + ",PNG,-1", "in.png,PNG," + folder + "long.tgf,TGF,-1"});
  EXPECT_EQ(result.status, 0) << result.err.substr(0, 300);
  // find walks the folders one by one (a path this long is too long for cd and for stat).
  const std::string find = "cd '" + dir.path().string() +
                           "' && find . -type f -size +0 \\( -name "
                           "long00.png -o -name long.tgf -o -name '.*' \\) > found.txt";
  ASSERT_EQ(std::system(find.c_str()), 0);
  const std::string found = ReadText(dir / "found.txt");
  EXPECT_NE(found.find("/long00.png\n"), std::string::npos);
  EXPECT_NE(found.find("/long.tgf\n"), std::string::npos);
  EXPECT_EQ(found.find("/."), std::string::npos) << "a temporary file is left";
}

}  // namespace
}  // namespace imgbatch::testing
