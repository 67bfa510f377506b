// The benchmarks' stand-in for a photograph: smooth gradients and a soft round highlight with
// pixel noise on top, so that neighbouring pixels differ a little and whole channels use most of
// their range. The same picture in every benchmark that uses it.
#pragma once

#include <cmath>
#include <cstdint>

#include "bitmap/bitmap.h"
#include "codecs/pixel_view.h"

namespace imgbatch::bench {

// With `withAlpha` the alpha is a top-to-bottom gradient with the same noise; otherwise opaque.
inline Bitmap PhotographLike(std::int32_t width, std::int32_t height, bool withAlpha = false) {
  Bitmap bitmap = AllocateBitmap32(width, height);
  const PixelView view = ViewOf(bitmap.get());
  std::uint32_t noise = 12345;
  for (std::int32_t row = 0; row < height; ++row) {
    Pixel* line = view.Row(row);
    for (std::int32_t x = 0; x < width; ++x) {
      noise = noise * 1664525u + 1013904223u;  // a linear congruential generator
      const int jitter = static_cast<int>(noise >> 28) - 8;
      const double dx = (x - 1300.0) / 700.0;
      const double dy = (row - 400.0) / 500.0;
      const double glow = 90.0 * std::exp(-(dx * dx + dy * dy));
      auto channel = [&](double value) {
        value += jitter;
        return static_cast<std::uint8_t>(value < 0 ? 0 : value > 255 ? 255 : value);
      };
      line[x].red = channel(40.0 + 150.0 * x / width + glow);
      line[x].green = channel(60.0 + 120.0 * row / height + glow);
      line[x].blue = channel(200.0 - 160.0 * (x + row) / (width + height) + glow);
      line[x].alpha = withAlpha ? channel(255.0 * row / height) : 255;
    }
  }
  return bitmap;
}

}  // namespace imgbatch::bench
