// A codec's time against a memcpy of the same bitmap, taken in the same moments.
//
// Two benchmarks run one after the other see a shared machine at different times: a memcpy is
// bound by memory bandwidth, which other work on the machine takes and gives back within seconds,
// so the ratio of two benchmarks' times swings with it. BesideMemcpy times the codec and the copy
// one after the other in every iteration (the order swapped each time, so that neither always
// finds the other's bytes in the cache) and reports the ratio of their sums as "x memcpy", with
// each one's time an iteration beside it.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace imgbatch::bench {

template <class Work>
void BesideMemcpy(benchmark::State& state, const void* source, std::size_t bytes, Work&& work) {
  std::vector<std::uint8_t> copy(bytes);
  const auto copyOnce = [&] {
    std::memcpy(copy.data(), source, bytes);
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  };
  const auto secondsOf = [](auto&& step) {
    const auto start = std::chrono::steady_clock::now();
    step();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  double workSeconds = 0;
  double copySeconds = 0;
  bool workFirst = true;
  for (auto _ : state) {
    if (workFirst) {
      workSeconds += secondsOf(work);
      copySeconds += secondsOf(copyOnce);
    } else {
      copySeconds += secondsOf(copyOnce);
      workSeconds += secondsOf(work);
    }
    workFirst = !workFirst;
  }
  const auto iterations = static_cast<double>(state.iterations());
  state.counters["x memcpy"] = copySeconds > 0 ? workSeconds / copySeconds : 0;
  state.counters["codec ms"] = 1e3 * workSeconds / iterations;
  state.counters["memcpy ms"] = 1e3 * copySeconds / iterations;
}

}  // namespace imgbatch::bench
