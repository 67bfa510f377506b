// TGF encode and decode speed on 1920 x 1080 pictures, in megapixels per second, beside a memcpy
// of the bitmap's bytes as the floor.
//
// Build and run (from the repository, after building build-tgf):
//   g++ -std=c++20 -O2 -Isrc bench/tgf_bench.cpp build-tgf/src/libimgbatch_core.a
//       -lbenchmark -lfreeimage -lpthread -o build-tgf/tgf_bench     (one line)
//   build-tgf/tgf_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
// or through CMake: cmake -S . -B build-bench -DIMGBATCH_BENCH=ON && cmake --build build-bench
//   --target tgf_bench, then build-bench/bench/tgf_bench with the same flags.
//
// Pictures: "photo" is opaque and photograph-like (smooth gradients with a little noise, so
// neighbouring pixels differ); "random alpha" is the same colours with an alpha drawn per pixel,
// which makes runs of about one pixel. Each picture is encoded with levels from alpha and with
// the fixed level 16, and decoded from those files.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "bitmap/bitmap.h"
#include "codecs/tgf/tgf.h"

namespace {

using imgbatch::Bitmap;
using imgbatch::ByteBuffer;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr double kPixels = double{kWidth} * kHeight;

Bitmap MakePicture(bool randomAlpha) {
  Bitmap bitmap = imgbatch::AllocateBitmap32(kWidth, kHeight);
  std::mt19937 random(1234);
  std::uniform_int_distribution<int> noise(-6, 6);
  std::uniform_int_distribution<int> alpha(0, 255);
  const auto clamp = [](double value) {
    return static_cast<BYTE>(std::lround(std::fmin(255.0, std::fmax(0.0, value))));
  };
  for (int y = 0; y < kHeight; ++y) {
    RGBQUAD* row = imgbatch::TopDownRow(bitmap.get(), y);
    for (int x = 0; x < kWidth; ++x) {
      const double sky = 128 + 100 * std::sin(x * 0.004 + y * 0.002);
      const double ground = 128 + 90 * std::cos(x * 0.011) * std::sin(y * 0.007);
      row[x].rgbRed = clamp(sky + noise(random));
      row[x].rgbGreen = clamp(0.5 * (sky + ground) + noise(random));
      row[x].rgbBlue = clamp(ground + noise(random));
      row[x].rgbReserved = randomAlpha ? static_cast<BYTE>(alpha(random)) : 255;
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

void Encode(benchmark::State& state, const Bitmap& picture, int level) {
  for (auto _ : state) {
    ByteBuffer file = imgbatch::tgf::EncodeTGF(picture.get(), level);
    benchmark::DoNotOptimize(file.data());
  }
  CountPixels(state);
  state.counters["file MB"] =
      static_cast<double>(imgbatch::tgf::EncodeTGF(picture.get(), level).size()) / 1e6;
}

void Decode(benchmark::State& state, const Bitmap& picture, int level) {
  const ByteBuffer written = imgbatch::tgf::EncodeTGF(picture.get(), level);
  ByteBuffer file(written.size() + 1);  // as ReadFileBytes gives it: one more byte, 0
  std::memcpy(file.data(), written.data(), written.size());
  for (auto _ : state) {
    Bitmap decoded = imgbatch::tgf::DecodeTGF(file);
    benchmark::DoNotOptimize(decoded.get());
  }
  CountPixels(state);
}

void BM_EncodePhotoLevelFromAlpha(benchmark::State& state) {
  Encode(state, Photo(), imgbatch::tgf::kLevelFromAlpha);
}
void BM_EncodePhotoLevel16(benchmark::State& state) {
  Encode(state, Photo(), 16);
}
void BM_EncodeRandomAlphaLevelFromAlpha(benchmark::State& state) {
  Encode(state, RandomAlpha(), imgbatch::tgf::kLevelFromAlpha);
}
void BM_EncodeRandomAlphaLevel16(benchmark::State& state) {
  Encode(state, RandomAlpha(), 16);
}
void BM_DecodePhotoLevelFromAlpha(benchmark::State& state) {
  Decode(state, Photo(), imgbatch::tgf::kLevelFromAlpha);
}
void BM_DecodePhotoLevel16(benchmark::State& state) {
  Decode(state, Photo(), 16);
}
void BM_DecodeRandomAlphaLevelFromAlpha(benchmark::State& state) {
  Decode(state, RandomAlpha(), imgbatch::tgf::kLevelFromAlpha);
}

// The floor: one memcpy of the bitmap's bytes into a buffer that already exists.
void BM_MemcpyOfTheBitmapBytes(benchmark::State& state) {
  const std::size_t bytes = static_cast<std::size_t>(kWidth) * kHeight * 4;
  const BYTE* source = FreeImage_GetBits(Photo().get());
  std::vector<std::uint8_t> copy(bytes);
  for (auto _ : state) {
    std::memcpy(copy.data(), source, bytes);
    benchmark::ClobberMemory();
  }
  CountPixels(state);
}

BENCHMARK(BM_EncodePhotoLevelFromAlpha)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodePhotoLevel16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeRandomAlphaLevelFromAlpha)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeRandomAlphaLevel16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodePhotoLevelFromAlpha)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodePhotoLevel16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeRandomAlphaLevelFromAlpha)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemcpyOfTheBitmapBytes)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
