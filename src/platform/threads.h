// Work shared among threads of this process, for the few steps that wait on the kernel rather
// than on each other (looking at a million paths).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

namespace imgbatch::platform {

// The most threads RunOnThreads starts: beyond this a walk over paths gains little.
inline constexpr std::size_t kMostThreads = 16;

// The number of threads RunOnThreads uses for `pieces` pieces of work: one for each processor
// this process may run on, at most kMostThreads and at most `pieces`, at least 1.
std::size_t ThreadsFor(std::size_t pieces);

// Calls work(piece, thread) once for each piece in 0 .. pieces - 1, on ThreadsFor(pieces)
// threads (this one among them), and returns when every call has returned. `thread` (0 ..
// ThreadsFor(pieces) - 1) tells which thread makes the call, so that each may keep its own
// state; pieces go to threads in no fixed order. An exception thrown by a call is thrown here
// once all threads have stopped (the first one, when several throw); pieces not yet begun are then
// skipped. When no thread can be started, this thread does all the work.
void RunOnThreads(std::size_t pieces,
                  const std::function<void(std::size_t piece, std::size_t thread)>& work);

// Threads kept from one run to the next, for a worker that runs many small pieces of work. A
// helper starts the first time a run wants it (a worker's filter allows a clone for a thread), so
// a pool that is never lent a processor costs no thread at all. Run hands pieces out one at a
// time, as RunOnThreads does, to the calling thread and up to threads - 1 of the pool's.
class ThreadPool {
 public:
  // Up to `helpers` threads beside the calling one, each started when a run first wants it
  // (fewer when no more can be had).
  explicit ThreadPool(std::size_t helpers);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  using Work = std::function<void(std::size_t piece, std::size_t thread)>;
  // Asked for up to `count` more threads for the run; returns how many it grants (0 .. count).
  using More = std::function<std::size_t(std::size_t count)>;

  // The most threads a Run can use: the helpers and the calling thread.
  std::size_t size() const;
  // Calls work(piece, thread) once for each piece in 0 .. pieces - 1, `thread` below
  // min(threads, size()); returns when all calls have returned, throwing the first exception one
  // threw (pieces not begun by then are skipped). One Run at a time.
  void Run(std::size_t pieces, std::size_t threads, const Work& work);
  // The same, beginning on `threads` threads and growing up to `most`: whenever a piece is taken
  // and others are still waiting for a thread, `more` is asked for threads beside those running
  // (at most one call at a time, from whichever thread took the piece), and the ones it grants
  // join the run at once. `thread` stays below min(most, size()). What `more` granted the caller
  // gives back after the run.
  void Run(std::size_t pieces, std::size_t threads, std::size_t most, const Work& work,
           const More& more);

 private:
  struct Shared;
  std::unique_ptr<Shared> shared_;
};

// Processors that a run lends to its busy workers once it has no more jobs to give them: a pipe
// holding one byte for each. A worker takes what it can without waiting and puts them back when
// done, so that the processors of workers without a job go to those still working.
class ProcessorTokens {
 public:
  ProcessorTokens();  // the pipe, both ends non-blocking and closed on exec
  ~ProcessorTokens();
  ProcessorTokens(const ProcessorTokens&) = delete;
  ProcessorTokens& operator=(const ProcessorTokens&) = delete;

  void Lend(std::size_t count);        // adds count processors
  std::size_t Take(std::size_t most);  // takes up to `most`, at once; 0 when none are there
  void GiveBack(std::size_t count) { Lend(count); }
  // Both ends, for a child process to keep.
  std::vector<int> Descriptors() const;

 private:
  int readFd_ = -1;
  int writeFd_ = -1;
};

}  // namespace imgbatch::platform
