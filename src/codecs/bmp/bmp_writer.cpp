// BMP as written: the image library's own layout for a 32-bit bitmap, byte for byte, so that a
// BMP output is the same file whichever code wrote it.
//
// Every multi-byte value is little-endian. 54 bytes of headers, then the pixels:
//   offset 0   2  'B' 'M'
//   offset 2   4  file size: 54 + 4 x width x height (a picture larger than 4 GiB is not written)
//   offset 6   4  reserved, 0
//   offset 10  4  pixel data offset, 54
//   offset 14  4  info header size, 40 (BITMAPINFOHEADER)
//   offset 18  4  width
//   offset 22  4  height, positive: the bottom row comes first
//   offset 26  2  planes, 1
//   offset 28  2  bits per pixel, 32
//   offset 30  4  compression, 0 (BI_RGB)
//   offset 34  4  image size, 0 (allowed for BI_RGB)
//   offset 38  4  x pixels per metre (0 when the picture gives none)
//   offset 42  4  y pixels per metre
//   offset 46  4  colours used, 0
//   offset 50  4  important colours, 0
//   offset 54     the rows, bottom row first, each 4 x width bytes of blue, green, red, alpha (a
//                 row of 32-bit pixels needs no padding). No colour profile: readers take one
//                 only from a V5 header, and the library writes none.
//
// Worked example, 1 x 1 pixel, opaque red, no resolution, 58 bytes:
//   42 4D 3A 00 00 00 00 00 00 00 36 00 00 00   'BM', size 58, pixels at 54
//   28 00 00 00 01 00 00 00 01 00 00 00         header 40, width 1, height 1
//   01 00 20 00 00 00 00 00 00 00 00 00         1 plane, 32 bits, BI_RGB, image size 0
//   00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00   no resolution, no palette counts
//   00 00 FF FF                                 blue 0, green 0, red 255, alpha 255
#include "codecs/bmp/bmp_writer.h"

#include <limits>

namespace imgbatch::bmp {

namespace {

constexpr std::uint32_t kInfoHeaderBytes = 40;
constexpr std::uint16_t kBitsPerPixel = 32;

void Put16(std::uint8_t* at, std::uint16_t value) {
  at[0] = static_cast<std::uint8_t>(value);
  at[1] = static_cast<std::uint8_t>(value >> 8);
}
void Put32(std::uint8_t* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

}  // namespace

std::optional<std::uint32_t> WrittenBmpBytes(std::int32_t width, std::int32_t height) {
  const std::uint64_t bytes = kWrittenHeaderBytes + std::uint64_t{4} *
                                                        static_cast<std::uint64_t>(width) *
                                                        static_cast<std::uint64_t>(height);
  if (bytes > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(bytes);
}

std::array<std::uint8_t, kWrittenHeaderBytes> WrittenBmpHeader(std::int32_t width,
                                                               std::int32_t height,
                                                               BmpResolution resolution) {
  std::array<std::uint8_t, kWrittenHeaderBytes> header{};
  std::uint8_t* at = header.data();
  at[0] = 'B';
  at[1] = 'M';
  Put32(at + 2, WrittenBmpBytes(width, height).value_or(0));
  Put32(at + 10, kWrittenHeaderBytes);
  Put32(at + 14, kInfoHeaderBytes);
  Put32(at + 18, static_cast<std::uint32_t>(width));
  Put32(at + 22, static_cast<std::uint32_t>(height));
  Put16(at + 26, 1);
  Put16(at + 28, kBitsPerPixel);
  Put32(at + 38, resolution.x);
  Put32(at + 42, resolution.y);
  return header;
}

bool WriteBmp(ConstPixelView picture, BmpResolution resolution, std::FILE* file) {
  const std::array<std::uint8_t, kWrittenHeaderBytes> header =
      WrittenBmpHeader(picture.width(), picture.height(), resolution);
  if (std::fwrite(header.data(), 1, header.size(), file) != header.size()) return false;
  const auto rowBytes = static_cast<std::size_t>(picture.width()) * sizeof(Pixel);
  const std::int32_t bottom = picture.height() - 1;
  // Rows that lie one above the other in memory, the bottom one first, go out in one write.
  if (picture.height() == 1 || picture.Row(bottom - 1) == picture.Row(bottom) + picture.width()) {
    const std::size_t bytes = rowBytes * static_cast<std::size_t>(picture.height());
    return std::fwrite(picture.Row(bottom), 1, bytes, file) == bytes;
  }
  for (std::int32_t row = bottom; row >= 0; --row) {
    if (std::fwrite(picture.Row(row), 1, rowBytes, file) != rowBytes) return false;
  }
  return true;
}

}  // namespace imgbatch::bmp
