// TGF encode and decode speed on 1920 x 1080 pictures, in megapixels per second, beside a memcpy
// of the bitmap's bytes as the floor.
//
// Build and run (from the repository, after building build-tgf):
//   g++ -std=c++20 -O2 -Isrc bench/tgf_bench.cpp build-tgf/src/libimgbatch_core.a
//       -lbenchmark -lfreeimage -lpthread -o build-tgf/tgf_bench     (one line)
//   build-tgf/tgf_bench --benchmark_repetitions=9 --benchmark_enable_random_interleaving=true
//       --benchmark_report_aggregates_only=true
// or through CMake: cmake -S . -B build-bench -DIMGBATCH_BENCH=ON && cmake --build build-bench
//   --target tgf_bench, then build-bench/bench/tgf_bench with the same flags.
//
// Pictures: "photo" is opaque and photograph-like (smooth gradients with a little noise, so
// neighbouring pixels differ); "random alpha" is the same colours with an alpha drawn per pixel,
// which makes runs of about one pixel. Each picture is encoded with levels from alpha and with
// the fixed level 16, and decoded from those files. The decode includes what LoadTGF adds to it
// in memory: the header check with its walk of the runs, and the bitmap's allocation.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "beside_memcpy.h"
#include "bitmap/bitmap.h"
#include "codecs/tgf/tgf.h"
#include "worker_heap_main.h"  // main()

namespace {

using imgbatch::Bitmap;
using imgbatch::ByteBuffer;
using imgbatch::tgf::TgfLevel;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr double kPixels = double{kWidth} * kHeight;
// The bitmap's pixel bytes; its lowest row is the lowest address.
constexpr std::size_t kBitmapBytes = std::size_t{kWidth} * kHeight * sizeof(imgbatch::Pixel);

Bitmap MakePicture(bool randomAlpha) {
  Bitmap bitmap = imgbatch::AllocateBitmap32(kWidth, kHeight);
  std::mt19937 random(1234);
  std::uniform_int_distribution<int> noise(-6, 6);
  std::uniform_int_distribution<int> alpha(0, 255);
  const auto clamp = [](double value) {
    return static_cast<std::uint8_t>(std::lround(std::fmin(255.0, std::fmax(0.0, value))));
  };
  for (int y = 0; y < kHeight; ++y) {
    imgbatch::Pixel* row = imgbatch::ViewOf(bitmap.get()).Row(y);
    for (int x = 0; x < kWidth; ++x) {
      const double sky = 128 + 100 * std::sin(x * 0.004 + y * 0.002);
      const double ground = 128 + 90 * std::cos(x * 0.011) * std::sin(y * 0.007);
      row[x].red = clamp(sky + noise(random));
      row[x].green = clamp(0.5 * (sky + ground) + noise(random));
      row[x].blue = clamp(ground + noise(random));
      row[x].alpha = randomAlpha ? static_cast<std::uint8_t>(alpha(random)) : 255;
    }
  }
  return bitmap;
}

const Bitmap& Photo() {
  static const Bitmap picture = MakePicture(false);
  return picture;
}
const Bitmap& RandomAlpha() {
  static const Bitmap picture = MakePicture(true);
  return picture;
}

void CountPixels(benchmark::State& state) {
  state.counters["MP/s"] = benchmark::Counter(
      kPixels * static_cast<double>(state.iterations()) / 1e6, benchmark::Counter::kIsRate);
}

// One iteration's work: an encode, and a decode as LoadTGF does it in memory.
void EncodeOnce(imgbatch::ConstPixelView view, TgfLevel level) {
  ByteBuffer file = imgbatch::tgf::EncodeTGF(view, level);
  benchmark::DoNotOptimize(file.data());
}

void DecodeOnce(const ByteBuffer& file) {
  const auto size = imgbatch::tgf::ReadTgfHeader(file.bytes());
  Bitmap decoded = imgbatch::AllocateBitmap32ForOverwrite(size->width, size->height);
  imgbatch::tgf::DecodeTGF(file.bytes(), imgbatch::ViewOf(decoded.get()));
  benchmark::DoNotOptimize(decoded.get());
}

void Encode(benchmark::State& state, const Bitmap& picture, TgfLevel level) {
  const imgbatch::ConstPixelView view = imgbatch::ViewOf(picture.get());
  for (auto _ : state) EncodeOnce(view, level);
  CountPixels(state);
  state.counters["file MB"] =
      static_cast<double>(imgbatch::tgf::EncodeTGF(view, level).size()) / 1e6;
}

void Decode(benchmark::State& state, const Bitmap& picture, TgfLevel level) {
  const ByteBuffer file = imgbatch::tgf::EncodeTGF(imgbatch::ViewOf(picture.get()), level);
  for (auto _ : state) DecodeOnce(file);
  CountPixels(state);
}

void BM_EncodePhotoLevelFromAlpha(benchmark::State& state) {
  Encode(state, Photo(), TgfLevel::FromAlpha());
}
void BM_EncodePhotoLevel16(benchmark::State& state) {
  Encode(state, Photo(), TgfLevel::Fixed(16));
}
void BM_EncodeRandomAlphaLevelFromAlpha(benchmark::State& state) {
  Encode(state, RandomAlpha(), TgfLevel::FromAlpha());
}
void BM_EncodeRandomAlphaLevel16(benchmark::State& state) {
  Encode(state, RandomAlpha(), TgfLevel::Fixed(16));
}
void BM_DecodePhotoLevelFromAlpha(benchmark::State& state) {
  Decode(state, Photo(), TgfLevel::FromAlpha());
}
void BM_DecodePhotoLevel16(benchmark::State& state) {
  Decode(state, Photo(), TgfLevel::Fixed(16));
}
void BM_DecodeRandomAlphaLevelFromAlpha(benchmark::State& state) {
  Decode(state, RandomAlpha(), TgfLevel::FromAlpha());
}

// The floor: one memcpy of the bitmap's bytes into a buffer that already exists.
void BM_MemcpyOfTheBitmapBytes(benchmark::State& state) {
  const std::size_t bytes = static_cast<std::size_t>(kWidth) * kHeight * 4;
  const auto* source = imgbatch::ViewOf(Photo().get()).Row(kHeight - 1);  // the lowest address
  std::vector<std::uint8_t> copy(bytes);
  for (auto _ : state) {
    std::memcpy(copy.data(), source, bytes);
    benchmark::ClobberMemory();
  }
  CountPixels(state);
}

// The photograph's encode and decode with levels from alpha, each with a memcpy of the bitmap's
// bytes in the same iterations.
void BM_EncodePhotoLevelFromAlphaBesideMemcpy(benchmark::State& state) {
  const imgbatch::ConstPixelView view = imgbatch::ViewOf(Photo().get());
  imgbatch::bench::BesideMemcpy(state, view.Row(kHeight - 1), kBitmapBytes,
                                [&] { EncodeOnce(view, TgfLevel::FromAlpha()); });
}
void BM_DecodePhotoLevelFromAlphaBesideMemcpy(benchmark::State& state) {
  const imgbatch::ConstPixelView view = imgbatch::ViewOf(Photo().get());
  const ByteBuffer file = imgbatch::tgf::EncodeTGF(view, TgfLevel::FromAlpha());
  imgbatch::bench::BesideMemcpy(state, view.Row(kHeight - 1), kBitmapBytes,
                                [&] { DecodeOnce(file); });
}

BENCHMARK(BM_EncodePhotoLevelFromAlpha)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodePhotoLevel16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeRandomAlphaLevelFromAlpha)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeRandomAlphaLevel16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodePhotoLevelFromAlpha)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodePhotoLevel16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeRandomAlphaLevelFromAlpha)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemcpyOfTheBitmapBytes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodePhotoLevelFromAlphaBesideMemcpy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodePhotoLevelFromAlphaBesideMemcpy)->Unit(benchmark::kMillisecond);

}  // namespace
