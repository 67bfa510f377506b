// The bash and zsh completion files, driven the way the shells drive them, against the built
// tool's --help.
#include <gtest/gtest.h>

#include "codecs/external_readers.h"
#include "e2e_support.h"

namespace imgbatch::testing {
namespace {

namespace fs = std::filesystem;

fs::path CompletionDir() {
  return TestDataDir().parent_path().parent_path() / "completion";
}

// A word in single quotes for the shell (the words here hold no quote).
std::string ShellWord(const std::string& word) {
  std::string quoted(1, '\'');
  quoted.append(word).push_back('\'');
  return quoted;
}

// What bash offers for the words typed so far (the last one is being completed), one a line.
std::string BashOffers(const TempDir& dir, const std::vector<std::string>& typed) {
  std::string words = ShellWord(ToolPath().string());
  for (const auto& word : typed) words.append(" ").append(ShellWord(word));
  const std::string script = "cd '" + dir.path().string() + "' && source '" +
                             (CompletionDir() / "imgbatch.bash").string() + "' && COMP_WORDS=(" +
                             words + ") && COMP_CWORD=" + std::to_string(typed.size()) +
                             " && _imgbatch && printf '%s\\n' \"${COMPREPLY[@]}\" | sort";
  const auto run = RunProgram({"bash", "-c", script});
  return run ? run->out : std::string();
}

struct BashCase {
  const char* name;
  std::vector<std::string> typed;
  std::string offered;
};

class BashCompletionTest : public ::testing::TestWithParam<BashCase> {};

TEST_P(BashCompletionTest, OffersWhatTheOptionTakes) {
  TempDir dir;
  fs::create_directory(dir / "pics");
  WriteText(dir / "jobs.lst", "");
  WriteText(dir / "photo.png", "");
  EXPECT_EQ(BashOffers(dir, GetParam().typed), GetParam().offered);
}

INSTANTIATE_TEST_SUITE_P(
    Table, BashCompletionTest,
    ::testing::Values(
        BashCase{"LongOption", {"--tiff"}, "--tiff-compression\n"},
        BashCase{"ShortAndLong", {"-V"}, "-V\n"},
        BashCase{
            "ChoicesOfAValue", {"--tiff-compression", ""}, "deflate\njpeg\nlzw\nnone\npackbits\n"},
        BashCase{"ChoicesByPrefix", {"--jpeg-subsampling", "42"}, "420\n422\n"},
        BashCase{"NumberOffersNothing", {"-j", ""}, "\n"},
        BashCase{"FolderOfC", {"-C", ""}, "pics\n"},
        BashCase{"FormatOfMakeList", {"--make-list", "t"}, "TGF\nTIFF\n"},
        BashCase{"FolderOfMakeList", {"--make-list", "TGF", ""}, "pics\n"},
        BashCase{"FilesAfterDoubleDash", {"--make-list", "TGF", "out", "--", "ph"}, "photo.png\n"},
        BashCase{"ListFileAfterOptions", {"-k", "j"}, "jobs.lst\n"}),
    CaseName());

TEST(CompletionTest, BashKnowsEveryOptionOfTheHelp) {
  TempDir dir;
  const std::string offered = BashOffers(dir, {"-"});
  for (const std::string option : {"--jobs", "--keep-going", "--make-folders", "--jpeg-quality",
                                   "--jpeg-progressive", "--progress", "--version", "-C"}) {
    EXPECT_NE(offered.find(option + "\n"), std::string::npos) << option << "\n" << offered;
  }
}

// zsh's completion function, with _arguments replaced by one that prints the option descriptions it
// gets.
TEST(CompletionTest, ZshOptionDescriptionsCarryTheValues) {
  if (!HasProgram("zsh")) GTEST_SKIP() << "zsh is not installed";
  const std::string script = "_arguments() { print -rl -- \"$@\" }; _files() {}; words=('" +
                             ToolPath().string() + "'); source '" +
                             (CompletionDir() / "_imgbatch").string() + "'";
  const auto run = RunProgram({"zsh", "-f", "-c", script});
  ASSERT_TRUE(run);
  EXPECT_EQ(run->status, 0) << run->err;
  for (const std::string described :
       {"--tiff-compression[]:value:(none lzw deflate packbits jpeg)",
        "--jpeg-subsampling[]:value:(420 422 444)",
        "-C[change to DIR before reading the list; relative]:folder:_files -/",
        "--make-list[]:format:(BMP ICO JPEG JPG PNG TIFF GIF B15 TGF UNKNOWN):folder:_files -/",
        "--keep-going[a run-time error ends only its own job; the batch]", "*:file:_files"}) {
    EXPECT_NE(run->out.find(described + "\n"), std::string::npos) << described << "\n" << run->out;
  }
}

}  // namespace
}  // namespace imgbatch::testing
