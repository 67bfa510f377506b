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

namespace {

constexpr std::int32_t kWidth = 1920;
constexpr std::int32_t kHeight = 1080;

// Smooth gradients and a soft highlight with pixel noise on top, as in png_read_bench.cpp.
imgbatch::Bitmap PhotographLike() {
  imgbatch::Bitmap bitmap = imgbatch::AllocateBitmap32(kWidth, kHeight);
  std::uint32_t noise = 12345;
  for (std::int32_t row = 0; row < kHeight; ++row) {
    RGBQUAD* line = imgbatch::TopDownRow(bitmap.get(), row);
    for (std::int32_t x = 0; x < kWidth; ++x) {
      noise = noise * 1664525u + 1013904223u;
      const int jitter = static_cast<int>(noise >> 28) - 8;
      const double dx = (x - 1300.0) / 700.0;
      const double dy = (row - 400.0) / 500.0;
      const double glow = 90.0 * std::exp(-(dx * dx + dy * dy));
      auto channel = [&](double value) {
        value += jitter;
        return static_cast<BYTE>(value < 0 ? 0 : value > 255 ? 255 : value);
      };
      line[x].rgbRed = channel(40.0 + 150.0 * x / kWidth + glow);
      line[x].rgbGreen = channel(60.0 + 120.0 * row / kHeight + glow);
      line[x].rgbBlue = channel(200.0 - 160.0 * (x + row) / (kWidth + kHeight) + glow);
      line[x].rgbReserved = 255;
    }
  }
  return bitmap;
}

std::vector<std::uint8_t> JpegFile(int quality) {
  imgbatch::Bitmap picture = PhotographLike();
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
