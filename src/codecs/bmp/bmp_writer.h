// BMP writer: a 32-bit picture as a Windows bitmap of 32 bits per pixel, the bottom row first.
// (The layout opens bmp_writer.cpp.)
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <optional>

#include "codecs/pixel_view.h"

namespace imgbatch::bmp {

inline constexpr std::size_t kWrittenHeaderBytes = 54;

// Pixels per metre for the header; 0 for none given.
struct BmpResolution {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
};

// The size of the file of a `width` x `height` picture; nothing when it is over what the file
// header's 32-bit size field holds. Sides above 0.
std::optional<std::uint32_t> WrittenBmpBytes(std::int32_t width, std::int32_t height);

// The file header and info header of such a file, whose size WrittenBmpBytes gave.
std::array<std::uint8_t, kWrittenHeaderBytes> WrittenBmpHeader(std::int32_t width,
                                                               std::int32_t height,
                                                               BmpResolution resolution);

// Writes the picture into `file`: false when the stream refuses a write. The caller checks
// WrittenBmpBytes first.
bool WriteBmp(ConstPixelView picture, BmpResolution resolution, std::FILE* file);

}  // namespace imgbatch::bmp
