// The main of a codec benchmark, run with the heap settings of a worker, which keeps freed memory
// for the next job: each iteration's output and bitmap come from memory used a moment before, as
// in a batch run. Include it once, in place of BENCHMARK_MAIN().
#pragma once

#include <benchmark/benchmark.h>

#include "platform/worker_heap.h"

int main(int argc, char** argv) {
  imgbatch::platform::PrepareWorkerHeap();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
