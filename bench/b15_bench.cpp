// Speed of the B15 codec on a full-HD photograph-like picture, with memcpy as the floor.
//
// Build and run (from the repository; a Release build, the default):
//   cmake -S . -B build-bench -DIMGBATCH_BENCH=ON && cmake --build build-bench --target b15_bench
//   build-bench/bench/b15_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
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

#include "bitmap/bitmap.h"
#include "codecs/b15/b15.h"

namespace {

constexpr std::int32_t kWidth = 1920;
constexpr std::int32_t kHeight = 1080;
constexpr double kMegapixels = kWidth * kHeight / 1e6;

// Smooth gradients and a soft round highlight with pixel noise on top, so that neighbouring
// pixels differ a little and whole channels use most of their range, as in a photograph.
imgbatch::Bitmap PhotographLike() {
  imgbatch::Bitmap bitmap = imgbatch::AllocateBitmap32(kWidth, kHeight);
  std::uint32_t noise = 12345;
  for (std::int32_t row = 0; row < kHeight; ++row) {
    imgbatch::Pixel* line = imgbatch::ViewOf(bitmap.get()).Row(row);
    for (std::int32_t x = 0; x < kWidth; ++x) {
      noise = noise * 1664525u + 1013904223u;  // a linear congruential generator
      const int jitter = static_cast<int>(noise >> 28) - 8;
      const double dx = (x - 1300.0) / 700.0;
      const double dy = (row - 400.0) / 500.0;
      const double glow = 90.0 * std::exp(-(dx * dx + dy * dy));
      auto channel = [&](double base) {
        const double value = base + glow + jitter;
        return static_cast<std::uint8_t>(value < 0 ? 0 : value > 255 ? 255 : value);
      };
      line[x].red = channel(40.0 + 150.0 * x / kWidth);
      line[x].green = channel(60.0 + 120.0 * row / kHeight);
      line[x].blue = channel(200.0 - 160.0 * (x + row) / (kWidth + kHeight));
      line[x].alpha = 255;
    }
  }
  return bitmap;
}

void ReportPixelRate(benchmark::State& state) {
  state.SetItemsProcessed(state.iterations() * kWidth * kHeight);
  state.counters["Mpixel/s"] =
      benchmark::Counter(kMegapixels, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_EncodeB15(benchmark::State& state) {
  const imgbatch::Bitmap picture = PhotographLike();
  for (auto _ : state) {
    imgbatch::ByteBuffer file = imgbatch::b15::EncodeB15(imgbatch::ViewOf(picture.get()));
    benchmark::DoNotOptimize(file.data());
    benchmark::ClobberMemory();
  }
  ReportPixelRate(state);
}
BENCHMARK(BM_EncodeB15)->Unit(benchmark::kMicrosecond);

void BM_DecodeB15(benchmark::State& state) {
  const imgbatch::ByteBuffer file =
      imgbatch::b15::EncodeB15(imgbatch::ViewOf(PhotographLike().get()));
  for (auto _ : state) {
    const auto size = imgbatch::b15::ReadB15Header(file.bytes());
    imgbatch::Bitmap decoded = imgbatch::AllocateBitmap32ForOverwrite(size->width, size->height);
    imgbatch::b15::DecodeB15(file.bytes(), imgbatch::ViewOf(decoded.get()));
    benchmark::DoNotOptimize(decoded.get());
    benchmark::ClobberMemory();
  }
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

}  // namespace

BENCHMARK_MAIN();
