// --report FILE: the record of every job of the run, written as each job settles, in line order
// (the record's form is in driver/report_record.h).
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "driver/job.h"
#include "driver/shard_choice.h"

namespace imgbatch {

class JobReport {
 public:
  // Opens `path` for writing, emptied first ("-": standard output). Nothing, with the system's
  // reason in `why`, when it cannot be opened.
  static std::unique_ptr<JobReport> Open(const std::string& path, std::optional<ShardChoice> share,
                                         std::string& why);
  ~JobReport();
  JobReport(const JobReport&) = delete;
  JobReport& operator=(const JobReport&) = delete;

  // A job that settled: its result after the commit. `inputBytes` is the input's size when the
  // job started (nothing when it had none or did not start).
  void Settled(std::int64_t line, const JobFields& fields, const JobResult& result,
               std::optional<std::uint64_t> inputBytes, std::int64_t milliseconds);
  // A line of the run that the run did not reach (it stopped, or was interrupted, before it).
  void NotRun(std::int64_t line, const JobFields& fields);
  // Writes the records kept so far. The batch calls it whenever it is about to wait for its
  // workers, and at its end: the records reach the file as their jobs settle, in whole records,
  // without a write a job when many settle at once. std::runtime_error when the file cannot
  // take them.
  void Flush();

 private:
  JobReport(std::FILE* stream, bool owned, std::string path, std::optional<ShardChoice> share)
      : stream_(stream), owned_(owned), path_(std::move(path)), share_(share) {}
  void Keep(const std::string& record);

  std::FILE* stream_;
  bool owned_;
  std::string path_;
  std::optional<ShardChoice> share_;
  std::string pending_;  // whole records not yet written
};

}  // namespace imgbatch
