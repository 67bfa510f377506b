// Line ends of list files.
#include "driver/list_file.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace imgbatch {
namespace {

std::vector<std::string> Lines(const std::string& content) {
  std::FILE* file = std::tmpfile();
  std::fwrite(content.data(), 1, content.size(), file);
  std::rewind(file);
  ListFileReader reader(fileno(file));
  std::vector<std::string> lines;
  while (auto line = reader.NextLine()) lines.push_back(*line);
  std::fclose(file);
  return lines;
}

struct LinesCase {
  const char* name;
  std::string content;
  std::vector<std::string> expected;
};

class ListFileLinesTest : public ::testing::TestWithParam<LinesCase> {};

TEST_P(ListFileLinesTest, Splits) {
  EXPECT_EQ(Lines(GetParam().content), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ListFileLinesTest,
    ::testing::Values(
        LinesCase{"EmptyFileHasNoLines", "", {}}, LinesCase{"LastLineNeedsNoEnd", "a", {"a"}},
        LinesCase{"CrLfEndsOneLine", "a\r\nb\r\n", {"a", "b"}},
        LinesCase{"LoneCrEndsALine", "a\rb", {"a", "b"}},
        LinesCase{"LoneLfEndsALine", "a\nb\n", {"a", "b"}},
        LinesCase{"SecondCrLfAtEndIsABlankLine", "a\r\n\r\n", {"a", ""}},
        LinesCase{"LfCrIsTwoEnds", "a\n\rb", {"a", "", "b"}},
        LinesCase{"CrCrLfIsBlankBetween", "a\r\r\nb", {"a", "", "b"}},
        LinesCase{"BlankLineInside", "a\n\nb", {"a", "", "b"}},
        LinesCase{"LoneCrAtEnd", "a\r", {"a"}},
        LinesCase{"BytesKept", std::string("x\0y\xff,PNG\n", 9), {std::string("x\0y\xff,PNG", 8)}}),
    testing::CaseName());

using Status = ListFileReader::Status;

// A pipe whose write end the test holds: the reader sees what was written so far.
class PipeReaderTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::pipe(fds_), 0); }
  void TearDown() override {
    ::close(fds_[0]);
    if (fds_[1] >= 0) ::close(fds_[1]);
  }
  void Put(const std::string& text) {
    ASSERT_EQ(::write(fds_[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  void CloseWriter() {
    ::close(fds_[1]);
    fds_[1] = -1;
  }
  int readFd() const { return fds_[0]; }

 private:
  int fds_[2] = {-1, -1};
};

TEST_F(PipeReaderTest, HandsOutEachLineAsSoonAsItsEndCame) {
  ListFileReader reader(readFd());
  std::string line;
  EXPECT_EQ(reader.Next(line, false), Status::kNotYet);
  Put("first,PNG\nsecond");
  ASSERT_EQ(reader.Next(line, false), Status::kLine);
  EXPECT_EQ(line, "first,PNG");
  EXPECT_EQ(reader.Next(line, false), Status::kNotYet);  // "second" has no end yet
  Put(",PNG\r");
  ASSERT_EQ(reader.Next(line, false), Status::kLine);  // a CR ends it at once...
  EXPECT_EQ(line, "second,PNG");
  Put("\nthird");  // ...and the LF that follows belongs to that end
  CloseWriter();
  ASSERT_EQ(reader.Next(line, false), Status::kLine);
  EXPECT_EQ(line, "third");
  EXPECT_EQ(reader.Next(line, false), Status::kEnd);
  EXPECT_EQ(reader.Next(line, true), Status::kEnd);
}

TEST_F(PipeReaderTest, LineLongerThanTheLimitStopsTheReading) {
  ListFileReader reader(readFd());
  Put("short\n");
  std::string line;
  ASSERT_EQ(reader.Next(line, false), Status::kLine);
  std::thread writer([this] {
    const std::string chunk(64 * 1024, 'x');
    // A little more than the limit, and the end of that line: the reader stops before the end.
    for (std::size_t put = 0; put <= ListFileReader::kLongestLine; put += chunk.size()) Put(chunk);
    Put("\nnext\n");
    CloseWriter();
  });
  EXPECT_EQ(reader.Next(line, true), Status::kTooLong);
  EXPECT_EQ(reader.Next(line, true), Status::kTooLong);
  writer.join();
}

TEST(ListFileReaderTest, LineOfExactlyTheLimitIsALine) {
  const std::string longest(ListFileReader::kLongestLine, 'x');
  EXPECT_EQ(Lines(longest + "\nnext"), (std::vector<std::string>{longest, "next"}));
}

TEST(ListFileReaderTest, ReadErrorIsNotTheEnd) {
  // read() of a folder fails with EISDIR.
  testing::TempDir dir;
  const int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  ListFileReader reader(fd);
  std::string line;
  EXPECT_EQ(reader.Next(line, true), Status::kReadError);
  EXPECT_EQ(reader.error(), EISDIR);
  EXPECT_EQ(reader.NextLine(), std::nullopt);
  ::close(fd);
}

}  // namespace
}  // namespace imgbatch
