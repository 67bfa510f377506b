// Worker processes that run jobs.
//
// Every job's decoding and writing runs in a worker process of its own, never in the process that
// reads the list and commits the outputs. A crash inside the image library (it has known heap
// overflows in some readers) then ends only that worker: its job is reported as failed and a new
// worker takes the next job. Each worker holds one picture at a time, so N workers hold at most N
// pictures. Anything the libraries under the image library print goes into a memory file of the
// worker and comes back as the job's messages, never raw to the terminal.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "driver/job.h"
#include "platform/child_process.h"

namespace imgbatch {

class WorkerPool {
 public:
  WorkerPool(int size, const JobSettings& settings);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Whether a job can be dispatched now (an idle worker, or room to start one).
  bool CanDispatch() const;
  void Dispatch(std::uint64_t ticket, const Job& job);

  struct Finished {
    std::uint64_t ticket;
    JobResult result;
  };
  // Blocks until some job has finished or `wakeFd` (if not -1) is readable.
  std::vector<Finished> Wait(int wakeFd);

  // Ends every worker at once and reaps them.
  void KillAll();

 private:
  struct Worker {
    explicit Worker(platform::ChildProcess started) : process(std::move(started)) {}
    platform::ChildProcess process;
    bool busy = false;
    std::uint64_t ticket = 0;
    std::string input;
  };
  Worker& IdleWorker();
  // The result of a busy worker whose pipe turned readable; a crash report when it died.
  Finished Collect(Worker& worker, bool& died);

  int size_;
  JobSettings settings_;
  std::vector<Worker> workers_;
};

}  // namespace imgbatch
