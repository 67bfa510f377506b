// Temporary names, exclusive creation, removal and the commit rename of outputs.
#include "platform/temporary_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/paths.h"
#include "support/test_support.h"

namespace imgbatch::platform {
namespace {

namespace fs = std::filesystem;
using testing::ErrorOf;
using testing::ReadBytes;
using testing::TempDir;
using testing::WriteBytes;
using Bytes = std::vector<std::uint8_t>;

// Creates `path` with the bytes and leaves it, as a worker does with a finished output.
void WriteKept(const std::string& path, const Bytes& bytes, const std::string& target = {}) {
  TemporaryFile file = TemporaryFile::Create(path, target.empty() ? path : target);
  file.Write(bytes);
  file.Keep();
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
                         testing::CaseName());

// --- NameBeside ---------------------------------------------------------------------------------

class TemporaryPathBesideTest : public ::testing::TestWithParam<std::string> {};

TEST_P(TemporaryPathBesideTest, HiddenNameInTheSameFolderNewOnEachCall) {
  const std::string& target = GetParam();
  const std::string first = TemporaryFile::NameBeside(target);
  const std::string second = TemporaryFile::NameBeside(target);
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
  EXPECT_NE(NameOf(TemporaryFile::NameBeside("d/out.png", "mytag")).find("mytag"),
            std::string::npos);
}

// --- Create ------------------------------------------------------------------------------------

TEST(WriteNewFileTest, CreatesTheFileWithExactlyTheBytes) {
  TempDir dir;
  const Bytes bytes = {0, 1, 0xFE, 0xFF};
  WriteKept((dir / "new.bin").string(), bytes);
  EXPECT_EQ(ReadBytes(dir / "new.bin"), bytes);
}

TEST(WriteNewFileTest, RefusesAnExistingFileAndLeavesItUntouched) {
  TempDir dir;
  WriteBytes(dir / "old.bin", {1, 2, 3, 4, 5});
  const std::string path = (dir / "old.bin").string();
  const auto error = ErrorOf([&] { WriteKept(path, Bytes{9}, "/reported/name.png"); });
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->number(), ErrorNumber::kPathFileAccess);
  EXPECT_NE(error->detail().find("/reported/name.png"), std::string::npos) << error->detail();
  EXPECT_EQ(ReadBytes(dir / "old.bin"), (Bytes{1, 2, 3, 4, 5}));
}

TEST(WriteNewFileTest, RefusesADanglingSymlinkWithoutCreatingItsTarget) {
  // O_EXCL does not follow a link: a link planted at the temporary name creates nothing elsewhere.
  TempDir dir;
  fs::create_symlink("elsewhere.bin", dir / "link.bin");
  const auto error = ErrorOf([&] { WriteKept((dir / "link.bin").string(), Bytes{9}); });
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->number(), ErrorNumber::kPathFileAccess);
  EXPECT_FALSE(fs::exists(dir / "elsewhere.bin"));
}

TEST(WriteNewFileTest, MissingFolderIsPathNotFound) {
  TempDir dir;
  const auto error = ErrorOf([&] { WriteKept((dir / "nowhere" / "a.bin").string(), Bytes{9}); });
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->number(), ErrorNumber::kPathNotFound);
  EXPECT_TRUE(dir.Names().empty());
}

// --- Commit ------------------------------------------------------------------------------------

TEST(CommitFileTest, ReplacesAnExistingFileWholeAndHandsBackTheReplacedOne) {
  TempDir dir;
  WriteBytes(dir / "out.bin", Bytes(50, 0x55));
  struct stat before {};
  ASSERT_EQ(::stat((dir / "out.bin").c_str(), &before), 0);
  const std::string temporary = TemporaryFile::NameBeside((dir / "out.bin").string());
  WriteKept(temporary, Bytes{1, 2, 3});
  const OwnedDescriptor replaced =
      TemporaryFile::Adopt(temporary, (dir / "out.bin").string()).Commit();
  EXPECT_EQ(ReadBytes(dir / "out.bin"), (Bytes{1, 2, 3}));
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"out.bin"});
  // The old file, nameless now, lives on while its descriptor is open.
  ASSERT_TRUE(replaced);
  struct stat held {};
  ASSERT_EQ(::fstat(replaced.get(), &held), 0);
  EXPECT_EQ(held.st_ino, before.st_ino);
  EXPECT_EQ(held.st_nlink, 0u);
  EXPECT_EQ(held.st_size, 50);
}

TEST(CommitFileTest, CreatesAMissingTargetAndHandsBackNothing) {
  TempDir dir;
  const std::string temporary = TemporaryFile::NameBeside((dir / "out.bin").string());
  WriteKept(temporary, Bytes{4});
  const OwnedDescriptor replaced =
      TemporaryFile::Adopt(temporary, (dir / "out.bin").string()).Commit();
  EXPECT_EQ(ReadBytes(dir / "out.bin"), Bytes{4});
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"out.bin"});
  EXPECT_FALSE(replaced);
}

TEST(CommitFileTest, FileWrittenInPlaceHandsBackNothing) {
  TempDir dir;
  WriteBytes(dir / "out.bin", Bytes(50, 0x55));
  ASSERT_EQ(::link((dir / "out.bin").c_str(), (dir / "other.bin").c_str()), 0);
  const std::string temporary = TemporaryFile::NameBeside((dir / "out.bin").string());
  WriteKept(temporary, Bytes{7, 8});
  const OwnedDescriptor replaced =
      TemporaryFile::Adopt(temporary, (dir / "out.bin").string()).Commit();
  EXPECT_EQ(ReadBytes(dir / "other.bin"), (Bytes{7, 8}));
  EXPECT_FALSE(replaced);
}

TEST(CommitFileTest, FailureOverADirectoryRemovesTheTemporaryAndLeavesTheTarget) {
  TempDir dir;
  fs::create_directory(dir / "out.bin");
  WriteBytes(dir / "out.bin" / "inside.txt", {7});
  const std::string temporary = TemporaryFile::NameBeside((dir / "out.bin").string());
  WriteKept(temporary, Bytes{1, 2});
  const auto error =
      ErrorOf([&] { TemporaryFile::Adopt(temporary, (dir / "out.bin").string()).Commit(); });
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->number(), ErrorNumber::kPathFileAccess);
  EXPECT_NE(error->detail().find((dir / "out.bin").string()), std::string::npos);
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"out.bin"}) << "the temporary file was left";
  EXPECT_EQ(ReadBytes(dir / "out.bin" / "inside.txt"), Bytes{7});
}

TEST(CommitFileTest, FailureIntoAMissingFolderIsPathNotFoundAndRemovesTheTemporary) {
  TempDir dir;
  const std::string temporary = (dir / ".pending.tmp").string();
  WriteKept(temporary, Bytes{1});
  const auto error = ErrorOf(
      [&] { TemporaryFile::Adopt(temporary, (dir / "nowhere" / "out.bin").string()).Commit(); });
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->number(), ErrorNumber::kPathNotFound);
  EXPECT_TRUE(dir.Names().empty());
}

// --- Beside ----------------------------------------------------------------------------------

TEST(BesideTest, LeftoverTemporaryOfADeadRunDoesNotBlockTheWrite) {
  // A run killed between writing and committing leaves its temporary file behind. A later run
  // that gets the same process id (routine for a container's first process) walks the same
  // counter from 0; the random part of each name keeps it off the leftovers, which stay as they
  // are. The leftovers here carry this process id and its next counter values.
  TempDir dir;
  const std::string target = (dir / "out.bin").string();
  const std::string probe =
      TemporaryFile::NameBeside(target);  // ".imgbatch-<pid>-<n>-<random>.tmp"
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
  const auto error = ErrorOf([&] {
    TemporaryFile file = TemporaryFile::Beside(target);
    file.Write(Bytes{1, 2, 3});
    file.Commit();
  });
  ASSERT_FALSE(error.has_value()) << error->what();
  EXPECT_EQ(ReadBytes(target), (Bytes{1, 2, 3}));
  for (const auto& leftover : leftovers) EXPECT_EQ(ReadBytes(leftover), (Bytes{0xDE, 0xAD}));
}

TEST(TemporaryPathBesideTest, NamesOfOneTargetNeverRepeat) {
  std::set<std::string> names;
  for (int i = 0; i < 1000; ++i) names.insert(TemporaryFile::NameBeside("d/out.png"));
  EXPECT_EQ(names.size(), 1000u);
}

TEST(TemporaryFileTest, RemovedUnlessKeptOrCommitted) {
  TempDir dir;
  const std::string target = (dir / "out.bin").string();
  {
    TemporaryFile file = TemporaryFile::Beside(target);
    file.Write(Bytes{1});
  }
  EXPECT_TRUE(dir.Names().empty()) << "an abandoned temporary file stayed";
  const std::string kept = TemporaryFile::NameBeside(target);
  WriteKept(kept, Bytes{2}, target);
  EXPECT_EQ(ReadBytes(kept), Bytes{2});
  { const TemporaryFile adopted = TemporaryFile::Adopt(kept, target); }
  EXPECT_TRUE(dir.Names().empty()) << "an adopted temporary file that was not committed stayed";
  // Adopting a name that a worker never got to create is harmless.
  { const TemporaryFile never = TemporaryFile::Adopt(TemporaryFile::NameBeside(target), target); }
  EXPECT_TRUE(dir.Names().empty());
}

TEST(TemporaryFileTest, StreamWritesLandInTheCommittedFile) {
  TempDir dir;
  const std::string target = (dir / "out.bin").string();
  TemporaryFile file = TemporaryFile::Beside(target);
  std::FILE* stream = file.Stream();
  ASSERT_NE(stream, nullptr);
  std::fputs("abc", stream);
  std::fseek(stream, 5, SEEK_SET);  // a seek past the end leaves a gap of zeros, as writers expect
  std::fputs("z", stream);
  EXPECT_EQ(file.Finish(), 0);
  file.Commit();
  EXPECT_EQ(ReadBytes(target), (Bytes{'a', 'b', 'c', 0, 0, 'z'}));
}

TEST(TemporaryFileTest, WriteErrorNamesTheTarget) {
  TempDir dir;
  TemporaryFile file = TemporaryFile::Adopt((dir / "never").string(), "/the/target.png");
  const auto error = ErrorOf([&] { file.Write(Bytes{1}); });
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->number(), ErrorNumber::kPathFileAccess);
  EXPECT_NE(error->detail().find("/the/target.png"), std::string::npos) << error->detail();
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
    testing::CaseName());

}  // namespace
}  // namespace imgbatch::platform
