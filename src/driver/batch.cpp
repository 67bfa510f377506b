// The batch loop: read ahead, dispatch what may run, commit and report in line order.
#include "driver/batch.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>

#include "bytes/file_bytes.h"
#include "driver/job_report.h"
#include "driver/list_check.h"
#include "driver/list_file.h"
#include "driver/message_text.h"
#include "driver/path_key.h"
#include "driver/report_record.h"
#include "driver/share_run.h"
#include "driver/worker_pool.h"
#include "errors/runtime_error.h"
#include "platform/descriptors.h"
#include "platform/file_access.h"
#include "platform/file_search.h"
#include "platform/folders.h"
#include "platform/interrupts.h"
#include "platform/lookup.h"
#include "platform/paths.h"
#include "platform/system_info.h"
#include "platform/temporary_file.h"

namespace imgbatch {

namespace {

struct Entry {
  std::uint64_t ticket = 0;
  std::int64_t line = 0;
  bool prepared = false;  // false: the line itself raised a run-time error
  Job job;
  std::string inputKey;
  std::string outputKey;
  bool wildcardInput = false;
  bool dispatched = false;
  bool done = false;
  JobResult result;
  // For the report: the input's size and the time when the job was dispatched, its wall time.
  std::optional<std::uint64_t> inputBytes;
  std::chrono::steady_clock::time_point started{};
  std::int64_t milliseconds = 0;
};

struct Totals {
  std::int64_t written = 0;
  std::int64_t skipped = 0;
  std::int64_t failed = 0;
  std::int64_t checked = 0;
  std::int64_t warnings = 0;  // "warning: ..." messages of the jobs
};

std::int64_t CountLines(const std::string& path) {
  int fd = platform::OpenForReading(path);
  if (fd < 0) return 0;
  ListFileReader reader(fd);
  std::int64_t lines = 0;
  while (reader.NextLine()) ++lines;
  platform::CloseQuietly(fd);
  return lines;
}

// Why the list file is not a text list, judged from its first bytes; empty when it may be one.
std::string ListHeadProblem(int list) {
  return NotTextListReason(platform::ReadHead(list, 4096));
}

// Why the list could not be read to its end.
std::string ListFailure(const ListFileReader& reader, ListFileReader::Status status) {
  if (status == ListFileReader::Status::kTooLong) {
    return "a line is longer than " + std::to_string(ListFileReader::kLongestLine >> 20) +
           " MiB: this does not look like a list file";
  }
  return "cannot read the list: " + std::string(std::strerror(reader.error()));
}

class Batch {
 public:
  Batch(const BatchOptions& options, Reporter& reporter, int list, std::int64_t total,
        const LineSelection& selection, JobReport* report)
      : options_(options),
        reporter_(reporter),
        selection_(selection),
        report_(report),
        reader_(list),
        total_(total),
        pool_(options.jobs, JobSettings{options.dryRun, options.encoder, options.makeFolders,
                                        options.memoryBudget}),
        readAhead_(static_cast<std::size_t>(4 * (options.jobs < 1 ? 1 : options.jobs) + 16)) {}

  // Whatever way the run ends, no temporary output stays behind.
  ~Batch() { Abandon(); }
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;

  int Run();

 private:
  // Reads list lines into the window, at most `most` jobs of them; returns how many it took.
  std::size_t ReadAhead(std::size_t most = std::numeric_limits<std::size_t>::max());
  std::string BlankLineDetail(std::int64_t line) const;
  // With --strict, a line whose format names draw a warning is a job that writes nothing.
  void FailOnFormatNames(Entry& entry) const;
  bool Ready(std::size_t index) const;
  void DispatchReady();
  // Commits or removes the front entry's output, reports it and counts it; false when the run
  // must stop.
  bool Settle(Entry& entry);
  void Commit(Entry& entry);
  bool Count(const Entry& entry);
  void ReportMessages(const Entry& entry) const;
  int Interrupted();
  // Ends every worker and removes the temporary outputs of the lines not yet committed.
  void Abandon();
  void Summary(const char* ending) const;
  // Reports every line of the selection that the run has not settled as not run.
  void ReportNotRun();

  const BatchOptions& options_;
  Reporter& reporter_;
  const LineSelection& selection_;
  JobReport* report_;
  bool listRead_ = false;  // the reader has given its last line
  platform::InterruptWatch interrupts_;
  ListFileReader reader_;
  mutable std::int64_t total_;  // the list's lines; 0 when not counted
  WorkerPool pool_;
  PathKeys pathKeys_;  // the lines' folders are looked up once
  std::size_t readAhead_;
  std::deque<Entry> window_;
  std::int64_t lineNumber_ = 0;
  std::uint64_t nextTicket_ = 0;
  bool endOfList_ = false;
  bool listWaits_ = false;   // no whole line yet: the list's descriptor is polled with the workers
  std::string listFailure_;  // why the list ended before its end
  std::int64_t listFailureLine_ = 0;
  bool wouldStop_ = false;  // dry run: a run-time error was found
  std::int64_t stoppedAt_ = 0;
  Totals totals_;
  std::map<std::string, std::int64_t> outputsSoFar_;  // dry run: output key -> first line
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

std::size_t Batch::ReadAhead(std::size_t most) {
  listWaits_ = false;
  std::size_t added = 0;
  while (!endOfList_ && window_.size() < readAhead_ && added < most) {
    std::optional<std::string> text(std::in_place);
    const ListFileReader::Status status = reader_.Next(*text, false);
    if (status == ListFileReader::Status::kNotYet) {
      listWaits_ = true;
      break;
    }
    if (status != ListFileReader::Status::kLine) {
      endOfList_ = true;
      if (status != ListFileReader::Status::kEnd) {
        listFailure_ = ListFailure(reader_, status);
        listFailureLine_ = lineNumber_ + 1;
      }
      listRead_ = true;
      break;
    }
    ++lineNumber_;
    if (!selection_.Has(lineNumber_)) continue;
    Entry entry;
    entry.ticket = nextTicket_++;
    entry.line = lineNumber_;
    // A byte-order mark is no part of the first input's path.
    if (entry.line == 1 && text->starts_with(kUtf8ByteOrderMark)) {
      text->erase(0, kUtf8ByteOrderMark.size());
    }
    try {
      if (text->empty()) {
        throw RuntimeError(ErrorNumber::kTypeMismatch, BlankLineDetail(entry.line));
      }
      entry.job = PrepareJob(*text, entry.line);
      entry.prepared = true;
      if (options_.strict) FailOnFormatNames(entry);
    } catch (const RuntimeError& error) {
      entry.job.fields = SplitJobLine(*text);
      entry.done = true;
      entry.result.outcome = Outcome::kRuntimeError;
      entry.result.error = error;
      // Without keep-going (or a dry run) nothing after this line is read.
      if (!options_.keepGoing && !options_.dryRun) endOfList_ = true;
    }
    if (entry.prepared) {
      entry.inputKey = pathKeys_.Of(entry.job.fields.inputFileName);
      entry.outputKey = pathKeys_.Of(entry.job.fields.outputFileName);
      entry.wildcardInput = platform::HasWildcard(entry.job.fields.inputFileName);
      if (options_.dryRun) {
        const auto made = outputsSoFar_.find(entry.inputKey);
        const auto same = outputsSoFar_.find(entry.outputKey);
        if (same != outputsSoFar_.end()) {
          entry.job.notes.push_back({Severity::kWarning, "warning: '" +
                                                             entry.job.fields.outputFileName +
                                                             "' is also written by line " +
                                                             std::to_string(same->second)});
        } else {
          outputsSoFar_.emplace(entry.outputKey, entry.line);
        }
        if (made != outputsSoFar_.end() && !entry.done) {
          // The input is made by an earlier line: there is nothing on disk to check yet.
          entry.done = true;
          entry.result.outcome = Outcome::kChecked;
          entry.result.messages = entry.job.notes;
          entry.result.messages.push_back(
              {Severity::kDetail, "input is written by line " + std::to_string(made->second)});
        }
      }
    }
    window_.push_back(std::move(entry));
    ++added;
  }
  return added;
}

std::string Batch::BlankLineDetail(std::int64_t line) const {
  std::string detail = "blank line";
  // The lines are counted for the progress line; a list read from a file is counted here when
  // it was not (a blank line is rare, and stops the run unless -k).
  if (total_ == 0 && options_.listPath != "-") total_ = CountLines(options_.listPath);
  if (total_ > 0 && line == total_) detail += "; the last line of the file is empty";
  if (!options_.keepGoing) detail += " (-k runs past it)";
  return detail;
}

void Batch::FailOnFormatNames(Entry& entry) const {
  const std::vector<std::string> findings = FormatNameFindings(entry.job.fields);
  if (findings.empty()) return;
  entry.done = true;
  entry.result.outcome = Outcome::kNotWritten;
  for (const std::string& finding : findings) {
    entry.result.messages.push_back(
        {Severity::kError,
         "not written: '" + entry.job.fields.outputFileName + "' (--strict): " + finding});
  }
}

bool Batch::Ready(std::size_t index) const {
  if (options_.dryRun) return true;
  const Entry& entry = window_[index];
  for (std::size_t earlier = 0; earlier < index; ++earlier) {
    const Entry& other = window_[earlier];
    if (entry.wildcardInput) return false;
    if (!other.prepared) continue;
    if (other.outputKey == entry.inputKey || other.outputKey == entry.outputKey) return false;
  }
  return true;
}

void Batch::DispatchReady() {
  for (std::size_t i = 0; i < window_.size() && pool_.CanDispatch(); ++i) {
    Entry& entry = window_[i];
    if (entry.done || entry.dispatched || !Ready(i)) continue;
    if (report_) {
      entry.inputBytes = platform::RegularFileSize(entry.job.fields.inputFileName);
      entry.started = std::chrono::steady_clock::now();
    }
    // The folder is made here, before the worker writes its temporary file into it; a folder
    // that cannot be made fails the job as a missing one does.
    if (options_.makeFolders && !options_.dryRun) {
      platform::MakeFolders(platform::FolderOf(entry.job.fields.outputFileName));
    }
    pool_.Dispatch(entry.ticket, entry.job);
    entry.dispatched = true;
  }
}

void Batch::ReportMessages(const Entry& entry) const {
  for (const auto& message : entry.result.messages) reporter_.AtLine(entry.line, message);
}

// The temporary output of a prepared job, to commit or to remove.
platform::TemporaryFile TemporaryOf(const Job& job) {
  return platform::TemporaryFile::Adopt(job.temporaryPath, job.fields.outputFileName);
}

void RemoveTemporary(const Job& job) {
  const platform::TemporaryFile unwanted = TemporaryOf(job);
}

void Batch::Commit(Entry& entry) {
  JobResult& result = entry.result;
  const std::string& target = entry.job.fields.outputFileName;
  if (const std::optional<std::string> refusal = platform::OutputRefusal(target)) {
    // Refused before a byte is written (a socket, a file the user may not write): the target
    // stays as it is, as the library's own save would have left it.
    RemoveTemporary(entry.job);
    if (IsOwnCodec(entry.job.outputCode)) {
      result.outcome = Outcome::kRuntimeError;
      result.error = platform::FileWriteError(*refusal, target);
      return;
    }
    result.outcome = Outcome::kNotWritten;
    result.messages.push_back(
        {Severity::kError, "not written: " + QuotedPath(target) + ": " + *refusal});
    return;
  }
  try {
    pool_.HandOverReplaced(TemporaryOf(entry.job).Commit(options_.sync));
  } catch (const RuntimeError& error) {
    if (IsOwnCodec(entry.job.outputCode)) {
      result.outcome = Outcome::kRuntimeError;
      result.error = error;
      return;
    }
    // The detail reads "'PATH': reason"; the message names the format as every "not written"
    // does.
    const std::string& output = entry.job.fields.outputFileName;
    std::string reason = error.detail();
    const std::string prefix = "'" + output + "': ";
    if (reason.rfind(prefix, 0) == 0) reason.erase(0, prefix.size());
    result.outcome = Outcome::kNotWritten;
    result.messages.push_back({Severity::kError, "not written: " + QuotedPath(output) + " as " +
                                                     std::string(FormatName(entry.job.outputCode)) +
                                                     ": " + reason});
  }
}

bool Batch::Count(const Entry& entry) {
  const JobResult& result = entry.result;
  for (const JobMessage& message : result.messages) {
    if (message.severity == Severity::kWarning && message.text.rfind("warning: ", 0) == 0) {
      ++totals_.warnings;
    }
  }
  switch (result.outcome) {
    case Outcome::kWritten:
      ++totals_.written;
      reporter_.AtLine(entry.line,
                       {Severity::kDetail, "wrote '" + entry.job.fields.outputFileName + "' (" +
                                               std::string(FormatName(entry.job.outputCode)) +
                                               ") from '" + entry.job.fields.inputFileName + "'"});
      return true;
    case Outcome::kChecked:
      ++totals_.checked;
      return true;
    case Outcome::kSkipped:
      ++totals_.skipped;
      return true;
    case Outcome::kNoPicture:
    case Outcome::kNotWritten:
    case Outcome::kCrashed:
      ++totals_.failed;
      return true;
    case Outcome::kRuntimeError:
      reporter_.RuntimeErrorAt(
          entry.line, result.error ? *result.error : RuntimeError(ErrorNumber::kInvalidCall));
      ++totals_.failed;
      if (options_.dryRun) {
        wouldStop_ = true;
        return true;
      }
      if (options_.keepGoing) return true;
      stoppedAt_ = entry.line;
      return false;
  }
  return true;
}

bool Batch::Settle(Entry& entry) {
  if (!options_.dryRun && entry.prepared) {
    if (entry.result.outcome == Outcome::kWritten) {
      Commit(entry);
      // A commit that a signal cut short (a FIFO without a reader) is the interrupt's business.
      if (entry.result.outcome != Outcome::kWritten && interrupts_.signal() != 0) return true;
    } else {
      RemoveTemporary(entry.job);
    }
  }
  ReportMessages(entry);
  if (report_) {
    report_->Settled(entry.line, entry.job.fields, entry.result, entry.inputBytes,
                     entry.milliseconds);
  }
  return Count(entry);
}

void Batch::ReportNotRun() {
  if (!report_) return;
  for (const Entry& entry : window_) report_->NotRun(entry.line, entry.job.fields);
  window_.clear();
  while (!listRead_) {
    const std::optional<std::string> text = reader_.NextLine();
    if (!text) break;
    ++lineNumber_;
    if (selection_.Has(lineNumber_)) report_->NotRun(lineNumber_, SplitJobLine(*text));
  }
  listRead_ = true;
  report_->Flush();
}

void Batch::Abandon() {
  pool_.KillAll();
  for (const Entry& entry : window_) {
    if (entry.prepared && !options_.dryRun) RemoveTemporary(entry.job);
  }
}

int Batch::Interrupted() {
  const int signal = interrupts_.signal();
  Abandon();
  ReportNotRun();
  reporter_.EndProgress();
  reporter_.General(Severity::kError,
                    "interrupted (" + platform::SignalDescription(signal) + "); " +
                        std::to_string(totals_.written) + " outputs written, the rest not run",
                    false);
  return kExitSignalBase + signal;
}

void Batch::Summary(const char* ending) const {
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  char text[256];
  const std::string share = options_.shard ? "share " + ShardText(*options_.shard) + ": " : "";
  if (options_.dryRun) {
    std::snprintf(
        text, sizeof text, "%sdry run: %lld jobs, %lld fine, %lld skipped, %lld failing%s",
        share.c_str(), (long long)(totals_.checked + totals_.skipped + totals_.failed),
        (long long)totals_.checked, (long long)totals_.skipped, (long long)totals_.failed, ending);
  } else {
    char warnings[64] = "";
    if (totals_.warnings > 0) {
      std::snprintf(warnings, sizeof warnings, ", %lld warning%s", (long long)totals_.warnings,
                    totals_.warnings == 1 ? "" : "s");
    }
    std::snprintf(text, sizeof text, "%s%lld written, %lld skipped, %lld failed%s in %.2f s%s",
                  share.c_str(), (long long)totals_.written, (long long)totals_.skipped,
                  (long long)totals_.failed, warnings, seconds, ending);
  }
  reporter_.General(Severity::kWarning, text, false);
}

int Batch::Run() {
  while (true) {
    if (interrupts_.signal() != 0) return Interrupted();
    // While a worker is free, each line read goes to it at once: the first jobs do not wait for
    // the rest of the window to be read and checked.
    while (pool_.CanDispatch() && ReadAhead(1) > 0) DispatchReady();
    ReadAhead();
    DispatchReady();
    if (endOfList_ && std::all_of(window_.begin(), window_.end(), [](const Entry& entry) {
          return entry.dispatched || entry.done;
        })) {
      pool_.LendIdleProcessors();
      pool_.RetireIdleWorkers();
    }
    bool settled = false;
    while (!window_.empty() && window_.front().done && interrupts_.signal() == 0) {
      Entry entry = std::move(window_.front());
      window_.pop_front();
      settled = true;
      if (!Settle(entry)) {
        Abandon();
        ReportNotRun();
        reporter_.EndProgress();
        Summary(
            (", stopped at line " + std::to_string(stoppedAt_) + " (-k runs past run-time errors)")
                .c_str());
        return kExitStopped;
      }
      reporter_.Progress(static_cast<std::int64_t>(nextTicket_ - window_.size()), total_,
                         window_.empty() || !window_.front().prepared
                             ? std::string()
                             : window_.front().job.fields.inputFileName);
    }
    if (interrupts_.signal() != 0) return Interrupted();
    if (window_.empty() && endOfList_) break;
    if (settled) continue;
    if (report_) report_->Flush();
    for (auto& finished : pool_.Wait(interrupts_.wakeFd(), listWaits_ ? reader_.fd() : -1)) {
      for (Entry& entry : window_) {
        if (entry.ticket == finished.ticket) {
          entry.result = std::move(finished.result);
          entry.done = true;
          if (report_) {
            entry.milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now() - entry.started)
                                     .count();
          }
          break;
        }
      }
    }
  }
  reporter_.EndProgress();
  if (!listFailure_.empty()) {
    // The lines before ran; the one the failure cut, and anything after it, did not.
    reporter_.AtLine(listFailureLine_, {Severity::kError, listFailure_});
    Summary((", stopped at line " + std::to_string(listFailureLine_)).c_str());
    return kExitStopped;
  }
  Summary("");
  if (options_.dryRun && wouldStop_) return kExitStopped;
  return totals_.skipped + totals_.failed > 0 ? kExitSomeNotDone : kExitAllWritten;
}

// The lines the run takes (--shard, --lines), and with --shard-plan the plan itself: an exit
// status when nothing is to run after that.
std::optional<int> ChooseLines(const BatchOptions& options, Reporter& reporter,
                               std::int64_t lineCount, LineSelection& selection) {
  KeyedLines lines;
  if (options.shard || options.shardPlan > 0) {
    if (options.listPath == "-") {
      reporter.General(Severity::kError,
                       "--shard and --shard-plan need a list file: the plan reads the whole list "
                       "before the run, and standard input cannot be read twice",
                       false);
      return kExitUsage;
    }
    int list = platform::OpenForReading(options.listPath);
    if (list < 0) {
      reporter.General(Severity::kError,
                       "cannot open the list file: " + std::string(std::strerror(errno)), true);
      return kExitUsage;
    }
    lines = ReadShardLines(list, lineCount);
    platform::CloseQuietly(list);
  }
  if (options.shardPlan > 0) {
    const std::string text = FormatShardPlan(PlanShards(lines, options.shardPlan));
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    return kExitAllWritten;
  }
  if (options.shard) {
    selection = LineSelection::OfShare(PlanShards(lines, options.shard->count), lines.lines,
                                       options.shard->index);
  }
  if (!options.linesPath.empty()) {
    std::string why;
    std::optional<std::vector<std::int64_t>> chosen;
    try {
      const ByteBuffer bytes = ReadFileBytes(options.linesPath);
      chosen = ParseLineSelection(
          std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), why);
    } catch (const RuntimeError& error) {
      why = error.detail().empty() ? std::string(Describe(error.number())) : error.detail();
    }
    if (!chosen) {
      reporter.General(Severity::kError, "--lines '" + options.linesPath + "': " + why, false);
      return kExitUsage;
    }
    selection = selection.And(LineSelection::Of(*chosen));
  }
  return std::nullopt;
}

}  // namespace

int RunBatch(const BatchOptions& options, Reporter& reporter) {
  int list = -1;
  std::int64_t total = 0;
  const bool fromInput = options.listPath == "-";
  if (fromInput) {
    // Checked before anything opens a descriptor, which would take the place of a closed input.
    const int err = platform::DescriptorReadError(platform::kStandardInput);
    if (err != 0) {
      reporter.General(Severity::kError, "cannot read the list: " + std::string(std::strerror(err)),
                       true);
      return kExitUsage;
    }
    list = platform::kStandardInput;
  } else {
    const platform::SearchResult found = platform::SearchFiles(options.listPath);
    if (found == platform::SearchResult::kError) {
      reporter.RuntimeErrorAt(
          0, RuntimeError(ErrorNumber::kPathFileAccess,
                          "cannot search for the list file: " + std::string(std::strerror(errno))));
      return kExitUsage;
    }
    if (found == platform::SearchResult::kNotFound) {
      reporter.General(Severity::kError, "list file not found", true);
      return kExitUsage;
    }
    list = platform::OpenForReading(options.listPath);
    if (list < 0) {
      const int err = errno;
      const ErrorNumber number =
          err == ENOENT ? ErrorNumber::kFileNotFound : ErrorNumber::kPathFileAccess;
      reporter.RuntimeErrorAt(
          0, RuntimeError(number, "cannot open the list file: " + std::string(std::strerror(err))));
      return kExitUsage;
    }
    if (const std::string reason = ListHeadProblem(list); !reason.empty()) {
      platform::CloseQuietly(list);
      reporter.General(Severity::kError, options.listPath + " is not a text list (" + reason + ")",
                       false);
      return kExitUsage;
    }
    if (reporter.ShowsProgress()) total = CountLines(options.listPath);
  }
  // Each worker holds two pipe ends in this process; the rest is for the list, the wake pipe and
  // the files of a commit.
  constexpr long kDescriptorsKept = 16;
  constexpr long kDescriptorsPerWorker = 2;
  BatchOptions run = options;
  const long fit = (platform::DescriptorsLeft() - kDescriptorsKept) / kDescriptorsPerWorker;
  if (fit < run.jobs) {
    run.jobs = static_cast<int>(fit < 1 ? 1 : fit);
    reporter.General(Severity::kDetail,
                     "running " + std::to_string(run.jobs) + " jobs at once, not " +
                         std::to_string(options.jobs) + ": the limit of open files is " +
                         std::to_string(platform::DescriptorLimit()),
                     false);
  }
  LineSelection selection;
  std::unique_ptr<JobReport> report;
  std::optional<int> early = ChooseLines(options, reporter, total, selection);
  if (!early && !options.reportPath.empty()) {
    std::string why;
    report = JobReport::Open(options.reportPath, options.shard, why);
    if (!report) {
      reporter.General(Severity::kError, why, false);
      early = kExitUsage;
    }
  }
  if (early) {
    if (!fromInput) platform::CloseQuietly(list);
    return *early;
  }
  if (!selection.all()) total = selection.CountUpTo(total);
  int status = kExitAllWritten;
  {
    Batch batch(run, reporter, list, total, selection, report.get());
    status = batch.Run();
  }
  if (report) report->Flush();
  if (!fromInput) platform::CloseQuietly(list);
  return status;
}

}  // namespace imgbatch
