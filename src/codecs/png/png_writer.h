// PNG writer: 8-bit RGB or RGBA PNG files from a pixel view, with the colour, resolution, Exif and
// text chunks of a metadata record. (The file layout and the choices made open png_writer.cpp.)
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "codecs/pixel_view.h"
#include "codecs/png/png_metadata.h"

namespace imgbatch::png {

// How hard the deflate step works. Each level is the fastest measured setting that meets its
// size rule on every class of pictures in bench/png_bench.cpp (photographs, decoded JPEGs, smooth
// alpha, flat screenshots), compared with the image library's own PNG save (zlib level 6):
//   kFast     within 1.25 x that size on every class: ISA-L level 1, and libdeflate 6 for
//             pictures that compress below 20 % (1.07 to 1.13 x, 1.7 to 19 x faster)
//   kDefault  never larger than it on any class: libdeflate 1, and libdeflate 7 below 34 %
//             (0.82 to 0.99 x; 13 x faster on photographs, 0.9 x on smooth alpha)
//   kSmall    libdeflate 12: 0.62 to 0.85 x, 1.4 to 35 x slower than the library
enum class PngLevel { kFast, kDefault, kSmall };

// "fast", "default", "small" (exactly these, lower case); nothing for any other name.
std::optional<PngLevel> PngLevelFromName(std::string_view name);
std::string_view PngLevelName(PngLevel level);

// The deflate engines and how a level uses them (the bench tries settings other than the three
// levels through these).
enum class PngDeflater { kIsal, kLibdeflate };
struct PngCompression {
  PngDeflater deflater = PngDeflater::kLibdeflate;
  int level = 6;  // ISA-L 0 .. 3, libdeflate 0 .. 12
  // When above 0: if the first result is smaller than this share of the filtered bytes, libdeflate
  // at `retryLevel` runs on the same data, and the smaller of the two streams is kept.
  double retryBelow = 0;
  int retryLevel = 6;
};
PngCompression PngCompressionOf(PngLevel level);

// The most memory one Encode of a width x height picture takes beyond the view, in bytes: the
// whole filtered picture (1 + 4 * width bytes a row, the RGBA case), the deflate output at its
// worst-case bound, the retry's output (under half the filtered bytes), the finished file
// (the deflate stream again plus the chunk headers) and the row buffers and compressor states.
std::uint64_t PngEncoderPeakBytes(std::int32_t width, std::int32_t height);

// Writes PNG files. It keeps its buffers and compressor states from one Encode to the next, so
// that a worker that writes many pictures allocates them once: one encoder per thread.
class PngEncoder {
 public:
  PngEncoder();
  ~PngEncoder();
  PngEncoder(const PngEncoder&) = delete;
  PngEncoder& operator=(const PngEncoder&) = delete;

  // The complete PNG file of `view`: colour type 2 (RGB) when every alpha is 255, else colour
  // type 6 (RGBA), 8 bits a channel, not interlaced. Errors: kInvalidCall for an empty view and
  // for metadata a PNG cannot hold (gamma 0, an sRGB intent above 3, a pHYs value or a chunk
  // above 2^31 - 1); kOutOfMemory when a buffer cannot be had.
  std::vector<std::uint8_t> Encode(ConstPixelView view, const PngMetadata& metadata,
                                   PngLevel level);
  std::vector<std::uint8_t> Encode(ConstPixelView view, const PngMetadata& metadata,
                                   const PngCompression& compression);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace imgbatch::png
