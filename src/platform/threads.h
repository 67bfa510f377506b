// Work shared among threads of this process, for the few steps that wait on the kernel rather
// than on each other (looking at a million paths).
#pragma once

#include <cstddef>
#include <functional>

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

}  // namespace imgbatch::platform
