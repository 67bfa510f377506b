// Speed and size of the PNG writer against the image library's own PNG save (libpng with zlib
// level 6), per class of picture, for the three levels and the other deflate settings that were
// candidates for them.
//
// Build and run (from the repository; a Release build, the default):
//   cmake -S . -B build-bench -DIMGBATCH_BENCH=ON && cmake --build build-bench --target png_bench
//   build-bench/bench/png_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
//
// Every benchmark encodes one 1920 x 1080 picture to memory. Names are class/setting; "bytes" is
// the output's size and "size_vs_library" that size over the library's for the same picture.
// Classes: photo (smooth gradients and a soft highlight under pixel noise, opaque), jpeg (photo
// saved as JPEG quality 75 and read back: blocky noise), rgba (smooth colours under smooth
// alpha), ui (flat panels, title bars, text-like marks: a screenshot). The library writes a 32-bit
// bitmap as RGBA even when it is opaque; the writer drops the alpha then, as it does in use.
#include <FreeImage.h>
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "bitmap/bitmap.h"
#include "codecs/png/png_writer.h"

namespace {

using imgbatch::png::PngCompression;
using imgbatch::png::PngDeflater;

constexpr std::int32_t kWidth = 1920;
constexpr std::int32_t kHeight = 1080;

BYTE Clamp(double value) {
  return static_cast<BYTE>(value < 0 ? 0 : value > 255 ? 255 : value);
}

imgbatch::Bitmap Photo() {
  imgbatch::Bitmap bitmap = imgbatch::AllocateBitmap32(kWidth, kHeight);
  std::uint32_t noise = 12345;
  for (std::int32_t row = 0; row < kHeight; ++row) {
    RGBQUAD* line = imgbatch::TopDownRow(bitmap.get(), row);
    for (std::int32_t x = 0; x < kWidth; ++x) {
      noise = noise * 1664525u + 1013904223u;
      const int jitter = static_cast<int>(noise >> 28) - 8;
      const double dx = (x - 1300.0) / 700.0, dy = (row - 400.0) / 500.0;
      const double glow = 90.0 * std::exp(-(dx * dx + dy * dy));
      line[x].rgbRed = Clamp(40.0 + 150.0 * x / kWidth + glow + jitter);
      line[x].rgbGreen = Clamp(60.0 + 120.0 * row / kHeight + glow + jitter);
      line[x].rgbBlue = Clamp(200.0 - 160.0 * (x + row) / (kWidth + kHeight) + glow + jitter);
      line[x].rgbReserved = 255;
    }
  }
  return bitmap;
}

imgbatch::Bitmap JpegDecoded() {
  const imgbatch::Bitmap photo = Photo();
  FIBITMAP* rgb = FreeImage_ConvertTo24Bits(photo.get());
  FIMEMORY* memory = FreeImage_OpenMemory();
  FreeImage_SaveToMemory(FIF_JPEG, rgb, memory, 75);
  FreeImage_Unload(rgb);
  FreeImage_SeekMemory(memory, 0, SEEK_SET);
  FIBITMAP* loaded = FreeImage_LoadFromMemory(FIF_JPEG, memory, 0);
  FreeImage_CloseMemory(memory);
  imgbatch::Bitmap converted = imgbatch::ConvertTo32Bits(loaded);
  FreeImage_Unload(loaded);
  return converted;
}

imgbatch::Bitmap SmoothAlpha() {
  imgbatch::Bitmap bitmap = imgbatch::AllocateBitmap32(kWidth, kHeight);
  for (std::int32_t row = 0; row < kHeight; ++row) {
    RGBQUAD* line = imgbatch::TopDownRow(bitmap.get(), row);
    for (std::int32_t x = 0; x < kWidth; ++x) {
      const double dx = (x - 960.0) / 600.0, dy = (row - 540.0) / 400.0;
      line[x].rgbRed = Clamp(255.0 * x / kWidth);
      line[x].rgbGreen = Clamp(128 + 100 * std::sin(row * 0.01));
      line[x].rgbBlue = Clamp(255.0 * row / kHeight);
      line[x].rgbReserved = Clamp(255.0 * std::exp(-(dx * dx + dy * dy)));
    }
  }
  return bitmap;
}

imgbatch::Bitmap Screenshot() {
  imgbatch::Bitmap bitmap = imgbatch::AllocateBitmap32(kWidth, kHeight);
  for (std::int32_t row = 0; row < kHeight; ++row) {
    RGBQUAD* line = imgbatch::TopDownRow(bitmap.get(), row);
    for (std::int32_t x = 0; x < kWidth; ++x) {
      const int windowX = x % 640, windowY = row % 360;
      RGBQUAD pixel{236, 236, 236, 255};  // desktop
      if (windowY < 24)
        pixel = RGBQUAD{180, 110, 50, 255};  // title bar
      else if (windowX < 160)
        pixel = RGBQUAD{250, 245, 240, 255};  // side panel
      else if (windowX > 630 || windowY > 350)
        pixel = RGBQUAD{200, 200, 200, 255};  // edge
      else
        pixel = RGBQUAD{255, 255, 255, 255};
      // Text: short runs of dark marks in lines.
      const bool glyph = windowY > 40 && windowY % 18 < 11 && (x * 7 + row * 3) % 13 < 5 &&
                         (x / 50 + row / 18) % 5 != 0;
      if (glyph && windowX > 170 && windowX < 620) pixel = RGBQUAD{40, 40, 40, 255};
      line[x] = pixel;
    }
  }
  return bitmap;
}

imgbatch::ConstPixelView ViewOf(FIBITMAP* bitmap) {
  const auto* top = reinterpret_cast<const imgbatch::Pixel*>(imgbatch::TopDownRow(bitmap, 0));
  const auto step = static_cast<std::ptrdiff_t>(FreeImage_GetPitch(bitmap) / sizeof(RGBQUAD));
  return imgbatch::ConstPixelView(top, imgbatch::Width(bitmap), imgbatch::Height(bitmap), -step);
}

std::size_t LibraryPngBytes(FIBITMAP* bitmap) {
  FIMEMORY* memory = FreeImage_OpenMemory();
  FreeImage_SaveToMemory(FIF_PNG, bitmap, memory, 0);
  const auto size = static_cast<std::size_t>(FreeImage_TellMemory(memory));
  FreeImage_CloseMemory(memory);
  return size;
}

struct PictureClass {
  const char* name;
  imgbatch::Bitmap bitmap;
  std::size_t libraryBytes = 0;
};

std::vector<PictureClass>& Classes() {
  static std::vector<PictureClass> classes = [] {
    std::vector<PictureClass> made;
    made.push_back({"photo", Photo()});
    made.push_back({"jpeg", JpegDecoded()});
    made.push_back({"rgba", SmoothAlpha()});
    made.push_back({"ui", Screenshot()});
    for (PictureClass& c : made) c.libraryBytes = LibraryPngBytes(c.bitmap.get());
    return made;
  }();
  return classes;
}

void ReportSize(benchmark::State& state, std::size_t bytes, std::size_t libraryBytes) {
  state.counters["bytes"] = static_cast<double>(bytes);
  state.counters["size_vs_library"] =
      static_cast<double>(bytes) / static_cast<double>(libraryBytes);
  state.counters["Mpixel/s"] =
      benchmark::Counter(kWidth * kHeight / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

void Library(benchmark::State& state, const PictureClass* c) {
  for (auto _ : state) {
    FIMEMORY* memory = FreeImage_OpenMemory();
    FreeImage_SaveToMemory(FIF_PNG, c->bitmap.get(), memory, 0);
    benchmark::DoNotOptimize(FreeImage_TellMemory(memory));
    FreeImage_CloseMemory(memory);
  }
  ReportSize(state, c->libraryBytes, c->libraryBytes);
}

void Writer(benchmark::State& state, const PictureClass* c, PngCompression compression) {
  imgbatch::png::PngEncoder encoder;  // one per worker in use: its buffers are reused
  const imgbatch::ConstPixelView view = ViewOf(c->bitmap.get());
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::vector<std::uint8_t> file = encoder.Encode(view, {}, compression);
    bytes = file.size();
    benchmark::DoNotOptimize(file.data());
  }
  ReportSize(state, bytes, c->libraryBytes);
}

const std::map<std::string, PngCompression>& Settings() {
  using imgbatch::png::PngLevel;
  static const std::map<std::string, PngCompression> settings = {
      {"level_fast", imgbatch::png::PngCompressionOf(PngLevel::kFast)},
      {"level_default", imgbatch::png::PngCompressionOf(PngLevel::kDefault)},
      {"level_small", imgbatch::png::PngCompressionOf(PngLevel::kSmall)},
      {"isal1", {PngDeflater::kIsal, 1, 0, 0}},
      {"isal2", {PngDeflater::kIsal, 2, 0, 0}},
      {"isal3", {PngDeflater::kIsal, 3, 0, 0}},
      {"libdeflate1", {PngDeflater::kLibdeflate, 1, 0, 0}},
      {"libdeflate3", {PngDeflater::kLibdeflate, 3, 0, 0}},
      {"libdeflate6", {PngDeflater::kLibdeflate, 6, 0, 0}},
      {"libdeflate7", {PngDeflater::kLibdeflate, 7, 0, 0}},
      {"libdeflate8", {PngDeflater::kLibdeflate, 8, 0, 0}},
      {"libdeflate9", {PngDeflater::kLibdeflate, 9, 0, 0}},
      {"libdeflate1_then_libdeflate6_below30", {PngDeflater::kLibdeflate, 1, 0.30, 6}},
      {"libdeflate1_then_libdeflate8_below30", {PngDeflater::kLibdeflate, 1, 0.30, 8}},
      {"isal1_then_libdeflate6_below20", {PngDeflater::kIsal, 1, 0.20, 6}},
      {"libdeflate12", {PngDeflater::kLibdeflate, 12, 0, 0}},
      {"isal1_then_libdeflate6_below30", {PngDeflater::kIsal, 1, 0.30, 6}},
      {"isal3_then_libdeflate6_below30", {PngDeflater::kIsal, 3, 0.30, 6}},
      {"isal1_then_libdeflate3_below30", {PngDeflater::kIsal, 1, 0.30, 3}},
  };
  return settings;
}

}  // namespace

int main(int argc, char** argv) {
  for (const PictureClass& c : Classes()) {
    benchmark::RegisterBenchmark((std::string(c.name) + "/library").c_str(), Library, &c)
        ->Unit(benchmark::kMillisecond);
    for (const auto& [name, compression] : Settings()) {
      benchmark::RegisterBenchmark((std::string(c.name) + "/" + name).c_str(), Writer, &c,
                                   compression)
          ->Unit(benchmark::kMillisecond);
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
