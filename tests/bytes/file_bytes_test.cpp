// Whole-file reads and writes: exact contents, error numbers, and what a write through a
// temporary file leaves in the folder.
#include "bytes/file_bytes.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "errors/runtime_error.h"
#include "platform/temporary_file.h"
#include "support/test_support.h"

namespace imgbatch {
namespace {

namespace fs = std::filesystem;
using testing::ErrorOf;
using testing::ReadBytes;
using testing::TempDir;
using testing::WriteBytes;
using Bytes = std::vector<std::uint8_t>;

ByteBuffer BufferOf(const Bytes& bytes) {
  ByteBuffer buffer(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) buffer.data()[i] = bytes[i];
  return buffer;
}

Bytes Contents(const ByteBuffer& buffer) {
  return {buffer.bytes().begin(), buffer.bytes().end()};
}

// Every byte value once, so that no value is translated on the way.
Bytes AllByteValues() {
  Bytes bytes(256);
  for (int i = 0; i < 256; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
  return bytes;
}

// A whole-file write as the codecs' callers make it: a temporary file beside the target, the
// bytes, the commit.
void WriteWholeFile(const Bytes& bytes, const std::string& target) {
  platform::TemporaryFile file = platform::TemporaryFile::Beside(target);
  WriteFileBytes(BufferOf(bytes), file);
  file.Commit();
}

// The number of the run-time error that `action` raises, 0 when it returns. Root reads and writes
// through any permission bits, and CI runs the tests as root: then `action` runs in a child
// process as the user nobody, so that the permissions count as they do for any user.
constexpr uid_t kNobody = 65534;
constexpr gid_t kNoGroup = 65534;
int ErrorNumberAsAnyUser(const std::function<void()>& action) {
  const auto run = [&]() -> int {
    const auto error = ErrorOf(action);
    return error ? error->code() : 0;
  };
  if (::geteuid() != 0) return run();
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNoGroup) != 0 || ::setuid(kNobody) != 0) {
      ::_exit(100);
    }
    ::_exit(run());
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// --- ReadFileBytes -----------------------------------------------------------------------------

struct ReadCase {
  const char* name;
  Bytes file;
};

class ReadFileBytesTest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadFileBytesTest, GivesExactlyTheFilesBytes) {
  TempDir dir;
  WriteBytes(dir / "file.bin", GetParam().file);
  EXPECT_EQ(Contents(ReadFileBytes((dir / "file.bin").string())), GetParam().file);
}

INSTANTIATE_TEST_SUITE_P(Table, ReadFileBytesTest,
                         ::testing::Values(ReadCase{"TenBytes",
                                                    {0xFF, 1, 2, 3, 4, 5, 6, 7, 8, 0x80}},
                                           ReadCase{"Empty", {}}, ReadCase{"EndingInZero", {7, 0}},
                                           ReadCase{"EveryByteValue", AllByteValues()}),
                         testing::CaseName());

TEST(ReadFileBytesLinkTest, SymlinkReadsItsTarget) {
  TempDir dir;
  WriteBytes(dir / "target.bin", {9, 8, 7});
  fs::create_symlink("target.bin", dir / "link.bin");
  EXPECT_EQ(Contents(ReadFileBytes((dir / "link.bin").string())), (Bytes{9, 8, 7}));
}

struct ReadFailureCase {
  const char* name;
  const char* path;  // relative to a folder holding the file "file.bin", the folder "folder"
                     // and the FIFO "fifo"
  ErrorNumber expected;
};

class ReadFileBytesFailureTest : public ::testing::TestWithParam<ReadFailureCase> {};

TEST_P(ReadFileBytesFailureTest, RaisesItsNumber) {
  const ReadFailureCase& c = GetParam();
  TempDir dir;
  WriteBytes(dir / "file.bin", {1, 2, 3});
  fs::create_directory(dir / "folder");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  const std::string path = (dir / c.path).string();
  const auto error = ErrorOf([&] { ReadFileBytes(path); });
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->number(), c.expected);
  EXPECT_NE(error->detail().find(path), std::string::npos) << error->detail();
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReadFileBytesFailureTest,
    ::testing::Values(
        ReadFailureCase{"MissingFileIsFileNotFound", "missing.bin", ErrorNumber::kFileNotFound},
        ReadFailureCase{"MissingFolderIsFileNotFound", "nowhere/file.bin",
                        ErrorNumber::kFileNotFound},
        ReadFailureCase{"FileUsedAsFolderIsFileNotFound", "file.bin/x", ErrorNumber::kFileNotFound},
        ReadFailureCase{"DirectoryIsPathFileAccess", "folder", ErrorNumber::kPathFileAccess},
        // Not opened at all: opening a FIFO for reading would wait for a writer.
        ReadFailureCase{"FifoIsPathFileAccess", "fifo", ErrorNumber::kPathFileAccess}),
    testing::CaseName());

TEST(ReadFileBytesPermissionTest, UnreadableFileIsPathFileAccess) {
  TempDir dir;
  WriteBytes(dir / "locked.bin", {1, 2, 3});
  fs::permissions(dir.path(), fs::perms::all);
  fs::permissions(dir / "locked.bin", fs::perms::none);
  const std::string path = (dir / "locked.bin").string();
  EXPECT_EQ(ErrorNumberAsAnyUser([&] { ReadFileBytes(path); }),
            static_cast<int>(ErrorNumber::kPathFileAccess));
}

// --- WriteFileBytes ----------------------------------------------------------------------------

struct WriteCase {
  const char* name;
  std::optional<Bytes> before;  // the target's bytes before the write, if it exists
  Bytes written;
};

class WriteFileBytesTest : public ::testing::TestWithParam<WriteCase> {};

TEST_P(WriteFileBytesTest, TheTargetHoldsExactlyTheBufferAndNoTemporaryIsLeft) {
  const WriteCase& c = GetParam();
  TempDir dir;
  if (c.before) WriteBytes(dir / "out.bin", *c.before);
  WriteWholeFile(c.written, (dir / "out.bin").string());
  EXPECT_EQ(ReadBytes(dir / "out.bin"), c.written);
  EXPECT_EQ(Contents(ReadFileBytes((dir / "out.bin").string())), c.written);
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"out.bin"}) << "a temporary file was left";
}

INSTANTIATE_TEST_SUITE_P(
    Table, WriteFileBytesTest,
    ::testing::Values(WriteCase{"TenBytesOverFiftyByteFileLeaveExactlyTen",
                                Bytes(50, 0x55),
                                {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
                      WriteCase{"OneElementGivesOneByteFile", std::nullopt, {0x42}},
                      WriteCase{"NewFileHoldsEveryByteValueAndNothingElse", std::nullopt,
                                AllByteValues()},
                      WriteCase{"ReadsBackWithoutAnExtraByte", std::nullopt, {5, 0, 250}},
                      WriteCase{"NothingOverAFileLeavesAnEmptyFile", Bytes{1, 2}, {}}),
    testing::CaseName());

TEST(WriteFileBytesAppendTest, AppendsToWhatTheTemporaryFileHolds) {
  TempDir dir;
  platform::TemporaryFile file = platform::TemporaryFile::Beside((dir / "out.bin").string());
  WriteFileBytes(BufferOf({1, 2}), file);
  WriteFileBytes(BufferOf({3}), file);
  file.Commit();
  EXPECT_EQ(ReadBytes(dir / "out.bin"), (Bytes{1, 2, 3}));
}

TEST(WriteFileBytesFailureTest, MissingFolderIsPathNotFoundAndCreatesNothing) {
  TempDir dir;
  const std::string path = (dir / "nowhere" / "out.bin").string();
  const auto error = ErrorOf([&] { WriteWholeFile({1, 2}, path); });
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->number(), ErrorNumber::kPathNotFound);
  // The user is told about the output path, not the temporary name beside it.
  EXPECT_NE(error->detail().find(path), std::string::npos) << error->detail();
  EXPECT_EQ(error->detail().find("nowhere/."), std::string::npos) << error->detail();
  EXPECT_TRUE(dir.Names().empty());
}

TEST(WriteFileBytesFailureTest, FileUsedAsFolderIsPathNotFoundAndLeavesTheFile) {
  TempDir dir;
  WriteBytes(dir / "file.bin", {1, 2, 3});
  const auto error = ErrorOf([&] { WriteWholeFile({9}, (dir / "file.bin" / "out.bin").string()); });
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->number(), ErrorNumber::kPathNotFound);
  EXPECT_EQ(ReadBytes(dir / "file.bin"), (Bytes{1, 2, 3}));
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"file.bin"});
}

TEST(WriteFileBytesFailureTest, DirectoryTargetIsPathFileAccessAndLeavesNoTemporary) {
  TempDir dir;
  fs::create_directory(dir / "out.bin");
  WriteBytes(dir / "out.bin" / "inside.txt", {7});
  const auto error = ErrorOf([&] { WriteWholeFile({1, 2}, (dir / "out.bin").string()); });
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->number(), ErrorNumber::kPathFileAccess);
  EXPECT_TRUE(fs::is_directory(dir / "out.bin"));
  EXPECT_EQ(ReadBytes(dir / "out.bin" / "inside.txt"), Bytes{7});
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"out.bin"}) << "a temporary file was left";
}

TEST(WriteFileBytesFailureTest, ReadOnlyFolderIsPathFileAccessAndLeavesTheFile) {
  TempDir dir;
  fs::permissions(dir.path(), fs::perms::all);
  fs::create_directory(dir / "sealed");
  WriteBytes(dir / "sealed" / "out.bin", {1, 2, 3});
  fs::permissions(dir / "sealed" / "out.bin", fs::perms::all);
  const auto readOnly = fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                        fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec;
  fs::permissions(dir / "sealed", readOnly);
  const std::string target = (dir / "sealed" / "out.bin").string();
  const int error = ErrorNumberAsAnyUser([&] { WriteWholeFile({9}, target); });
  fs::permissions(dir / "sealed", fs::perms::owner_all);
  EXPECT_EQ(error, static_cast<int>(ErrorNumber::kPathFileAccess));
  EXPECT_EQ(ReadBytes(dir / "sealed" / "out.bin"), (Bytes{1, 2, 3}));
}

TEST(WriteFileBytesLinkTest, SymlinkStaysAndTheFileItNamesIsReplaced) {
  // The link is followed: the file it names gets the new bytes (renamed over it from beside it),
  // and the link stays a link.
  TempDir dir;
  WriteBytes(dir / "original.bin", {1, 2, 3});
  fs::create_symlink("original.bin", dir / "link.bin");
  WriteWholeFile({9, 9}, (dir / "link.bin").string());
  EXPECT_TRUE(fs::is_symlink(dir / "link.bin"));
  EXPECT_EQ(fs::read_symlink(dir / "link.bin"), "original.bin");
  EXPECT_EQ(ReadBytes(dir / "original.bin"), (Bytes{9, 9}));
  EXPECT_EQ(dir.Names(), (std::vector<std::string>{"link.bin", "original.bin"}));
}

}  // namespace
}  // namespace imgbatch
