// Time, memory and balance of the share plan for a million-line list.
//
// Build and run (from the repository; a Release build, the default):
//   cmake -S . -B build-bench -DIMGBATCH_BENCH=ON && cmake --build build-bench --target shard_bench
//   build-bench/bench/shard_bench --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
//
// The list: 1,000,000 lines with paths of about 40 bytes in 1,000 folders, inputs of 10 kB to
// 10 MB; 10 % of the lines depend on an earlier one (half read the output of one of the previous
// hundred lines, forming chains, half write an output that an earlier line writes too), and one
// line in a thousand reads a wildcard in a folder that the three lines before it write into.
// BM_KeyLines numbers its keys, as the tool does while it reads a list; BM_PlanShards plans the
// numbered lines for N shares. They report:
//   balance        the heaviest share's cost over the mean share cost (1.0 is perfect)
//   bytes_balance  the same for input bytes alone
//   peak_MB        the most memory the step held at once beyond its input
//   list_MB        the memory of the lines with their keys as strings (the caller's)
//   keyed_MB       the memory of the numbered lines, which the tool keeps instead
// The tool must plan such a list in under 2 s and 200 MB: bench/shard_plan.sh measures that in
// the tool itself, reading the list and looking at its paths included.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <random>

#include "driver/shard.h"

// Every allocation of the program, counted, so that the plan's peak can be read off.
namespace {
std::atomic<std::size_t> g_allocated{0};
std::atomic<std::size_t> g_peak{0};

void* CountedAllocate(std::size_t size) {
  void* block = std::malloc(size == 0 ? 1 : size);
  if (!block) throw std::bad_alloc();
  const std::size_t now = g_allocated += malloc_usable_size(block);
  std::size_t peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
  return block;
}

void CountedFree(void* block) noexcept {
  if (!block) return;
  g_allocated -= malloc_usable_size(block);
  std::free(block);
}
}  // namespace

void* operator new(std::size_t size) {
  return CountedAllocate(size);
}
void* operator new[](std::size_t size) {
  return CountedAllocate(size);
}
void operator delete(void* block) noexcept {
  CountedFree(block);
}
void operator delete[](void* block) noexcept {
  CountedFree(block);
}
void operator delete(void* block, std::size_t) noexcept {
  CountedFree(block);
}
void operator delete[](void* block, std::size_t) noexcept {
  CountedFree(block);
}

namespace {

constexpr std::size_t kLines = 1'000'000;
constexpr int kFolders = 1000;

std::string FilePath(int folder, std::size_t n, const char* kind) {
  char text[64];
  std::snprintf(text, sizeof text, "/scratch/photos/d%04d/%s_%08zu.jpg", folder, kind, n);
  return text;  // 40 bytes
}

const std::vector<imgbatch::ShardLine>& SyntheticList() {
  static const std::vector<imgbatch::ShardLine> list = [] {
    std::mt19937_64 random(20240);
    std::vector<imgbatch::ShardLine> lines(kLines);
    for (std::size_t i = 0; i < kLines; ++i) {
      imgbatch::ShardLine& line = lines[i];
      line.line = static_cast<std::int64_t>(i + 1);
      const int folder = static_cast<int>(random() % kFolders);
      line.inputKey = FilePath(folder, i, "IMG");
      line.outputKey = FilePath(folder, i, "OUT");
      line.inputBytes = 10'000 + random() % 10'000'000;
      const std::uint64_t kind = random() % 1000;
      if (i >= 100 && kind < 50) {
        line.inputKey = lines[i - 1 - random() % 100].outputKey;  // a chain
      } else if (i >= 100 && kind < 100) {
        line.outputKey = lines[i - 1 - random() % 100].outputKey;  // a rewrite
      } else if (i >= 100 && kind == 100) {
        // A wildcard over a folder that the three lines before it write into.
        char folderText[48];
        std::snprintf(folderText, sizeof folderText, "/scratch/photos/w%07zu", i);
        line.wildcardInput = true;
        line.wildcardFolderKey = folderText;
        line.inputKey = line.wildcardFolderKey + "/*.jpg";
        for (std::size_t back = 1; back <= 3; ++back) {
          lines[i - back].outputKey =
              line.wildcardFolderKey + "/" + FilePath(0, i - back, "W").substr(22);
        }
      }
    }
    return lines;
  }();
  return list;
}

// The memory of the list itself, measured once while it is built (so it runs first).
void BM_ListMemory(benchmark::State& state) {
  const std::size_t before = g_allocated.load();
  std::size_t size = 0;
  for (auto _ : state) size = SyntheticList().size();
  state.counters["lines"] = static_cast<double>(size);
  state.counters["list_MB"] = static_cast<double>(g_allocated.load() - before) / 1e6;
}
BENCHMARK(BM_ListMemory)->Iterations(1);

// The lines as the tool hands them to the plan: keys numbered (KeyLines), measured on its own.
const imgbatch::KeyedLines& KeyedList() {
  static const imgbatch::KeyedLines keyed = imgbatch::KeyLines(SyntheticList());
  return keyed;
}

void BM_KeyLines(benchmark::State& state) {
  const auto& lines = SyntheticList();
  std::size_t peak = 0;
  for (auto _ : state) {
    const std::size_t before = g_allocated.load();
    g_peak = before;
    imgbatch::KeyedLines keyed = imgbatch::KeyLines(lines);
    peak = std::max(peak, g_peak.load() - before);
    benchmark::DoNotOptimize(keyed.lines.data());
  }
  state.counters["peak_MB"] = static_cast<double>(peak) / 1e6;
}
BENCHMARK(BM_KeyLines)->Unit(benchmark::kMillisecond);

void BM_PlanShards(benchmark::State& state) {
  const auto& lines = KeyedList();
  const auto shards = static_cast<std::int32_t>(state.range(0));
  imgbatch::ShardPlan plan;
  std::size_t peak = 0;
  for (auto _ : state) {
    plan = imgbatch::ShardPlan{};
    const std::size_t before = g_allocated.load();
    g_peak = before;
    plan = imgbatch::PlanShards(lines, shards);
    peak = std::max(peak, g_peak.load() - before);
    benchmark::DoNotOptimize(plan.shardOfLine.data());
  }
  std::uint64_t cost = 0, bytes = 0, heaviestCost = 0, heaviestBytes = 0;
  for (const auto& share : plan.shares) {
    cost += share.cost;
    bytes += share.inputBytes;
    heaviestCost = std::max(heaviestCost, share.cost);
    heaviestBytes = std::max(heaviestBytes, share.inputBytes);
  }
  state.counters["balance"] =
      static_cast<double>(heaviestCost) * shards / static_cast<double>(cost);
  state.counters["bytes_balance"] =
      static_cast<double>(heaviestBytes) * shards / static_cast<double>(bytes);
  std::int64_t dependent = 0;
  for (const auto& share : plan.shares) dependent += share.dependentLines;
  state.counters["groups"] = static_cast<double>(plan.groups);
  state.counters["dependent"] = static_cast<double>(dependent);
  state.counters["peak_MB"] = static_cast<double>(peak) / 1e6;
  state.counters["keyed_MB"] =
      static_cast<double>(lines.lines.capacity() * sizeof(imgbatch::KeyedLine)) / 1e6;
}
BENCHMARK(BM_PlanShards)->Arg(4)->Arg(64)->Arg(1024)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
