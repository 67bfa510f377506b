// Whole-file reads and writes: sizes, the extra zero element, error numbers, and what a write
// leaves in the folder.
#include "bytes/file_bytes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "errors/runtime_error.h"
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

// --- ReadFileBytes -----------------------------------------------------------------------------

TEST(ReadFileBytesTest, TenByteFileYieldsElevenElementsEndingInZero) {
  TempDir dir;
  const Bytes file = {0xFF, 1, 2, 3, 4, 5, 6, 7, 8, 0x80};
  WriteBytes(dir / "ten.bin", file);
  const ByteBuffer buffer = ReadFileBytes((dir / "ten.bin").string());
  Bytes expected = file;
  expected.push_back(0);
  EXPECT_EQ(Contents(buffer), expected);
}

TEST(ReadFileBytesTest, EmptyFileYieldsOneZero) {
  TempDir dir;
  WriteBytes(dir / "empty.bin", {});
  EXPECT_EQ(Contents(ReadFileBytes((dir / "empty.bin").string())), Bytes{0});
}

TEST(ReadFileBytesTest, EveryByteValueArrivesUnchanged) {
  TempDir dir;
  WriteBytes(dir / "all.bin", AllByteValues());
  Bytes expected = AllByteValues();
  expected.push_back(0);
  EXPECT_EQ(Contents(ReadFileBytes((dir / "all.bin").string())), expected);
}

TEST(ReadFileBytesTest, SymlinkReadsItsTarget) {
  TempDir dir;
  WriteBytes(dir / "target.bin", {9, 8, 7});
  fs::create_symlink("target.bin", dir / "link.bin");
  EXPECT_EQ(Contents(ReadFileBytes((dir / "link.bin").string())), (Bytes{9, 8, 7, 0}));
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
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReadFileBytesTest, UnreadableFileIsPathFileAccess) {
  // Root reads through any permission bits, and CI runs the tests as root.
  if (::geteuid() == 0) GTEST_SKIP() << "running as root: permissions do not stop reads";
  TempDir dir;
  WriteBytes(dir / "locked.bin", {1, 2, 3});
  fs::permissions(dir / "locked.bin", fs::perms::none);
  const auto error = ErrorOf([&] { ReadFileBytes((dir / "locked.bin").string()); });
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->number(), ErrorNumber::kPathFileAccess);
}

// --- WriteFileBytes ----------------------------------------------------------------------------

TEST(WriteFileBytesTest, TenBytesOverFiftyByteFileLeaveExactlyTen) {
  TempDir dir;
  WriteBytes(dir / "out.bin", Bytes(50, 0x55));
  const Bytes ten = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  WriteFileBytes(BufferOf(ten), (dir / "out.bin").string());
  EXPECT_EQ(ReadBytes(dir / "out.bin"), ten);
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"out.bin"}) << "a temporary file was left";
}

TEST(WriteFileBytesTest, OneElementGivesOneByteFile) {
  TempDir dir;
  WriteFileBytes(BufferOf({0x42}), (dir / "one.bin").string());
  EXPECT_EQ(ReadBytes(dir / "one.bin"), Bytes{0x42});
}

TEST(WriteFileBytesTest, NewFileHoldsEveryByteValueAndNothingElse) {
  TempDir dir;
  WriteFileBytes(BufferOf(AllByteValues()), (dir / "all.bin").string());
  EXPECT_EQ(ReadBytes(dir / "all.bin"), AllByteValues());
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"all.bin"}) << "a temporary file was left";
}

TEST(WriteFileBytesTest, WhatItWritesReadsBackWithTheExtraZero) {
  TempDir dir;
  const std::string path = (dir / "round.bin").string();
  WriteFileBytes(BufferOf({5, 0, 250}), path);
  EXPECT_EQ(Contents(ReadFileBytes(path)), (Bytes{5, 0, 250, 0}));
}

TEST(WriteFileBytesTest, MissingFolderIsPathNotFoundAndCreatesNothing) {
  TempDir dir;
  const std::string path = (dir / "nowhere" / "out.bin").string();
  const auto error = ErrorOf([&] { WriteFileBytes(BufferOf({1, 2}), path); });
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->number(), ErrorNumber::kPathNotFound);
  // The user is told about the output path, not the temporary name beside it.
  EXPECT_NE(error->detail().find(path), std::string::npos) << error->detail();
  EXPECT_EQ(error->detail().find("nowhere/."), std::string::npos) << error->detail();
  EXPECT_TRUE(dir.Names().empty());
}

TEST(WriteFileBytesTest, FileUsedAsFolderIsPathNotFoundAndLeavesTheFile) {
  TempDir dir;
  WriteBytes(dir / "file.bin", {1, 2, 3});
  const auto error =
      ErrorOf([&] { WriteFileBytes(BufferOf({9}), (dir / "file.bin" / "out.bin").string()); });
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->number(), ErrorNumber::kPathNotFound);
  EXPECT_EQ(ReadBytes(dir / "file.bin"), (Bytes{1, 2, 3}));
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"file.bin"});
}

TEST(WriteFileBytesTest, DirectoryTargetIsPathFileAccessAndLeavesNoTemporary) {
  TempDir dir;
  fs::create_directory(dir / "out.bin");
  WriteBytes(dir / "out.bin" / "inside.txt", {7});
  const auto error = ErrorOf([&] { WriteFileBytes(BufferOf({1, 2}), (dir / "out.bin").string()); });
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->number(), ErrorNumber::kPathFileAccess);
  EXPECT_TRUE(fs::is_directory(dir / "out.bin"));
  EXPECT_EQ(ReadBytes(dir / "out.bin" / "inside.txt"), Bytes{7});
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"out.bin"}) << "a temporary file was left";
}

TEST(WriteFileBytesTest, ReadOnlyFolderIsPathFileAccessAndLeavesTheFile) {
  // Root writes through any permission bits, and CI runs the tests as root.
  if (::geteuid() == 0) GTEST_SKIP() << "running as root: permissions do not stop writes";
  TempDir dir;
  fs::create_directory(dir / "sealed");
  WriteBytes(dir / "sealed" / "out.bin", {1, 2, 3});
  fs::permissions(dir / "sealed", fs::perms::owner_read | fs::perms::owner_exec);
  const auto error =
      ErrorOf([&] { WriteFileBytes(BufferOf({9}), (dir / "sealed" / "out.bin").string()); });
  fs::permissions(dir / "sealed", fs::perms::owner_all);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->number(), ErrorNumber::kPathFileAccess);
  EXPECT_EQ(ReadBytes(dir / "sealed" / "out.bin"), (Bytes{1, 2, 3}));
}

TEST(WriteFileBytesTest, SymlinkTargetIsReplacedByARegularFile) {
  // The new file is renamed over the path, and a rename replaces the link itself: the link
  // becomes an ordinary file with the new bytes, and the file it pointed to keeps its old ones.
  TempDir dir;
  WriteBytes(dir / "original.bin", {1, 2, 3});
  fs::create_symlink("original.bin", dir / "link.bin");
  WriteFileBytes(BufferOf({9, 9}), (dir / "link.bin").string());
  EXPECT_FALSE(fs::is_symlink(dir / "link.bin"));
  EXPECT_TRUE(fs::is_regular_file(dir / "link.bin"));
  EXPECT_EQ(ReadBytes(dir / "link.bin"), (Bytes{9, 9}));
  EXPECT_EQ(ReadBytes(dir / "original.bin"), (Bytes{1, 2, 3}));
  EXPECT_EQ(dir.Names(), (std::vector<std::string>{"link.bin", "original.bin"}));
}

}  // namespace
}  // namespace imgbatch
