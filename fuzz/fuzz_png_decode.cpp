// Fuzz target: any bytes as a PNG file, through PngReader (Info, then Decode).
//
// Build and run (from the repository; fuzz/run.sh SECONDS does both for every target):
//   CC=clang CXX=clang++ cmake -S . -B build-fuzz -DIMGBATCH_FUZZ=ON -DIMGBATCH_TESTS=OFF \
//       -DCMAKE_BUILD_TYPE=RelWithDebInfo && cmake --build build-fuzz --target fuzz_png_decode
//   mkdir -p fuzz/out/png && cp fuzz/corpus/fuzz_png_decode/* fuzz/out/png/
//   build-fuzz/fuzz/fuzz_png_decode -rss_limit_mb=2048 -malloc_limit_mb=64 -max_total_time=600 \
//       -artifact_prefix=fuzz/out/ fuzz/out/png
// Replay one input: build-fuzz/fuzz/fuzz_png_decode FILE
//
// What must hold:
//   - Info and Decode either give a picture or say why not (a reason that is not empty);
//   - Info's sides are within kLargestSide and kLargestPixelCount;
//   - when libspng decodes the same bytes whole in one call (8-bit RGBA, or 16-bit RGBA for
//     16-bit files, tRNS applied), the reader gives a picture, and every pixel is libspng's with
//     red and blue in the pixel order and 16-bit samples cut to their top byte: the reader's
//     row by row path (in place, through a scratch row, or pass by pass for Adam7) must not
//     change a pixel;
//   - the reader's direct decode (the commonest files without libspng) gives what libspng's
//     path gives: the same answer, reason, warning, metadata and pixels;
//   - a second Decode is refused.
// Pictures above kFuzzLargestPixels are not decoded: the harness holds no more than that (the
// reader allows far larger ones, which a few KB of deflate data can claim).
#include <spng.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "codecs/pixel_view.h"
#include "codecs/png/png_reader.h"
#include "fuzz_support.h"

namespace {

constexpr std::uint64_t kFuzzLargestPixels = 1u << 20;  // 4 MB of pixels, 8 MB of 16-bit RGBA

// libspng's own whole-picture decode, as the reader's pixels should be; empty when it fails.
std::vector<imgbatch::Pixel> WholeDecode(std::span<const std::uint8_t> file, bool sixteenBit) {
  std::vector<imgbatch::Pixel> pixels;
  spng_ctx* context = spng_ctx_new(0);
  if (!context) return pixels;
  const int format = sixteenBit ? SPNG_FMT_RGBA16 : SPNG_FMT_RGBA8;
  std::size_t bytes = 0;
  if (spng_set_image_limits(context, imgbatch::png::kLargestSide, imgbatch::png::kLargestSide) ==
          0 &&
      spng_set_png_buffer(context, file.data(), file.size()) == 0 &&
      spng_decoded_image_size(context, format, &bytes) == 0) {
    std::vector<std::uint8_t> out(bytes);
    if (spng_decode_image(context, out.data(), out.size(), format, SPNG_DECODE_TRNS) == 0) {
      const std::size_t sample = sixteenBit ? 2 : 1;
      for (std::size_t at = 0; at + 4 * sample <= out.size(); at += 4 * sample) {
        std::uint8_t rgba[4];
        for (std::size_t c = 0; c < 4; ++c) {
          if (sixteenBit) {
            std::uint16_t value = 0;
            std::memcpy(&value, out.data() + at + 2 * c, 2);
            rgba[c] = static_cast<std::uint8_t>(value >> 8);
          } else {
            rgba[c] = out[at + c];
          }
        }
        pixels.push_back(imgbatch::Pixel{rgba[2], rgba[1], rgba[0], rgba[3]});
      }
    }
  }
  spng_ctx_free(context);
  return pixels;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> file(data, size);
  imgbatch::png::PngReader reader(file);
  std::string reason, warning;
  const auto info = reader.Info(reason);
  // The sides a need estimate reads from the file's start, when it gives them, are the header's.
  const std::optional<imgbatch::png::PngSides> sides = imgbatch::png::PngSidesAtStart(file);
  if (info && sides) {
    FUZZ_CHECK(sides->width == info->width && sides->height == info->height,
               "the sides at the start are not the header's");
  }
  if (!info) {
    FUZZ_CHECK(!reason.empty(), "Info gave no picture and no reason");
    return 0;
  }
  FUZZ_CHECK(info->width > 0 && info->height > 0 &&
                 static_cast<std::uint32_t>(info->width) <= imgbatch::png::kLargestSide &&
                 static_cast<std::uint32_t>(info->height) <= imgbatch::png::kLargestSide,
             "Info gave " + std::to_string(info->width) + " x " + std::to_string(info->height));
  const std::uint64_t count = static_cast<std::uint64_t>(info->width) * info->height;
  FUZZ_CHECK(count <= imgbatch::png::kLargestPixelCount, "Info gave too many pixels");
  if (count > kFuzzLargestPixels) return 0;

  std::vector<imgbatch::Pixel> pixels(count);
  const imgbatch::PixelView view(pixels.data(), info->width, info->height, info->width);
  const bool decoded = reader.Decode(view, reason, warning);
  FUZZ_CHECK(decoded || !reason.empty(), "Decode gave no picture and no reason");
  // The reader's own decode of the commonest files, against libspng's decode of the same file.
  {
    imgbatch::png::PngReader library(file);
    library.AllowDirectDecode(false);
    std::string libraryReason, libraryWarning;
    std::vector<imgbatch::Pixel> libraryPixels(count, imgbatch::Pixel{9, 9, 9, 9});
    const bool libraryDecoded =
        library.Info(libraryReason) &&
        library.Decode(
            imgbatch::PixelView(libraryPixels.data(), info->width, info->height, info->width),
            libraryReason, libraryWarning);
    FUZZ_CHECK(decoded == libraryDecoded && reason == libraryReason && warning == libraryWarning &&
                   library.Metadata() == reader.Metadata(),
               "the direct decode and libspng's disagree: " + warning + " | " + libraryWarning);
    if (decoded) {
      FUZZ_CHECK(pixels == libraryPixels, std::string("the direct decode's pixels differ"));
    }
  }
  std::string again;
  FUZZ_CHECK(!reader.Decode(view, again, warning), "a second Decode was not refused");

  const std::vector<imgbatch::Pixel> reference = WholeDecode(file, info->bitDepth == 16);
  if (reference.empty()) return 0;
  FUZZ_CHECK(decoded, "libspng decodes the file whole, the reader gave no picture: " + reason);
  FUZZ_CHECK(reference.size() == pixels.size(), "libspng's picture has another size");
  for (std::size_t i = 0; i < pixels.size(); ++i) {
    FUZZ_CHECK(pixels[i] == reference[i],
               "pixel " + std::to_string(i) + " is " +
                   imgbatch::fuzz::PixelText(pixels[i].red, pixels[i].green, pixels[i].blue,
                                             pixels[i].alpha) +
                   ", libspng's " +
                   imgbatch::fuzz::PixelText(reference[i].red, reference[i].green,
                                             reference[i].blue, reference[i].alpha));
  }
  return 0;
}
