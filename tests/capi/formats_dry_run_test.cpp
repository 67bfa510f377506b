// The dry run reads B15 and TGF headers through the formats library's C interface, the real run
// through the codec core: for every kind of damaged file both report the same run-time error with
// the same detail, and a file without a picture is reported alike.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace imgbatch::testing {
namespace {

struct DryRunCase {
  const char* name;
  const char* extension;  // the format's name in lower case
  std::vector<std::uint8_t> file;
  std::string expected;  // in the message of line 1
};
class FormatsDryRun : public ::testing::TestWithParam<DryRunCase> {};

// The message about line 1, without the part that names the run (the dry run says "will not
// decode" where the real run says "did not decode").
std::string LineOneMessage(const std::string& err) {
  const std::string prefix = "imgbatch: list.lst:1: ";
  const std::size_t at = err.find(prefix);
  if (at == std::string::npos) return "";
  const std::size_t end = err.find('\n', at);
  return err.substr(at + prefix.size(), end - at - prefix.size());
}

TEST_P(FormatsDryRun, ReportsWhatTheRealRunReports) {
  const DryRunCase& c = GetParam();
  TempDir dir;
  const std::string input = std::string("in.") + c.extension;
  WriteBytes(dir / input, c.file);
  const std::string format = std::string(c.extension) == "b15" ? "B15" : "TGF";
  WriteText(dir / "list.lst", input + "," + format + ",out.bmp,BMP,-1\n");

  const ToolResult real = RunTool({"list.lst"}, dir.path());
  const ToolResult dry = RunTool({"--dry-run", "list.lst"}, dir.path());
  EXPECT_EQ(dry.status, real.status) << real.err << dry.err;
  std::string dryMessage = LineOneMessage(dry.err);
  if (const std::size_t will = dryMessage.find("will not decode"); will != std::string::npos) {
    dryMessage.replace(will, 15, "did not decode");
  }
  EXPECT_EQ(dryMessage, LineOneMessage(real.err)) << real.err << dry.err;
  EXPECT_NE(LineOneMessage(real.err).find(c.expected), std::string::npos) << real.err;
}

INSTANTIATE_TEST_SUITE_P(
    Table, FormatsDryRun,
    ::testing::Values(
        DryRunCase{"B15HeaderCut",
                   "b15",
                   {7},
                   "run-time error 9: Subscript out of range: a file of 1 byte is shorter than its "
                   "header"},
        DryRunCase{"B15NegativeWidth", "b15", {0, 0x80, 1, 0}, "run-time error 6: Overflow"},
        DryRunCase{"B15ShortOfItsWords",
                   "b15",
                   {2, 0, 2, 0, 0, 0, 0, 0, 1},
                   "run-time error 9: Subscript out of range"},
        DryRunCase{"B15NoPicture", "b15", {0, 0, 3, 0}, "no picture: 'in.b15'"},
        DryRunCase{"TgfRunPastTheFile",
                   "tgf",
                   {2, 0, 1, 0, 0, 2, 0xFF, 0xFF},
                   "run-time error 9: Subscript out of range"},
        DryRunCase{"TgfFieldAboveItsLevel",
                   "tgf",
                   {1, 0, 1, 0, 30, 1, 0x1F, 0x80, 0},
                   "run-time error 6: Overflow"},
        DryRunCase{"TgfNoPicture", "tgf", {4, 0, 0, 0, 0}, "no picture: 'in.tgf'"}),
    CaseName());

}  // namespace
}  // namespace imgbatch::testing
