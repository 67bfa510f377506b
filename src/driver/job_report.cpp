// Job results as report records.
#include "driver/job_report.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "driver/report_record.h"
#include "platform/file_access.h"

namespace imgbatch {

namespace {

constexpr std::size_t kFlushBytes = 1 << 20;

ReportStatus StatusOf(Outcome outcome) {
  switch (outcome) {
    case Outcome::kWritten:
      return ReportStatus::kWritten;
    case Outcome::kSkipped:
      return ReportStatus::kSkipped;
    case Outcome::kNoPicture:
      return ReportStatus::kNoPicture;
    case Outcome::kNotWritten:
      return ReportStatus::kNotWritten;
    case Outcome::kCrashed:
      return ReportStatus::kFailed;
    case Outcome::kRuntimeError:
      return ReportStatus::kRuntimeError;
    case Outcome::kChecked:
      break;  // a dry run converts nothing (and the command line keeps --report from it)
  }
  return ReportStatus::kNotRun;
}

ReportFields FieldsOf(std::int64_t line, const JobFields& fields,
                      std::optional<ShardChoice> share) {
  ReportFields record;
  record.line = line;
  record.inputFileName = fields.inputFileName;
  record.inputFileNameFormat = fields.inputFileNameFormat;
  record.outputFileName = fields.outputFileName;
  record.outputFileNameFormat = fields.outputFileNameFormat;
  record.transparent = fields.transparent;
  record.share = share;
  return record;
}

// What the tool said against the job: the run-time error's description and detail, or the last
// message that is not a warning about the line's format names.
std::optional<std::string> MessageOf(const JobResult& result) {
  if (result.outcome == Outcome::kRuntimeError && result.error) {
    std::string text(Describe(result.error->number()));
    if (!result.error->detail().empty()) text += ": " + result.error->detail();
    return text;
  }
  if (result.outcome == Outcome::kWritten) return std::nullopt;
  for (auto message = result.messages.rbegin(); message != result.messages.rend(); ++message) {
    if (message->severity == Severity::kDetail || message->text.rfind("warning: ", 0) == 0) {
      continue;
    }
    return message->text;
  }
  return std::nullopt;
}

}  // namespace

std::unique_ptr<JobReport> JobReport::Open(const std::string& path,
                                           std::optional<ShardChoice> share, std::string& why) {
  if (path == "-") return std::unique_ptr<JobReport>(new JobReport(stdout, false, path, share));
  std::FILE* stream = std::fopen(path.c_str(), "wb");
  if (!stream) {
    why = "cannot write the report '" + path + "': " + std::strerror(errno);
    return nullptr;
  }
  return std::unique_ptr<JobReport>(new JobReport(stream, true, path, share));
}

JobReport::~JobReport() {
  try {
    Flush();
  } catch (const std::runtime_error&) {
    // Only when the run ends by an exception of its own, which is what gets reported.
  }
  if (owned_) std::fclose(stream_);
}

void JobReport::Keep(const std::string& record) {
  pending_ += record;
  // Thousands of records, when nothing made the batch wait for a long time.
  if (pending_.size() >= kFlushBytes) Flush();
}

void JobReport::Flush() {
  if (pending_.empty()) return;
  if (std::fwrite(pending_.data(), 1, pending_.size(), stream_) != pending_.size() ||
      std::fflush(stream_) != 0) {
    pending_.clear();
    throw std::runtime_error("cannot write the report '" + path_ + "': " + std::strerror(errno));
  }
  pending_.clear();
}

void JobReport::Settled(std::int64_t line, const JobFields& fields, const JobResult& result,
                        std::optional<std::uint64_t> inputBytes, std::int64_t milliseconds) {
  ReportFields record = FieldsOf(line, fields, share_);
  record.status = StatusOf(result.outcome);
  if (result.outcome == Outcome::kRuntimeError && result.error) {
    record.errorNumber = result.error->code();
  }
  record.errorMessage = MessageOf(result);
  record.inputBytes = inputBytes;
  if (result.outcome == Outcome::kWritten) {
    record.outputBytes = platform::RegularFileSize(fields.outputFileName);
  }
  record.milliseconds = milliseconds;
  Keep(ReportRecord(record));
}

void JobReport::NotRun(std::int64_t line, const JobFields& fields) {
  ReportFields record = FieldsOf(line, fields, share_);
  record.status = ReportStatus::kNotRun;
  Keep(ReportRecord(record));
}

}  // namespace imgbatch
