// The per-job report (--report FILE): one JSON object a line (JSON Lines), and reading a report,
// or a plain list of line numbers, back as the lines to run again (--lines FILE).
//
// A record, its members always in this order:
//   {"line":12,"input":"a.png","input_format":"PNG","output":"a.b15","output_format":"B15",
//    "transparent":"-1","status":"written","error_number":null,"error_message":null,
//    "input_bytes":1234,"output_bytes":567,"milliseconds":8,"share":"3/16"}
// line: the list line (from 1). The five fields are the line's own text. status: see
// ReportStatus. error_number: the run-time error's number, else null. error_message: the run-time
// error's description and detail, or what the tool said about a line that was skipped or wrote
// nothing, else null. input_bytes and output_bytes: the sizes of the files, null when there is
// none (missing input, nothing written).
// milliseconds: the job's wall time. share: "K/N" under --shard, else null.
//
// Paths are bytes, and JSON strings are Unicode. Valid UTF-8 is written as it is; each byte that
// is not part of a valid UTF-8 sequence is written as the lone surrogate escape \udcXX (XX the
// byte, 80 to ff), as Python's "surrogateescape" error handler does. So the record text is always
// valid UTF-8, and the exact bytes come back with Python:
//   os.fsencode(json.loads(line)["input"])      (or .encode("utf-8", "surrogateescape"))
// Tools that do not keep lone surrogates (jq among them) show U+FFFD there instead. Control
// characters U+0000..U+001F, '"' and '\' are escaped as RFC 8259 requires (\b \f \n \r \t, or
// \u00XX); nothing else is.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "driver/shard_choice.h"

namespace imgbatch {

enum class ReportStatus : std::uint8_t {
  kWritten,       // "written": the output was committed
  kSkipped,       // "skipped": the input was not found
  kNoPicture,     // "no-picture": the input decoded to no picture
  kNotWritten,    // "not-written": the writer produced no output
  kFailed,        // "failed": the process running the job died
  kRuntimeError,  // "run-time-error": a run-time error ended the job
  kNotRun,        // "not-run": the run stopped (run-time error, signal) before this line
};

std::string_view ReportStatusName(ReportStatus status);

struct ReportFields {
  std::int64_t line = 0;
  std::string inputFileName;
  std::string inputFileNameFormat;
  std::string outputFileName;
  std::string outputFileNameFormat;
  std::string transparent;  // the field's text, as the line has it
  ReportStatus status = ReportStatus::kWritten;
  std::optional<int> errorNumber;
  std::optional<std::string> errorMessage;
  std::optional<std::uint64_t> inputBytes;
  std::optional<std::uint64_t> outputBytes;
  std::int64_t milliseconds = 0;
  std::optional<ShardChoice> share;
};

// `text` as a JSON string, quotes included, by the rules at the head of this file.
std::string JsonString(std::string_view text);

// One record: a JSON object and a final '\n'.
std::string ReportRecord(const ReportFields& fields);

// The line numbers that --lines FILE selects, ascending and each once. The text is one of:
//   - a report: its first character that is not blank is '{'. Each non-blank line is a record;
//     the lines chosen are those whose status is failed, not-run, run-time-error, not-written
//     or no-picture (what running again may change; "skipped" inputs are missing, "written" ones
//     are done). When a line has several records (reports of a run and its rerun put together),
//     the last one decides.
//   - a plain list: numbers ("3") and ranges ("10-20", both ends included), separated by commas,
//     blanks or line ends; '#' starts a comment to the end of the line.
// Nothing, with the reason (and the text's line) in `why`, for a malformed text, a line number
// below 1 or a selection of more than kMaxSelectedLines lines.
std::optional<std::vector<std::int64_t>> ParseLineSelection(std::string_view text,
                                                            std::string& why);

// At 8 bytes a line number, 50 million selected lines take 400 MB: far more lines than any list
// that one machine plans, and a bound that keeps a mistyped range from taking all memory.
inline constexpr std::int64_t kMaxSelectedLines = 50'000'000;

}  // namespace imgbatch
