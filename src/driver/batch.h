// The batch run: the list file's lines as jobs, in line order.
//
// Jobs run in worker processes, up to `jobs` at once, and everything a user can observe is that
// of a run one job after another: outputs are committed (renamed into place) in line order,
// messages come in line order, a job whose input or output is the output of an earlier job that
// is not yet committed waits for it (a wildcard input waits for every earlier job), and a
// run-time error on line k stops the run with every earlier line committed and nothing of line k
// or later.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "driver/job.h"
#include "driver/report.h"
#include "driver/shard_choice.h"

namespace imgbatch {

enum ExitStatus : int {
  kExitAllWritten = 0,    // every job wrote its output
  kExitSomeNotDone = 1,   // the batch ran to its end, but some job was skipped or wrote nothing
  kExitUsage = 2,         // bad command line, or no list file found or readable: nothing done
  kExitStopped = 3,       // a run-time error stopped the run; later lines were not run
  kExitSignalBase = 128,  // interrupted: 128 + the signal (129 SIGHUP, 130 SIGINT, 143 SIGTERM)
};

struct BatchOptions {
  std::string listPath;  // "-" reads the list from standard input
  int jobs = 1;
  bool keepGoing = false;
  bool dryRun = false;
  bool strict = false;       // a format name's warning fails its job (not written)
  bool makeFolders = false;  // make missing output folders (mkdir -p) instead of failing the job
  bool sync = false;         // every output and its folder on the disk before it counts as written
  EncoderSettings encoder;
  std::optional<ShardChoice> shard;  // --shard: only this share of the list runs
  std::int32_t shardPlan = 0;        // --shard-plan N (with a dry run): print the plan, run nothing
  std::string reportPath;            // --report FILE ("-": standard output); empty: no report
  std::string linesPath;             // --lines FILE: only the lines it names run; empty: all
  std::uint64_t memoryBudget = 0;    // bytes all running jobs together may need (0: no budget)
};

int RunBatch(const BatchOptions& options, Reporter& reporter);

}  // namespace imgbatch
