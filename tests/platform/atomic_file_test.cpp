// Temporary names, exclusive creation and the commit rename of whole-file outputs.
#include "platform/atomic_file.h"

#include <gtest/gtest.h>

#include <set>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace imgbatch::platform {
namespace {

namespace fs = std::filesystem;
using testing::ErrorOf;
using testing::ReadBytes;
using testing::TempDir;
using testing::WriteBytes;
using Bytes = std::vector<std::uint8_t>;

std::string NameOf(const std::string& path) {
  return fs::path(path).filename().string();
}

// --- FolderOf ----------------------------------------------------------------------------------

struct FolderCase {
  const char* name;
  std::string path;
  std::string folder;
};

class FolderOfTest : public ::testing::TestWithParam<FolderCase> {};

TEST_P(FolderOfTest, CutsAtTheLastSlash) {
  EXPECT_EQ(FolderOf(GetParam().path), GetParam().folder);
}

INSTANTIATE_TEST_SUITE_P(Table, FolderOfTest,
                         ::testing::Values(FolderCase{"BareNameIsCurrentFolder", "a", "."},
                                           FolderCase{"EmptyIsCurrentFolder", "", "."},
                                           FolderCase{"UnderRootIsRoot", "/a", "/"},
                                           FolderCase{"RelativeFolder", "d/a", "d"},
                                           FolderCase{"NestedFolder", "d/e/a", "d/e"},
                                           FolderCase{"AbsoluteFolder", "/d/a", "/d"},
                                           FolderCase{"DotFolder", "./a", "."},
                                           FolderCase{"TrailingSlashIsTheFolder", "d/", "d"}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- TemporaryPathBeside -----------------------------------------------------------------------

class TemporaryPathBesideTest : public ::testing::TestWithParam<std::string> {};

TEST_P(TemporaryPathBesideTest, HiddenNameInTheSameFolderNewOnEachCall) {
  const std::string& target = GetParam();
  const std::string first = TemporaryPathBeside(target);
  const std::string second = TemporaryPathBeside(target);
  EXPECT_NE(first, second);
  for (const std::string& temporary : {first, second}) {
    EXPECT_EQ(FolderOf(temporary), FolderOf(target)) << temporary;
    EXPECT_EQ(NameOf(temporary).front(), '.') << temporary;
    EXPECT_NE(NameOf(temporary), NameOf(target)) << temporary;
  }
}

INSTANTIATE_TEST_SUITE_P(Targets, TemporaryPathBesideTest,
                         ::testing::Values("out.png", "d/out.png", "/abs/d/out.png", "/out.png",
                                           "d/.hidden.png"));

TEST(TemporaryPathBesideTest, CarriesTheTag) {
  EXPECT_NE(NameOf(TemporaryPathBeside("d/out.png", "mytag")).find("mytag"), std::string::npos);
}

// --- WriteNewFile ------------------------------------------------------------------------------

TEST(WriteNewFileTest, CreatesTheFileWithExactlyTheBytes) {
  TempDir dir;
  const Bytes bytes = {0, 1, 0xFE, 0xFF};
  WriteNewFile((dir / "new.bin").string(), bytes);
  EXPECT_EQ(ReadBytes(dir / "new.bin"), bytes);
}

TEST(WriteNewFileTest, RefusesAnExistingFileAndLeavesItUntouched) {
  TempDir dir;
  WriteBytes(dir / "old.bin", {1, 2, 3, 4, 5});
  const std::string path = (dir / "old.bin").string();
  const auto error = ErrorOf([&] { WriteNewFile(path, Bytes{9}, "/reported/name.png"); });
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->number(), ErrorNumber::kPathFileAccess);
  EXPECT_NE(error->detail().find("/reported/name.png"), std::string::npos) << error->detail();
  EXPECT_EQ(ReadBytes(dir / "old.bin"), (Bytes{1, 2, 3, 4, 5}));
}

TEST(WriteNewFileTest, RefusesADanglingSymlinkWithoutCreatingItsTarget) {
  // O_EXCL does not follow a link: a link planted at the temporary name creates nothing elsewhere.
  TempDir dir;
  fs::create_symlink("elsewhere.bin", dir / "link.bin");
  const auto error = ErrorOf([&] { WriteNewFile((dir / "link.bin").string(), Bytes{9}); });
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->number(), ErrorNumber::kPathFileAccess);
  EXPECT_FALSE(fs::exists(dir / "elsewhere.bin"));
}

TEST(WriteNewFileTest, MissingFolderIsPathNotFound) {
  TempDir dir;
  const auto error = ErrorOf([&] { WriteNewFile((dir / "nowhere" / "a.bin").string(), Bytes{9}); });
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->number(), ErrorNumber::kPathNotFound);
  EXPECT_TRUE(dir.Names().empty());
}

// --- CommitFile --------------------------------------------------------------------------------

TEST(CommitFileTest, ReplacesAnExistingFileWhole) {
  TempDir dir;
  WriteBytes(dir / "out.bin", Bytes(50, 0x55));
  const std::string temporary = TemporaryPathBeside((dir / "out.bin").string());
  WriteNewFile(temporary, Bytes{1, 2, 3});
  CommitFile(temporary, (dir / "out.bin").string());
  EXPECT_EQ(ReadBytes(dir / "out.bin"), (Bytes{1, 2, 3}));
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"out.bin"});
}

TEST(CommitFileTest, CreatesAMissingTarget) {
  TempDir dir;
  const std::string temporary = TemporaryPathBeside((dir / "out.bin").string());
  WriteNewFile(temporary, Bytes{4});
  CommitFile(temporary, (dir / "out.bin").string());
  EXPECT_EQ(ReadBytes(dir / "out.bin"), Bytes{4});
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"out.bin"});
}

TEST(CommitFileTest, FailureOverADirectoryRemovesTheTemporaryAndLeavesTheTarget) {
  TempDir dir;
  fs::create_directory(dir / "out.bin");
  WriteBytes(dir / "out.bin" / "inside.txt", {7});
  const std::string temporary = TemporaryPathBeside((dir / "out.bin").string());
  WriteNewFile(temporary, Bytes{1, 2});
  const auto error = ErrorOf([&] { CommitFile(temporary, (dir / "out.bin").string()); });
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->number(), ErrorNumber::kPathFileAccess);
  EXPECT_NE(error->detail().find((dir / "out.bin").string()), std::string::npos);
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"out.bin"}) << "the temporary file was left";
  EXPECT_EQ(ReadBytes(dir / "out.bin" / "inside.txt"), Bytes{7});
}

TEST(CommitFileTest, FailureIntoAMissingFolderIsPathNotFoundAndRemovesTheTemporary) {
  TempDir dir;
  const std::string temporary = (dir / ".pending.tmp").string();
  WriteNewFile(temporary, Bytes{1});
  const auto error =
      ErrorOf([&] { CommitFile(temporary, (dir / "nowhere" / "out.bin").string()); });
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->number(), ErrorNumber::kPathNotFound);
  EXPECT_TRUE(dir.Names().empty());
}

// --- ReplaceFileAtomically ---------------------------------------------------------------------

TEST(ReplaceFileAtomicallyTest, LeftoverTemporaryOfADeadRunDoesNotBlockTheWrite) {
  // A run killed between writing and committing leaves its temporary file behind. A later run
  // that gets the same process id (routine for a container's first process) walks the same
  // counter from 0; the random part of each name keeps it off the leftovers, which stay as they
  // are. The leftovers here carry this process id and its next counter values.
  TempDir dir;
  const std::string target = (dir / "out.bin").string();
  const std::string probe = TemporaryPathBeside(target);  // ".imgbatch-<pid>-<n>-<random>.tmp"
  const auto randomDash = probe.rfind('-');
  const auto counterDash = probe.rfind('-', randomDash - 1);
  ASSERT_NE(counterDash, std::string::npos) << probe;
  unsigned long counter = 0;
  ASSERT_EQ(std::from_chars(probe.data() + counterDash + 1, probe.data() + randomDash, counter).ec,
            std::errc())
      << probe;
  std::vector<std::string> leftovers;
  for (unsigned long n = counter + 1; n <= counter + 4; ++n) {
    leftovers.push_back(probe.substr(0, counterDash + 1) + std::to_string(n) + ".tmp");
    leftovers.push_back(probe.substr(0, counterDash + 1) + std::to_string(n) +
                        "-0000000000000000.tmp");
  }
  for (const auto& leftover : leftovers) WriteBytes(leftover, {0xDE, 0xAD});
  const auto error = ErrorOf([&] { ReplaceFileAtomically(target, Bytes{1, 2, 3}); });
  ASSERT_FALSE(error.has_value()) << error->what();
  EXPECT_EQ(ReadBytes(target), (Bytes{1, 2, 3}));
  for (const auto& leftover : leftovers) EXPECT_EQ(ReadBytes(leftover), (Bytes{0xDE, 0xAD}));
}

TEST(TemporaryPathBesideTest, NamesOfOneTargetNeverRepeat) {
  std::set<std::string> names;
  for (int i = 0; i < 1000; ++i) names.insert(TemporaryPathBeside("d/out.png"));
  EXPECT_EQ(names.size(), 1000u);
}

// --- FileWriteError ----------------------------------------------------------------------------

struct ErrnoCase {
  const char* name;
  int err;
  ErrorNumber expected;
};

class FileWriteErrorTest : public ::testing::TestWithParam<ErrnoCase> {};

TEST_P(FileWriteErrorTest, OnlyAMissingFolderIsPathNotFound) {
  const RuntimeError error = FileWriteError(GetParam().err, "d/out.png");
  EXPECT_EQ(error.number(), GetParam().expected);
  EXPECT_NE(error.detail().find("d/out.png"), std::string::npos) << error.detail();
}

INSTANTIATE_TEST_SUITE_P(
    Table, FileWriteErrorTest,
    ::testing::Values(ErrnoCase{"NoEntry", ENOENT, ErrorNumber::kPathNotFound},
                      ErrnoCase{"NotADirectory", ENOTDIR, ErrorNumber::kPathNotFound},
                      ErrnoCase{"AccessDenied", EACCES, ErrorNumber::kPathFileAccess},
                      ErrnoCase{"Exists", EEXIST, ErrorNumber::kPathFileAccess},
                      ErrnoCase{"IsADirectory", EISDIR, ErrorNumber::kPathFileAccess},
                      ErrnoCase{"DiskFull", ENOSPC, ErrorNumber::kPathFileAccess},
                      ErrnoCase{"ReadOnlyFileSystem", EROFS, ErrorNumber::kPathFileAccess}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace imgbatch::platform
