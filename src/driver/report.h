// Everything the tool says goes through here: one line per message on standard error, each
// beginning "imgbatch: " and, for a job, the list file and line ("imgbatch: LIST:LINE: ...").
// A progress line may update in place on a terminal; messages clear it before they print.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include "driver/job.h"
#include "errors/runtime_error.h"

namespace imgbatch {

struct ReportSettings {
  std::string program = "imgbatch";
  std::string list;  // the list-file path as given
  bool quiet = false;
  bool verbose = false;
  bool progress = false;
  bool plainTerminal = false;  // the progress line is drawn without escape sequences
};

class Reporter {
 public:
  explicit Reporter(ReportSettings settings, std::FILE* stream = stderr);

  bool Shows(Severity severity) const;
  // Whether the progress line is drawn (only then is the list counted before the run).
  bool ShowsProgress() const { return settings_.progress && !settings_.quiet; }
  // A message of the job on `line`.
  void AtLine(std::int64_t line, const JobMessage& message);
  // A message outside any line ("imgbatch: LIST: ..." when `withList`, else "imgbatch: ...").
  void General(Severity severity, const std::string& text, bool withList = true);
  // A run-time error of the job on `line`, or outside any line when `line` is 0.
  void RuntimeErrorAt(std::int64_t line, const RuntimeError& error);

  // The progress line: jobs done of total (0 = not known), rate, time left, current input.
  void Progress(std::int64_t done, std::int64_t total, const std::string& current);
  void EndProgress();

 private:
  void Emit(const std::string& text);
  void Redraw();
  // Takes the progress line off the screen, the cursor at its start.
  void Erase();

  ReportSettings settings_;
  std::FILE* stream_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point lastDraw_{};
  bool progressShown_ = false;
  std::int64_t done_ = 0;
  std::int64_t total_ = 0;
  std::string current_;
  std::size_t drawnWidth_ = 0;  // the characters of the progress line on the screen
};

}  // namespace imgbatch
