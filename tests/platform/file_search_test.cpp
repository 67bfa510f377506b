// The directory search that decides whether a job's input (or the list file) is there.
#include "platform/file_search.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "support/test_support.h"

namespace imgbatch::platform {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::WriteBytes;

// --- MatchesWildcard ---------------------------------------------------------------------------

struct MatchCase {
  const char* name;
  std::string pattern;
  std::string text;
  bool matches;
};

class MatchesWildcardTest : public ::testing::TestWithParam<MatchCase> {};

TEST_P(MatchesWildcardTest, MatchesTheWholeName) {
  const MatchCase& c = GetParam();
  EXPECT_EQ(MatchesWildcard(c.pattern, c.text), c.matches)
      << "pattern '" << c.pattern << "', name '" << c.text << "'";
}

INSTANTIATE_TEST_SUITE_P(
    Table, MatchesWildcardTest,
    ::testing::Values(MatchCase{"StarMatchesEmpty", "*", "", true},
                      MatchCase{"StarMatchesAnything", "*", "abc.png", true},
                      MatchCase{"DoubleStarMatchesOneChar", "**", "a", true},
                      MatchCase{"EmptyMatchesEmpty", "", "", true},
                      MatchCase{"EmptyRejectsAName", "", "a", false},
                      MatchCase{"LiteralRejectsEmpty", "a", "", false},
                      MatchCase{"LiteralMatchesItself", "a.png", "a.png", true},
                      MatchCase{"LiteralRejectsLonger", "a.png", "a.png.bak", false},
                      MatchCase{"LiteralRejectsShorter", "a.png", "a.pn", false},
                      MatchCase{"QuestionRejectsEmpty", "?", "", false},
                      MatchCase{"QuestionMatchesOneChar", "?", "a", true},
                      MatchCase{"QuestionRejectsTwoChars", "?", "ab", false},
                      MatchCase{"QuestionInTheMiddle", "a?c", "abc", true},
                      MatchCase{"StarQuestionNeedsOneChar", "*?", "", false},
                      MatchCase{"StarsInOrderAdjacent", "a*b*c", "abc", true},
                      MatchCase{"StarsInOrderSpread", "a*b*c", "aXXbYYc", true},
                      MatchCase{"StarsInOrderTrailingJunk", "a*b*c", "aXbYcZ", false},
                      MatchCase{"StarsOutOfOrder", "a*b*c", "acb", false},
                      MatchCase{"StarsLastCMatters", "a*b*c", "abcbc", true},
                      MatchCase{"StarNeedsBacktrack", "*ab", "aab", true},
                      MatchCase{"StarNeedsDeepBacktrack", "*aab", "aaab", true},
                      MatchCase{"TooFewForLiterals", "a*a*a", "aa", false},
                      MatchCase{"ExtensionStar", "*.png", "photo.png", true},
                      MatchCase{"ExtensionStarRejectsOther", "*.png", "photo.gif", false},
                      MatchCase{"ExtensionStarMatchesDotName", "*.png", ".png", true},
                      MatchCase{"TrailingStarMatchesNothingMore", "a*", "a", true},
                      MatchCase{"BracketsAreLiteral", "[a].png", "[a].png", true},
                      MatchCase{"BracketsAreNoClass", "[a].png", "a.png", false},
                      MatchCase{"BracketsWithStarAreNoClass", "[ab]*", "a.png", false},
                      MatchCase{"BackslashIsLiteral", "\\*", "\\x", true},
                      MatchCase{"BackslashEscapesNothing", "\\*", "*", false},
                      MatchCase{"CaseIsExact", "*.PNG", "a.png", false}),
    testing::CaseName());

// --- HasWildcard -------------------------------------------------------------------------------

struct WildcardCase {
  const char* name;
  std::string path;
  bool has;
};

class HasWildcardTest : public ::testing::TestWithParam<WildcardCase> {};

TEST_P(HasWildcardTest, LooksAtTheLastComponentOnly) {
  EXPECT_EQ(HasWildcard(GetParam().path), GetParam().has) << GetParam().path;
}

INSTANTIATE_TEST_SUITE_P(
    Table, HasWildcardTest,
    ::testing::Values(WildcardCase{"StarInFolderOnly", "d*/a.png", false},
                      WildcardCase{"QuestionInFolderOnly", "d?/e/a.png", false},
                      WildcardCase{"StarInName", "d/*.png", true},
                      WildcardCase{"QuestionInName", "a?.png", true},
                      WildcardCase{"BareStar", "*", true},
                      WildcardCase{"PlainName", "a.png", false}, WildcardCase{"Empty", "", false},
                      WildcardCase{"TrailingSlash", "d*/", false},
                      WildcardCase{"BracketsAreNoWildcard", "[a].png", false}),
    testing::CaseName());

// --- FileExists --------------------------------------------------------------------------------

// One folder with one thing of each kind the search has to tell apart.
class SearchFolder {
 public:
  SearchFolder() {
    WriteBytes(dir_ / "a.png", {1});
    WriteBytes(dir_ / "[a].png", {1});
    WriteBytes(dir_ / ".x.png", {1});
    fs::create_directory(dir_ / "sub");
    WriteBytes(dir_ / "sub" / "b.png", {1});
    fs::create_directory(dir_ / "pic.dir");
    fs::create_symlink("a.png", dir_ / "link.png");
    fs::create_symlink("missing.png", dir_ / "dangling.png");
    fs::create_symlink("sub", dir_ / "dirlink");
    WriteBytes(dir_ / "locked.png", {1});
    fs::permissions(dir_ / "locked.png", fs::perms::none);
    // Folders in which the only candidate is not an ordinary, visible file.
    fs::create_directory(dir_ / "hidonly");
    WriteBytes(dir_ / "hidonly" / ".x.png", {1});
    fs::create_directory(dir_ / "dang");
    fs::create_symlink("missing.png", dir_ / "dang" / "x.png");
    fs::create_directory(dir_ / "fifodir");
    if (::mkfifo((dir_ / "fifodir" / "f.png").c_str(), 0600) != 0)
      throw std::runtime_error("mkfifo");
    // Folders whose names hold wildcard characters, which earlier components take literally.
    fs::create_directory(dir_ / "dx");
    WriteBytes(dir_ / "dx" / "a.png", {1});
    fs::create_directory(dir_ / "q*");
    WriteBytes(dir_ / "q*" / "a.png", {1});
  }
  const fs::path& path() const { return dir_.path(); }

 private:
  TempDir dir_;
};

struct ExistsCase {
  const char* name;
  std::string path;  // relative to the search folder; the empty text stays empty
  bool exists;
};

class FileExistsTest : public ::testing::TestWithParam<ExistsCase> {
 protected:
  SearchFolder folder_;
};

TEST_P(FileExistsTest, FindsOrdinaryVisibleFilesOnly) {
  const ExistsCase& c = GetParam();
  const std::string path = c.path.empty() ? std::string() : (folder_.path() / c.path).string();
  EXPECT_EQ(FileExists(path), c.exists) << path;
}

const std::string kOverlongName = std::string(300, 'n') + ".png";

INSTANTIATE_TEST_SUITE_P(
    Table, FileExistsTest,
    ::testing::Values(ExistsCase{"EmptyPathFalse", "", false},
                      ExistsCase{"OrdinaryFileTrue", "a.png", true},
                      ExistsCase{"FileInFolderTrue", "sub/b.png", true},
                      ExistsCase{"DirectoryFalse", "sub", false},
                      ExistsCase{"DirectoryWithTrailingSlashFalse", "sub/", false},
                      ExistsCase{"HiddenFileFalse", ".x.png", false},
                      ExistsCase{"HiddenFileByWildcardFalse", "hidonly/*.png", false},
                      ExistsCase{"HiddenFileByDotWildcardFalse", "hidonly/.x*", false},
                      ExistsCase{"StarWildcardMatchingAFileTrue", "*.png", true},
                      ExistsCase{"QuestionWildcardMatchingAFileTrue", "?.png", true},
                      ExistsCase{"WildcardInSubfolderTrue", "sub/?.png", true},
                      ExistsCase{"WildcardMatchingNothingFalse", "*.gif", false},
                      ExistsCase{"WildcardMatchingOnlyADirectoryFalse", "*.dir", false},
                      ExistsCase{"SymlinkToFileTrue", "link.png", true},
                      ExistsCase{"DanglingSymlinkFalse", "dangling.png", false},
                      ExistsCase{"DanglingSymlinkByWildcardFalse", "dang/*.png", false},
                      ExistsCase{"SymlinkToDirectoryFalse", "dirlink", false},
                      ExistsCase{"FileThroughSymlinkedFolderTrue", "dirlink/b.png", true},
                      ExistsCase{"MissingFolderFalse", "missing/a.png", false},
                      ExistsCase{"MissingFolderWildcardFalse", "missing/*.png", false},
                      ExistsCase{"FileUsedAsFolderFalse", "a.png/x", false},
                      ExistsCase{"FileUsedAsFolderWildcardFalse", "a.png/*", false},
                      ExistsCase{"FifoFalse", "fifodir/f.png", false},
                      ExistsCase{"FifoByWildcardFalse", "fifodir/*.png", false},
                      ExistsCase{"BracketNameLiteralTrue", "[a].png", true},
                      ExistsCase{"BracketsAreNoCharacterClass", "[ab]*.png", false},
                      ExistsCase{"WildcardInFolderIsLiteralFalse", "d?/a.png", false},
                      ExistsCase{"FolderNamedWithStarTrue", "q*/a.png", true},
                      // The search only looks at names: a file it finds may still be unreadable.
                      ExistsCase{"UnreadableFileTrue", "locked.png", true},
                      ExistsCase{"CaseIsExactFalse", "A.PNG", false},
                      ExistsCase{"OverlongNameFalse", kOverlongName, false},
                      ExistsCase{"OverlongFolderWildcardFalse", kOverlongName + "/*.png", false}),
    testing::CaseName());

// Bare names are searched in the current folder.
class CurrentFolder {
 public:
  explicit CurrentFolder(const fs::path& path) : previous_(fs::current_path()) {
    fs::current_path(path);
  }
  ~CurrentFolder() { fs::current_path(previous_); }
  CurrentFolder(const CurrentFolder&) = delete;
  CurrentFolder& operator=(const CurrentFolder&) = delete;

 private:
  fs::path previous_;
};

TEST(FileExistsRelativeTest, BareNamesAreSearchedInTheCurrentFolder) {
  SearchFolder folder;
  const CurrentFolder inside(folder.path());
  EXPECT_TRUE(FileExists("a.png"));
  EXPECT_TRUE(FileExists("*.png"));
  EXPECT_TRUE(FileExists("sub/b.png"));
  EXPECT_FALSE(FileExists(".x.png"));
  EXPECT_FALSE(FileExists("*.dir"));
  EXPECT_FALSE(FileExists("missing.png"));
}

// --- SearchFiles -------------------------------------------------------------------------------

TEST(SearchFilesTest, EmptyPathFindsNothing) {
  EXPECT_EQ(SearchFiles(""), SearchResult::kNotFound);
}

TEST(SearchFilesTest, UnreadableFolderWithWildcardIsAnError) {
  // Root lists any folder whatever its permission bits, and CI runs the tests as root: the
  // search runs as an unprivileged user.
  TempDir dir;
  fs::create_directory(dir / "sealed");
  WriteBytes(dir / "sealed" / "a.png", {1});
  const std::string seen = testing::AsUnprivilegedUser(dir.path(), [&] {
    fs::permissions(dir / "sealed", fs::perms::owner_exec);
    const std::string pattern = (dir / "sealed" / "*.png").string();
    std::string answer;
    answer += SearchFiles(pattern) == SearchResult::kError ? "error " : "no-error ";
    answer += FileExists(pattern) ? "found " : "not-found ";
    // Without a wildcard nothing is listed: the name is looked up through the searchable folder.
    answer += FileExists((dir / "sealed" / "a.png").string()) ? "found" : "not-found";
    fs::permissions(dir / "sealed", fs::perms::owner_all);
    return answer;
  });
  EXPECT_EQ(seen, "error not-found found");
}

}  // namespace
}  // namespace imgbatch::platform
