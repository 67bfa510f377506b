// Speed of reading a PNG into a 32-bit bitmap: the own reader (its direct decode, and the same
// files through libspng) against FreeImage's loader, on full-HD photograph-like pictures, RGB and
// RGBA.
//
// Build and run (from the repository; a Release build, the default):
//   cmake -S . -B build-bench -DIMGBATCH_BENCH=ON && cmake --build build-bench --target
//   png_read_bench build-bench/bench/png_read_bench --benchmark_repetitions=5
//   --benchmark_report_aggregates_only=true
//
// Both sides start from the file's bytes in memory and end with a 32-bit bitmap of the picture:
// BM_OwnRead and BM_OwnReadThroughLibspng allocate the bitmap and decode into a view of it;
// BM_FreeImageRead is FreeImage_LoadFromMemory with PNG_IGNOREGAMMA, then
// FreeImage_ConvertTo32Bits (which copies even a 32-bit RGBA picture, so the copy is counted, as
// the tool makes it). The files are written once by FreeImage's own PNG writer with its default
// settings.
#include <FreeImage.h>
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "bitmap/bitmap.h"
#include "codecs/pixel_view.h"
#include "codecs/png/png_reader.h"
#include "photograph_like.h"

namespace {

constexpr std::int32_t kWidth = 1920;
constexpr std::int32_t kHeight = 1080;

// The picture as a PNG file in memory: 24-bit RGB or 32-bit RGBA.
std::vector<std::uint8_t> PngFile(bool withAlpha) {
  imgbatch::Bitmap picture = imgbatch::bench::PhotographLike(kWidth, kHeight, withAlpha);
  FIBITMAP* toSave = withAlpha ? picture.get() : FreeImage_ConvertTo24Bits(picture.get());
  FIMEMORY* memory = FreeImage_OpenMemory();
  if (!FreeImage_SaveToMemory(FIF_PNG, toSave, memory, PNG_DEFAULT)) std::abort();
  BYTE* data = nullptr;
  DWORD size = 0;
  FreeImage_AcquireMemory(memory, &data, &size);
  std::vector<std::uint8_t> file(data, data + size);
  FreeImage_CloseMemory(memory);
  if (!withAlpha) FreeImage_Unload(toSave);
  return file;
}

void ReportRate(benchmark::State& state, std::size_t fileBytes) {
  state.counters["Mpixel/s"] =
      benchmark::Counter(kWidth * kHeight / 1e6, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["file_MB"] = static_cast<double>(fileBytes) / 1e6;
}

// The own reader into the bitmap; `direct` lets it decode the file itself, else libspng does.
void OwnRead(benchmark::State& state, bool direct) {
  const std::vector<std::uint8_t> file = PngFile(state.range(0) != 0);
  for (auto _ : state) {
    imgbatch::png::PngReader reader(file);
    reader.AllowDirectDecode(direct);
    std::string reason, warning;
    const auto info = reader.Info(reason);
    if (!info) state.SkipWithError(reason.c_str());
    imgbatch::Bitmap bitmap = imgbatch::AllocateBitmap32ForOverwrite(info->width, info->height);
    auto* top = reinterpret_cast<imgbatch::Pixel*>(imgbatch::TopDownRow(bitmap.get(), 0));
    const std::ptrdiff_t step =
        reinterpret_cast<imgbatch::Pixel*>(imgbatch::TopDownRow(bitmap.get(), 1)) - top;
    if (!reader.Decode(imgbatch::PixelView(top, info->width, info->height, step), reason, warning))
      state.SkipWithError(reason.c_str());
    if (reader.DecodedDirectly() != direct) state.SkipWithError("not the decode asked for");
    benchmark::DoNotOptimize(bitmap.get());
    benchmark::ClobberMemory();
  }
  ReportRate(state, file.size());
}

void BM_OwnRead(benchmark::State& state) {
  OwnRead(state, true);
}
BENCHMARK(BM_OwnRead)->ArgName("alpha")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_OwnReadThroughLibspng(benchmark::State& state) {
  OwnRead(state, false);
}
BENCHMARK(BM_OwnReadThroughLibspng)
    ->ArgName("alpha")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond);

void BM_FreeImageRead(benchmark::State& state) {
  std::vector<std::uint8_t> file = PngFile(state.range(0) != 0);
  for (auto _ : state) {
    FIMEMORY* memory = FreeImage_OpenMemory(file.data(), static_cast<DWORD>(file.size()));
    FIBITMAP* loaded = FreeImage_LoadFromMemory(FIF_PNG, memory, PNG_IGNOREGAMMA);
    FIBITMAP* converted = FreeImage_ConvertTo32Bits(loaded);
    benchmark::DoNotOptimize(converted);
    benchmark::ClobberMemory();
    FreeImage_Unload(converted);
    FreeImage_Unload(loaded);
    FreeImage_CloseMemory(memory);
  }
  ReportRate(state, file.size());
}
BENCHMARK(BM_FreeImageRead)->ArgName("alpha")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
