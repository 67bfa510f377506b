// A picture held in plain memory for the codec tests that do without the image library: the
// pixels top row first, and views of them in either memory order. Header-only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "codecs/pixel_view.h"
#include "errors/runtime_error.h"

namespace imgbatch::testing {

class PixelPicture {
 public:
  PixelPicture(std::int32_t width, std::int32_t height, std::vector<Pixel> topDown = {})
      : width_(width), height_(height), pixels_(std::move(topDown)) {
    pixels_.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
  }

  // Rows from low addresses to high, or (bottomUp) the bottom row first as the library lays
  // its bitmaps out.
  PixelView View(bool bottomUp = false) {
    if (pixels_.empty()) return PixelView(nullptr, width_, height_, 0);
    if (!bottomUp) return PixelView(pixels_.data(), width_, height_, width_);
    // Stored bottom-up: the same pixels in the reverse row order.
    bottomUp_.assign(pixels_.size(), Pixel{});
    const auto w = static_cast<std::size_t>(width_);
    const auto last = static_cast<std::size_t>(height_ - 1);
    for (std::size_t row = 0; row <= last; ++row) {
      for (std::size_t x = 0; x < w; ++x) bottomUp_[(last - row) * w + x] = pixels_[row * w + x];
    }
    return PixelView(bottomUp_.data() + last * w, width_, height_, -width_);
  }

  // The pixels as a view shows them, top row first (after a decode into View(bottomUp)).
  std::vector<Pixel> Pixels(bool bottomUp = false) const {
    if (!bottomUp) return pixels_;
    std::vector<Pixel> topDown(bottomUp_.size());
    const auto w = static_cast<std::size_t>(width_);
    const auto last = static_cast<std::size_t>(height_ - 1);
    for (std::size_t row = 0; row <= last; ++row) {
      for (std::size_t x = 0; x < w; ++x) topDown[row * w + x] = bottomUp_[(last - row) * w + x];
    }
    return topDown;
  }

 private:
  std::int32_t width_;
  std::int32_t height_;
  std::vector<Pixel> pixels_;
  std::vector<Pixel> bottomUp_;
};

// The number of the run-time error that `action` raises, or nothing when it returns normally.
template <typename Action>
std::optional<ErrorNumber> RaisedErrorNumber(Action&& action) {
  try {
    action();
  } catch (const RuntimeError& error) {
    return error.number();
  }
  return std::nullopt;
}

}  // namespace imgbatch::testing
