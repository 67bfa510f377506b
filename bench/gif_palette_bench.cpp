// Speed of the exact GIF palette on full-HD pictures: the bail-out on a photograph, and full
// scans of pictures that fit, with memcpy of the pixels as the floor.
//
// Build and run (from the repository; a Release build, the default):
//   cmake -S . -B build-bench -DIMGBATCH_BENCH=ON
//   cmake --build build-bench --target gif_palette_bench
//   build-bench/bench/gif_palette_bench --benchmark_repetitions=5
//   (add --benchmark_report_aggregates_only=true for the mean, median and spread alone)
//
// Every benchmark reports "Mpixel/s" for a 1920 x 1080 picture. A photograph must cost next to
// nothing (the scan stops at its 257th colour); a picture that fits costs one table look-up per
// pixel that differs from its left neighbour: Blocks43 is the flat drawing, Scattered256 the worst
// case, no two neighbours alike.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "codecs/gif/gif_palette.h"

namespace {

using imgbatch::ConstPixelView;
using imgbatch::Pixel;

constexpr std::int32_t kWidth = 1920;
constexpr std::int32_t kHeight = 1080;
constexpr double kMegapixels = kWidth * kHeight / 1e6;

template <typename Colour>
std::vector<Pixel> Make(Colour colour) {
  std::vector<Pixel> pixels;
  pixels.reserve(static_cast<std::size_t>(kWidth) * kHeight);
  std::uint32_t noise = 12345;
  for (std::int32_t i = 0; i < kWidth * kHeight; ++i) {
    noise = noise * 1664525u + 1013904223u;  // a linear congruential generator
    pixels.push_back(colour(i, noise));
  }
  return pixels;
}

Pixel Bytes(std::uint32_t value) {
  return Pixel{static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
               static_cast<std::uint8_t>(value >> 16), 255};
}

// Smooth gradients with pixel noise, as far as the palette can tell a photograph.
const std::vector<Pixel>& Photograph() {
  static const auto pixels = Make([](std::int32_t i, std::uint32_t noise) {
    const auto x = static_cast<std::uint32_t>(i % kWidth),
               y = static_cast<std::uint32_t>(i / kWidth);
    return Bytes((x / 8 + (noise >> 29)) | (y / 5) << 8 | ((x + y) / 12) << 16);
  });
  return pixels;
}
const std::vector<Pixel>& Blocks43() {
  static const auto pixels = Make([](std::int32_t i, std::uint32_t) {
    return Bytes(static_cast<std::uint32_t>((i / 40 + i / kWidth / 30 * 7) % 43) * 99991u);
  });
  return pixels;
}
const std::vector<Pixel>& Scattered256() {
  static const auto pixels =
      Make([](std::int32_t, std::uint32_t noise) { return Bytes((noise >> 24) * 65793u); });
  return pixels;
}

void RunExactPalette(benchmark::State& state, const std::vector<Pixel>& pixels) {
  const ConstPixelView view(pixels.data(), kWidth, kHeight, kWidth);
  for (auto _ : state) benchmark::DoNotOptimize(imgbatch::gif::ExactPalette(view));
  state.counters["Mpixel/s"] = benchmark::Counter(
      kMegapixels * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_PhotographBailsOut(benchmark::State& state) {
  RunExactPalette(state, Photograph());
}
void BM_Blocks43(benchmark::State& state) {
  RunExactPalette(state, Blocks43());
}
void BM_Scattered256(benchmark::State& state) {
  RunExactPalette(state, Scattered256());
}

void BM_MemcpyPixels(benchmark::State& state) {
  const std::vector<Pixel>& pixels = Blocks43();
  std::vector<Pixel> copy(pixels.size());
  for (auto _ : state) {
    std::memcpy(copy.data(), pixels.data(), pixels.size() * sizeof(Pixel));
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  state.counters["Mpixel/s"] = benchmark::Counter(
      kMegapixels * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_PhotographBailsOut)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Blocks43)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Scattered256)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemcpyPixels)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
