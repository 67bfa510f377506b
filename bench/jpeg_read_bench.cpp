// What the accurate JPEG decode costs: FreeImage's JPEG loader with its default flags (fast
// integer transform, no smooth upsampling) against JPEG_ACCURATE (accurate transform, smooth
// upsampling), on full-HD photograph-like pictures written by the library at quality 75 (its
// default) and 90, both subsampled 4:2:0 as its saves are unless told otherwise.
//
// Build and run (from the repository; a Release build, the default):
//   cmake -S . -B build-bench -DIMGBATCH_BENCH=ON && cmake --build build-bench --target
//   jpeg_read_bench && build-bench/bench/jpeg_read_bench --benchmark_repetitions=5
//   --benchmark_report_aggregates_only=true
//
// Both start from the file's bytes in memory and end with the 32-bit bitmap the tool works on
// (FreeImage_LoadFromMemory, then FreeImage_ConvertTo32Bits), as the tool reads a JPEG input.
#include <FreeImage.h>
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "bitmap/bitmap.h"
#include "photograph_like.h"

namespace {

constexpr std::int32_t kWidth = 1920;
constexpr std::int32_t kHeight = 1080;

std::vector<std::uint8_t> JpegFile(int quality) {
  imgbatch::Bitmap picture = imgbatch::bench::PhotographLike(kWidth, kHeight);
  FIBITMAP* rgb = FreeImage_ConvertTo24Bits(picture.get());
  FIMEMORY* memory = FreeImage_OpenMemory();
  if (!FreeImage_SaveToMemory(FIF_JPEG, rgb, memory, quality)) std::abort();
  BYTE* data = nullptr;
  DWORD size = 0;
  FreeImage_AcquireMemory(memory, &data, &size);
  std::vector<std::uint8_t> file(data, data + size);
  FreeImage_CloseMemory(memory);
  FreeImage_Unload(rgb);
  return file;
}

void Read(benchmark::State& state, int flags) {
  std::vector<std::uint8_t> file = JpegFile(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    FIMEMORY* memory = FreeImage_OpenMemory(file.data(), static_cast<DWORD>(file.size()));
    FIBITMAP* loaded = FreeImage_LoadFromMemory(FIF_JPEG, memory, flags);
    FIBITMAP* converted = FreeImage_ConvertTo32Bits(loaded);
    benchmark::DoNotOptimize(converted);
    benchmark::ClobberMemory();
    FreeImage_Unload(converted);
    FreeImage_Unload(loaded);
    FreeImage_CloseMemory(memory);
  }
  state.counters["Mpixel/s"] =
      benchmark::Counter(kWidth * kHeight / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_JpegFastRead(benchmark::State& state) {
  Read(state, JPEG_DEFAULT);
}
void BM_JpegAccurateRead(benchmark::State& state) {
  Read(state, JPEG_ACCURATE);
}
BENCHMARK(BM_JpegFastRead)->ArgName("quality")->Arg(75)->Arg(90)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JpegAccurateRead)->ArgName("quality")->Arg(75)->Arg(90)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
