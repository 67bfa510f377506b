// Speed of the B15 codec on a full-HD photograph-like picture, with memcpy as the floor.
//
// Build and run (from the repository; a Release build, the default):
//   cmake -S . -B build-bench -DIMGBATCH_BENCH=ON && cmake --build build-bench --target b15_bench
//   build-bench/bench/b15_bench --benchmark_repetitions=9
//       --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
//
// Every benchmark reports "Mpixel/s" for the same 1920 x 1080 picture. BM_MemcpyBitmapBytes
// copies the bitmap's pixel bytes (4 a pixel) once per iteration: an encode or decode that comes
// within about 3 x of it is limited by memory, not by arithmetic. The decode includes what
// LoadB15 adds to it in memory: the header check and the bitmap's allocation.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "beside_memcpy.h"
#include "bitmap/bitmap.h"
#include "codecs/b15/b15.h"
#include "photograph_like.h"
#include "worker_heap_main.h"  // main()

namespace {

constexpr std::int32_t kWidth = 1920;
constexpr std::int32_t kHeight = 1080;
constexpr double kMegapixels = kWidth * kHeight / 1e6;
// The bitmap's pixel bytes; its lowest row is the lowest address.
constexpr std::size_t kBitmapBytes = std::size_t{kWidth} * kHeight * sizeof(imgbatch::Pixel);

void ReportPixelRate(benchmark::State& state) {
  state.SetItemsProcessed(state.iterations() * kWidth * kHeight);
  state.counters["Mpixel/s"] =
      benchmark::Counter(kMegapixels, benchmark::Counter::kIsIterationInvariantRate);
}

// One iteration's work: an encode, and a decode as LoadB15 does it in memory.
void EncodeOnce(imgbatch::ConstPixelView view) {
  imgbatch::ByteBuffer file = imgbatch::b15::EncodeB15(view);
  benchmark::DoNotOptimize(file.data());
  benchmark::ClobberMemory();
}

void DecodeOnce(const imgbatch::ByteBuffer& file) {
  const auto size = imgbatch::b15::ReadB15Header(file.bytes());
  imgbatch::Bitmap decoded = imgbatch::AllocateBitmap32ForOverwrite(size->width, size->height);
  imgbatch::b15::DecodeB15(file.bytes(), imgbatch::ViewOf(decoded.get()));
  benchmark::DoNotOptimize(decoded.get());
  benchmark::ClobberMemory();
}

void BM_EncodeB15(benchmark::State& state) {
  const imgbatch::Bitmap picture = imgbatch::bench::PhotographLike(kWidth, kHeight);
  for (auto _ : state) EncodeOnce(imgbatch::ViewOf(picture.get()));
  ReportPixelRate(state);
}
BENCHMARK(BM_EncodeB15)->Unit(benchmark::kMicrosecond);

void BM_DecodeB15(benchmark::State& state) {
  const imgbatch::ByteBuffer file = imgbatch::b15::EncodeB15(
      imgbatch::ViewOf(imgbatch::bench::PhotographLike(kWidth, kHeight).get()));
  for (auto _ : state) DecodeOnce(file);
  ReportPixelRate(state);
}
BENCHMARK(BM_DecodeB15)->Unit(benchmark::kMicrosecond);

void BM_MemcpyBitmapBytes(benchmark::State& state) {
  const std::size_t bytes = static_cast<std::size_t>(kWidth) * kHeight * sizeof(imgbatch::Pixel);
  const std::vector<std::uint8_t> source(bytes, 0x5A);
  std::vector<std::uint8_t> target(bytes);
  for (auto _ : state) {
    std::memcpy(target.data(), source.data(), bytes);
    benchmark::DoNotOptimize(target.data());
    benchmark::ClobberMemory();
  }
  ReportPixelRate(state);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_MemcpyBitmapBytes)->Unit(benchmark::kMicrosecond);

// The encode and the decode, each with a memcpy of the bitmap's bytes in the same iterations.
void BM_EncodeB15BesideMemcpy(benchmark::State& state) {
  const imgbatch::Bitmap picture = imgbatch::bench::PhotographLike(kWidth, kHeight);
  const imgbatch::ConstPixelView view = imgbatch::ViewOf(picture.get());
  imgbatch::bench::BesideMemcpy(state, view.Row(kHeight - 1), kBitmapBytes,
                                [&] { EncodeOnce(view); });
}
BENCHMARK(BM_EncodeB15BesideMemcpy)->Unit(benchmark::kMicrosecond);

void BM_DecodeB15BesideMemcpy(benchmark::State& state) {
  const imgbatch::Bitmap picture = imgbatch::bench::PhotographLike(kWidth, kHeight);
  const imgbatch::ConstPixelView view = imgbatch::ViewOf(picture.get());
  const imgbatch::ByteBuffer file = imgbatch::b15::EncodeB15(view);
  imgbatch::bench::BesideMemcpy(state, view.Row(kHeight - 1), kBitmapBytes,
                                [&] { DecodeOnce(file); });
}
BENCHMARK(BM_DecodeB15BesideMemcpy)->Unit(benchmark::kMicrosecond);

}  // namespace
