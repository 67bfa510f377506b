// Report records as JSON (checked against Python's json module), and line selections read back.
#include "driver/report_record.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "support/test_support.h"

namespace imgbatch {
namespace {

struct StringCase {
  const char* name;
  std::string text;
  std::string json;
};

class JsonStringTest : public ::testing::TestWithParam<StringCase> {};

TEST_P(JsonStringTest, EscapesWhatJsonRequiresAndInvalidBytes) {
  EXPECT_EQ(JsonString(GetParam().text), GetParam().json);
}

INSTANTIATE_TEST_SUITE_P(
    Table, JsonStringTest,
    ::testing::Values(
        StringCase{"Plain", "photos/a.png", "\"photos/a.png\""}, StringCase{"Empty", "", "\"\""},
        StringCase{"QuoteAndBackslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
        StringCase{"ShortControlEscapes", "\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
        StringCase{"OtherControls", std::string("\x01\x1f\0", 3), "\"\\u0001\\u001f\\u0000\""},
        StringCase{"DeleteAndSlashStay", "\x7f/", "\"\x7f/\""},
        StringCase{"ValidUtf8Stays", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x93\xB7",
                   "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x93\xB7\""},
        StringCase{"Latin1Byte", "caf\xE9.png", "\"caf\\udce9.png\""},
        StringCase{"StrayContinuation", "\x80", "\"\\udc80\""},
        StringCase{"TruncatedAtEnd", "a\xE2\x82", "\"a\\udce2\\udc82\""},
        StringCase{"TruncatedBeforeValid", "\xE2\xE2\x82\xAC", "\"\\udce2\xE2\x82\xAC\""},
        StringCase{"OverlongSlash", "\xC0\xAF", "\"\\udcc0\\udcaf\""},
        StringCase{"OverlongThreeBytes", "\xE0\x80\xAF", "\"\\udce0\\udc80\\udcaf\""},
        StringCase{"EncodedSurrogate", "\xED\xA0\x80", "\"\\udced\\udca0\\udc80\""},
        StringCase{"PastU10FFFF", "\xF4\x90\x80\x80", "\"\\udcf4\\udc90\\udc80\\udc80\""},
        StringCase{"HighestCodePoint", "\xF4\x8F\xBF\xBF", "\"\xF4\x8F\xBF\xBF\""},
        StringCase{"ByteFF", "\xFF", "\"\\udcff\""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReportRecordTest, MembersInOrderWithNulls) {
  ReportFields fields;
  fields.line = 12;
  fields.inputFileName = "a.png";
  fields.inputFileNameFormat = "PNG";
  fields.outputFileName = "a.b15";
  fields.outputFileNameFormat = "B15";
  fields.transparent = "-1";
  fields.status = ReportStatus::kSkipped;
  fields.milliseconds = 3;
  EXPECT_EQ(ReportRecord(fields),
            "{\"line\":12,\"input\":\"a.png\",\"input_format\":\"PNG\",\"output\":\"a.b15\","
            "\"output_format\":\"B15\",\"transparent\":\"-1\",\"status\":\"skipped\","
            "\"error_number\":null,\"error_message\":null,\"input_bytes\":null,"
            "\"output_bytes\":null,\"milliseconds\":3,\"share\":null}\n");
  fields.status = ReportStatus::kRuntimeError;
  fields.errorNumber = 13;
  fields.errorMessage = "Type mismatch: Transparent 'x'";
  fields.inputBytes = 18446744073709551615u;
  fields.outputBytes = 0;
  fields.share = ShardChoice{3, 16};
  EXPECT_EQ(ReportRecord(fields),
            "{\"line\":12,\"input\":\"a.png\",\"input_format\":\"PNG\",\"output\":\"a.b15\","
            "\"output_format\":\"B15\",\"transparent\":\"-1\",\"status\":\"run-time-error\","
            "\"error_number\":13,\"error_message\":\"Type mismatch: Transparent 'x'\","
            "\"input_bytes\":18446744073709551615,\"output_bytes\":0,\"milliseconds\":3,"
            "\"share\":\"3/16\"}\n");
}

TEST(ReportStatusTest, NamesAsTheReportWritesThem) {
  const std::vector<std::pair<ReportStatus, std::string>> table = {
      {ReportStatus::kWritten, "written"},      {ReportStatus::kSkipped, "skipped"},
      {ReportStatus::kNoPicture, "no-picture"}, {ReportStatus::kNotWritten, "not-written"},
      {ReportStatus::kFailed, "failed"},        {ReportStatus::kRuntimeError, "run-time-error"},
      {ReportStatus::kNotRun, "not-run"},
  };
  for (const auto& [status, name] : table) EXPECT_EQ(ReportStatusName(status), name);
}

// Python's json module reads every record, and os.fsencode gives back the exact path bytes.
TEST(ReportRecordTest, PythonReadsRecordsAndRecoversPathBytes) {
  const std::filesystem::path python = "/usr/bin/python3";
  if (!std::filesystem::exists(python)) GTEST_SKIP() << "no " << python;
  const std::vector<std::string> paths = {
      "plain.png",
      "caf\xC3\xA9 \xF0\x9F\x93\xB7.png",
      "latin1 caf\xE9.png",
      std::string("ctl\x01\x1f\n\r\t\"\\\x7f", 12),
      "\xED\xA0\x80 surrogate, \xC0\xAF overlong, \xF4\x90\x80\x80 too high",
      "\xE2\x82 truncated, \x80 stray, \xFF\xFE",
      "\xE2\xE2\x82\xAC",
  };
  testing::TempDir dir;
  std::string records;
  std::string expected;
  std::int64_t line = 0;
  for (const std::string& path : paths) {
    ReportFields fields;
    fields.line = ++line;
    fields.inputFileName = path;
    fields.outputFileName = path + ".out";
    fields.transparent = path;
    fields.status = ReportStatus::kNotRun;
    fields.errorMessage = "'" + path + "': gone";
    fields.share = ShardChoice{1, 2};
    records += ReportRecord(fields);
    for (const char c : path) {
      char hex[3];
      std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned char>(c));
      expected += hex;
    }
    expected += '\n';
  }
  testing::WriteText(dir / "report.jsonl", records);
  testing::WriteText(dir / "expected.txt", expected);
  testing::WriteText(dir / "check.py", R"(import json, os, sys
records = open(sys.argv[1], "rb").read().decode("utf-8").splitlines()
expected = open(sys.argv[2]).read().split()
assert len(records) == len(expected), (len(records), len(expected))
for number, (text, want) in enumerate(zip(records, expected), 1):
    record = json.loads(text)
    want = bytes.fromhex(want)
    assert record["line"] == number, record
    assert record["status"] == "not-run", record
    assert record["share"] == "1/2" and record["error_number"] is None, record
    assert os.fsencode(record["input"]) == want, (record["input"], want)
    assert record["input"].encode("utf-8", "surrogateescape") == want
    assert os.fsencode(record["output"]) == want + b".out"
    assert os.fsencode(record["transparent"]) == want
    assert os.fsencode(record["error_message"]) == b"'" + want + b"': gone"
print("ok")
)");
  const std::string command = "PYTHONUTF8=1 " + python.string() + " " +
                              (dir / "check.py").string() + " " + (dir / "report.jsonl").string() +
                              " " + (dir / "expected.txt").string() + " > " +
                              (dir / "out.txt").string() + " 2>&1";
  const int status = std::system(command.c_str());
  EXPECT_EQ(status, 0) << testing::ReadText(dir / "out.txt");
  EXPECT_EQ(testing::ReadText(dir / "out.txt"), "ok\n");
}

// --- --lines FILE ---------------------------------------------------------------------------

struct SelectionCase {
  const char* name;
  std::string text;
  std::optional<std::vector<std::int64_t>> expected;
};

class ParseLineSelectionTest : public ::testing::TestWithParam<SelectionCase> {};

TEST_P(ParseLineSelectionTest, ChoosesLines) {
  const SelectionCase& c = GetParam();
  std::string why;
  EXPECT_EQ(ParseLineSelection(c.text, why), c.expected) << why;
  EXPECT_EQ(why.empty(), c.expected.has_value()) << why;
}

using Lines = std::vector<std::int64_t>;

std::string Record(std::int64_t line, ReportStatus status) {
  ReportFields fields;
  fields.line = line;
  fields.inputFileName = "in,\"{\"}.png";
  fields.status = status;
  fields.errorMessage = "status: \"written\"";
  return ReportRecord(fields);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ParseLineSelectionTest,
    ::testing::Values(
        SelectionCase{"OnePerLine", "3\n1\n2\n", Lines{1, 2, 3}},
        SelectionCase{"CommasAndBlanks", "5, 7,9 11\t13", Lines{5, 7, 9, 11, 13}},
        SelectionCase{"Ranges", "10-12,3-3", Lines{3, 10, 11, 12}},
        SelectionCase{"OverlapsOnce", "1-3\n2-4\n3", Lines{1, 2, 3, 4}},
        SelectionCase{"Comments", "# reruns\n4 # the broken one\n\n", Lines{4}},
        SelectionCase{"CrLf", "1\r\n2\r\n", Lines{1, 2}}, SelectionCase{"EmptyText", "", Lines{}},
        SelectionCase{"ZeroRefused", "0", std::nullopt},
        SelectionCase{"NegativeRefused", "-3", std::nullopt},
        SelectionCase{"BackwardRangeRefused", "5-3", std::nullopt},
        SelectionCase{"OpenRangeRefused", "5-", std::nullopt},
        SelectionCase{"DoubleRangeRefused", "1-2-3", std::nullopt},
        SelectionCase{"WordRefused", "line7", std::nullopt},
        SelectionCase{"HugeNumberRefused", "99999999999999999999", std::nullopt},
        SelectionCase{"HugeRangeRefused", "1-100000000", std::nullopt},
        SelectionCase{"ReportPicksWhatMayChange",
                      Record(1, ReportStatus::kWritten) + Record(2, ReportStatus::kSkipped) +
                          Record(3, ReportStatus::kNoPicture) +
                          Record(4, ReportStatus::kNotWritten) + Record(5, ReportStatus::kFailed) +
                          Record(6, ReportStatus::kRuntimeError) + Record(7, ReportStatus::kNotRun),
                      Lines{3, 4, 5, 6, 7}},
        SelectionCase{"ReportsInAnyOrder",
                      Record(9, ReportStatus::kFailed) + Record(2, ReportStatus::kNotRun),
                      Lines{2, 9}},
        SelectionCase{"LastRecordOfALineDecides",
                      Record(4, ReportStatus::kFailed) + Record(5, ReportStatus::kWritten) +
                          Record(4, ReportStatus::kWritten) + Record(5, ReportStatus::kNotRun),
                      Lines{5}},
        SelectionCase{"ReportWithBlankLinesAndOtherMembers",
                      "\n  {\"extra\":[1,{\"a\":null}],\"status\":\"failed\",\"line\":8}\n\n"
                      "{\"line\":9,\"status\":\"f\\u0061iled\",\"x\":-1.5e3,\"y\":true}\n",
                      Lines{8, 9}},
        SelectionCase{"ReportWithoutLineRefused", "{\"status\":\"failed\"}\n", std::nullopt},
        SelectionCase{"ReportWithoutStatusRefused", "{\"line\":3}\n", std::nullopt},
        SelectionCase{"ReportLineZeroRefused", "{\"line\":0,\"status\":\"failed\"}\n",
                      std::nullopt},
        SelectionCase{"ReportFractionalLineRefused", "{\"line\":3.5,\"status\":\"failed\"}\n",
                      std::nullopt},
        SelectionCase{"ReportTruncatedRefused", "{\"line\":3,\"status\":\"fai", std::nullopt},
        SelectionCase{"ReportTrailingTextRefused", "{\"line\":3,\"status\":\"failed\"} 4\n",
                      std::nullopt},
        SelectionCase{"ReportThenPlainLineRefused", "{\"line\":3,\"status\":\"failed\"}\n4\n",
                      std::nullopt},
        SelectionCase{"ReportDeepNestingRefused",
                      "{\"line\":3,\"status\":\"failed\",\"x\":" + std::string(100, '[') +
                          std::string(100, ']') + "}\n",
                      std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace imgbatch
