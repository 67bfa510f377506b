// malloc tuning for workers.
#include "platform/worker_heap.h"

#include <malloc.h>

namespace imgbatch::platform {

namespace {

constexpr int kWorkerMmapThreshold = 32 << 20;   // the largest value glibc accepts
constexpr int kWorkerTrimThreshold = 128 << 20;  // free memory a worker keeps between jobs

}  // namespace

// The heap stays on ordinary pages. Transparent huge pages asked for with madvise made a
// worker's first job fault 2 MiB at a time, but each such fault needs a free 2 MiB block, and on
// a virtual machine that hands free memory back to its host (free page reporting) those blocks
// are the ones the host has taken away: with 15 workers starting at once after another program
// had freed its memory, the kernel time of a run of 48 JPEG to PNG jobs went from 0.8 s to 6 s
// and the run took 1.7 x as long. Pages of 4 KiB come from memory used a moment before.
void PrepareWorkerHeap() {
  // A worker holds one picture at a time, and the next job needs the same blocks again: keep
  // freed memory in the heap instead of handing it back to the kernel after every job and
  // faulting it in anew (a 1920 x 1080 TGF job took 5000 page faults for it). Pictures above
  // the mmap threshold still get their own mapping each time.
  ::mallopt(M_MMAP_THRESHOLD, kWorkerMmapThreshold);
  ::mallopt(M_TRIM_THRESHOLD, kWorkerTrimThreshold);
  // One heap for all of the worker's threads: a helper thread's own arena would reserve 64 MiB of
  // address space, which counts against the worker's limit, for the little it allocates.
  ::mallopt(M_ARENA_MAX, 1);
}

}  // namespace imgbatch::platform
