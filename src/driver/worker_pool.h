// Worker processes that run jobs.
//
// Every job's decoding and writing runs in a worker process of its own, never in the process that
// reads the list and commits the outputs. A crash inside the image library (it has known heap
// overflows in some readers) then ends only that worker: its job is reported as failed and a new
// worker takes the next job. Anything the libraries under the image library print goes into a
// memory file of the worker and comes back as the job's messages, never raw to the terminal.
//
// A worker runs inside the system-call filter (platform/sandbox.h) from before its first job: it
// cannot open a file, so the pool looks up and opens each job's input and creates its temporary
// output, and passes the descriptors along with the job (platform/descriptor_passing.h). A worker
// ended by the filter is reported as such.
//
// A worker opens the image library as it starts only when its first job needs it
// (JobNeedsImageLibrary); the others serve their bitmaps themselves (bitmap/own_bitmaps.h) and
// start faster. A job that needs the library goes to a worker that opened it, and once one has
// come, every new worker opens it.
//
// Memory: each job is granted a share of the run's budget when it is dispatched (in line order).
// Its worker reads the input's header and tells the job's need (driver/memory_budget.h): within
// the grant it goes on at once, and the rest of the grant goes back to the budget; beyond it, it
// waits until the needs of the running jobs and its own fit, the waiting jobs in line order. The
// worker's address-space limit is set a little above what the job holds.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "driver/job.h"
#include "driver/memory_budget.h"
#include "platform/child_process.h"
#include "platform/descriptors.h"
#include "platform/threads.h"

namespace imgbatch {

class WorkerPool {
 public:
  WorkerPool(int size, const JobSettings& settings);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Whether a job can be dispatched now (an idle worker, or room to start one).
  bool CanDispatch() const;
  // Opens the job's files and hands the job to a worker.
  void Dispatch(std::uint64_t ticket, const Job& job);

  struct Finished {
    std::uint64_t ticket;
    JobResult result;
  };
  // Blocks until some job has finished or `wakeFd` or `alsoFd` (either -1 for none) is readable;
  // admits the jobs whose need fits meanwhile.
  std::vector<Finished> Wait(int wakeFd, int alsoFd = -1);

  // For a run that has no more jobs to hand out: the processors of the workers without a job
  // (and of those never started) go to the busy workers' helper threads. Call again as workers
  // finish; processors once lent stay lent.
  void LendIdleProcessors();

  // For a run that has no more jobs to hand out: the workers without a job are told to end now,
  // so that their memory is given back while the others work, not all at once after the last
  // job. No job is dispatched after this.
  void RetireIdleWorkers();

  // Ends every worker at once and reaps them.
  void KillAll();

  // A file that a commit replaced, held open (TemporaryFile::Commit). Freeing its blocks takes
  // about as long as writing them did, and this process commits one output after another: when
  // results come faster than it could free them, a worker closes the file (a busy one after its
  // job, or the next that is given a job, before it, or told to end), side by side with the
  // others; else this process closes it while it waits for the next result.
  void HandOverReplaced(platform::OwnedDescriptor replaced);

 private:
  enum class Stage : std::uint8_t {
    kIdle,
    kReading,  // reading its input's header
    kWaiting,  // its need told, waiting for room in the budget
    kRunning,  // decoding and writing
  };
  struct Worker {
    explicit Worker(platform::ChildProcess started) : process(std::move(started)) {}
    platform::ChildProcess process;
    Stage stage = Stage::kIdle;
    std::uint64_t ticket = 0;
    std::string input;
    std::uint64_t grant = 0;     // what the job was given in advance
    std::uint64_t need = 0;      // what the job told
    std::uint64_t admitted = 0;  // what it holds of the budget
    std::uint64_t base = 0;      // its mapped address space when the job came (0: unknown)
    bool fresh = true;           // no job has ended on it yet
    std::string waited;          // why it had to wait, when it did
    std::uint64_t ownLimit = 0;  // its address-space limit between jobs (0: not read yet)
    bool withLibrary = true;     // it opened the image library (else it runs only own codecs)
  };
  // An idle worker that can run a job (`needsLibrary`: one that calls the image library), or a
  // new one, in place of an idle one that cannot when the pool is full.
  Worker& IdleWorker(bool needsLibrary);
  // Reads a busy worker's reply; a result (its crash report, when it died) or nothing when it
  // told its need.
  std::optional<Finished> Collect(Worker& worker, bool& died);
  // Lets waiting jobs go on, in line order, while their needs fit.
  void Admit();
  void Release(Worker& worker);
  // Passes the replaced files held here to a worker that reads no word to go on before them
  // (one between jobs, or busy past that word), which closes them.
  void PassReplaced(int requestFd);
  // Whether this process has the time to close replaced files itself: closing one has taken
  // well under the time between two results (and it is not known yet what closing one takes).
  bool ClosesReplacedHere() const;
  // Closes replaced files here while no worker has anything to say.
  void CloseReplacedWhileIdle(std::span<const int> resultFds);
  void NoteResult();
  // Sets the worker's address-space limit for a job of `need` bytes.
  void LimitAddressSpace(Worker& worker, std::uint64_t need);

  int size_;
  JobSettings settings_;
  MemoryBudget budget_;
  std::vector<Worker> workers_;
  std::vector<platform::ChildProcess> retired_;  // told to end, reaped at the end of the run
  bool retiring_ = false;
  std::size_t helpers_ = 0;  // each worker's helper threads
  platform::ProcessorTokens tokens_;
  std::size_t lent_ = 0;
  bool libraryNeeded_ = false;  // a job of the run has called for the image library
  std::vector<platform::OwnedDescriptor> replaced_;  // for the next worker to close
  std::size_t nextCloser_ = 0;                       // where the search for a busy worker starts
  // Smoothed times in milliseconds (0: none seen yet): between two results, and of a close of a
  // replaced file here.
  double resultGap_ = 0;
  double closeTime_ = 0;
  std::chrono::steady_clock::time_point lastResult_{};
};

}  // namespace imgbatch
