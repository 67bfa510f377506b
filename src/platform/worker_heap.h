// The heap settings of a worker process, which holds one picture at a time.
#pragma once

namespace imgbatch::platform {

// Keeps freed memory in the heap between jobs, one heap for all threads. Call once, in the
// worker, before its first job.
void PrepareWorkerHeap();

}  // namespace imgbatch::platform
