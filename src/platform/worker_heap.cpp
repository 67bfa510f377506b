// malloc tuning and transparent huge pages for workers.
#include "platform/worker_heap.h"

#include <malloc.h>
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace imgbatch::platform {

namespace {

constexpr int kWorkerMmapThreshold = 32 << 20;   // the largest value glibc accepts
constexpr int kWorkerTrimThreshold = 128 << 20;  // free memory a worker keeps between jobs
constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;
// Heap backed by huge pages: below the mmap threshold, so that it comes from the heap, and
// enough for the blocks of a 1920 x 1080 job (bitmaps, file bytes, encoder buffers).
constexpr std::size_t kWorkerHugeHeap = std::size_t{30} << 20;

// A worker's first job faults its heap in, 4 KiB a fault, and all workers warm up at once,
// contending in the kernel for the pages: a short job (B15 to BMP) then costs twice its time.
// Grow the heap now and mark it for transparent huge pages (2 MiB a fault) where the system
// offers them on request; freed again, the block stays in the heap (the trim threshold is far
// above it) and the jobs' blocks are carved from it. Where huge pages are off, nothing changes.
void PrepareHugePageHeap() {
  void* block = std::malloc(kWorkerHugeHeap);
  if (block == nullptr) return;
  const auto start = reinterpret_cast<std::uintptr_t>(block);
  const std::uintptr_t first = (start + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
  const std::uintptr_t end = (start + kWorkerHugeHeap) & ~(kHugePageBytes - 1);
  if (end > first) ::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
  std::free(block);
}

}  // namespace

void PrepareWorkerHeap() {
  // A worker holds one picture at a time, and the next job needs the same blocks again: keep
  // freed memory in the heap instead of handing it back to the kernel after every job and
  // faulting it in anew (a 1920 x 1080 TGF job took 5000 page faults for it). Pictures above
  // the mmap threshold still get their own mapping each time.
  ::mallopt(M_MMAP_THRESHOLD, kWorkerMmapThreshold);
  ::mallopt(M_TRIM_THRESHOLD, kWorkerTrimThreshold);
  PrepareHugePageHeap();
}

}  // namespace imgbatch::platform
