// ICO: the writer of one-entry icons, for pictures up to 256 x 256 of any shape.
//
// File layout. Every field is little-endian (low byte first). The file is a directory of one
// entry, then that entry's image.
//
//   offset  bytes  field (ICONDIR)
//   0       2      reserved: 0
//   2       2      resource type: 1, an icon (2 would be a cursor)
//   4       2      entry count: 1
//
//   offset  bytes  field (ICONDIRENTRY)
//   6       1      width in pixels, 1 .. 255, or 0 for 256
//   7       1      height in pixels, the same rule
//   8       1      palette size: 0, no palette
//   9       1      reserved: 0
//   10      2      colour planes: 1
//   12      2      bits per pixel: 32 for a BMP entry; for a PNG entry that of the PNG's pixels
//                  (32 for RGBA, 24 for RGB, in general channels x bit depth)
//   14      4      bytes in the image that follows
//   18      4      offset of the image: 22
//
//   22      ...    the image: a BMP entry when both sides are below 256, else a PNG entry
//
// BMP entry: a BITMAPINFOHEADER, the colour rows (the XOR image), the AND mask. No file header.
//
//   offset  bytes  field (from the start of the image)
//   0       4      header size: 40
//   4       4      width
//   8       4      height x 2: the XOR image and the AND mask stacked
//   12      2      planes: 1
//   14      2      bits per pixel: 32
//   16      4      compression: 0 (BI_RGB)
//   20      4      bytes of XOR image and AND mask together
//   24      4      horizontal pixels per metre: 0
//   28      4      vertical pixels per metre: 0
//   32      4      palette colours used: 0
//   36      4      important colours: 0
//   40      4*w*h  XOR image: pixels blue, green, red, alpha; the BOTTOM row first, each row left
//                  to right (a 32-bit row is always a multiple of 4 bytes)
//   ...     m*h    AND mask: one bit per pixel, the leftmost pixel in the top bit (0x80) of a
//                  row's first byte; m = 4 * ceil(w / 32), each row padded with 0 bits to whole
//                  4-byte words; the bottom row first
//
// Transparency. The colours and alpha are stored exactly as given, the colours of transparent
// pixels too. The AND bit is set only where alpha is 0: a reader of 32-bit entries takes its
// transparency from the alpha byte, partial alpha included, and the mask serves only readers that
// know no alpha, for whom a pixel of alpha 1 .. 254 is better drawn than dropped.
//
// PNG entry: the complete PNG file, signature first, as the caller's encoder makes it. Its IHDR
// chunk must follow the signature (as PNG requires) and name the picture's width and height; its
// colour type and bit depth give the directory entry's bits per pixel, so that the two agree.
//
// Worked example: a 2 x 1 picture, the left pixel opaque red, the right one transparent black.
//   ICONDIR        00 00  01 00  01 00
//   ICONDIRENTRY   02  01  00  00  01 00  20 00  34 00 00 00  16 00 00 00
//   header         28 00 00 00  02 00 00 00  02 00 00 00  01 00  20 00  00 00 00 00
//                  0C 00 00 00  00 00 00 00  00 00 00 00  00 00 00 00  00 00 00 00
//   XOR image      00 00 FF FF  00 00 00 00
//   AND mask       40 00 00 00          (second pixel transparent: bit 0x40 of the first byte)
//   74 bytes in all: 22 of directory, 52 (0x34) of image.
//
// Not written: an empty picture, a side above 256, PNG bytes without a well-formed IHDR of the
// picture's size. The callers report the reason text and write no file.
#include "codecs/ico/ico_writer.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace imgbatch::ico {

namespace {

constexpr std::uint16_t kIconType = 1;
constexpr std::uint32_t kDirectoryBytes = 6 + 16;  // ICONDIR and one ICONDIRENTRY
constexpr std::uint32_t kInfoHeaderBytes = 40;
constexpr std::uint16_t kBmpBitsPerPixel = 32;
constexpr std::uint32_t kBytesPerPixel = 4;
constexpr std::uint32_t kBiRgb = 0;
// A side of 256 does not fit the directory's byte; an entry that large is stored as PNG, which
// is what readers expect there.
constexpr std::int32_t kFirstPngSide = 256;

// The PNG file's first bytes: the signature, then the IHDR chunk's length (13) and type.
constexpr std::array<std::uint8_t, 16> kPngStart = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A,
                                                    0,    0,   0,   13,  'I',  'H',  'D',  'R'};
constexpr std::size_t kIhdrWidthOffset = 16;
constexpr std::size_t kIhdrHeightOffset = 20;
constexpr std::size_t kIhdrDepthOffset = 24;
constexpr std::size_t kIhdrColourTypeOffset = 25;
constexpr std::size_t kPngHeadBytes = 33;  // signature 8, chunk length and type 8, data 13, CRC 4

void AppendLittle16(std::vector<std::uint8_t>& bytes, std::uint32_t value) {
  bytes.push_back(static_cast<std::uint8_t>(value & 0xFF));
  bytes.push_back(static_cast<std::uint8_t>(value >> 8 & 0xFF));
}
void AppendLittle32(std::vector<std::uint8_t>& bytes, std::uint32_t value) {
  AppendLittle16(bytes, value & 0xFFFF);
  AppendLittle16(bytes, value >> 16);
}
std::uint32_t ReadBig32(const std::uint8_t* bytes) {
  return std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 |
         std::uint32_t{bytes[2]} << 8 | std::uint32_t{bytes[3]};
}

// The directory with its one entry; `bitsPerPixel` and `imageBytes` describe the image after it.
void AppendDirectory(std::vector<std::uint8_t>& bytes, ConstPixelView picture,
                     std::uint16_t bitsPerPixel, std::uint32_t imageBytes) {
  AppendLittle16(bytes, 0);
  AppendLittle16(bytes, kIconType);
  AppendLittle16(bytes, 1);
  // 1 .. 256, checked by the caller; 256 wraps to the byte 0 by the format's own rule.
  bytes.push_back(static_cast<std::uint8_t>(picture.width() & 0xFF));
  bytes.push_back(static_cast<std::uint8_t>(picture.height() & 0xFF));
  bytes.push_back(0);
  bytes.push_back(0);
  AppendLittle16(bytes, 1);
  AppendLittle16(bytes, bitsPerPixel);
  AppendLittle32(bytes, imageBytes);
  AppendLittle32(bytes, kDirectoryBytes);
}

// Bits per pixel of a PNG of this colour type and bit depth; none for a pair PNG does not allow.
std::optional<std::uint16_t> PngBitsPerPixel(std::uint8_t colourType, std::uint8_t depth) {
  const bool depth8or16 = depth == 8 || depth == 16;
  const bool depthUpTo8 = depth == 1 || depth == 2 || depth == 4 || depth == 8;
  std::uint16_t channels = 0;
  bool allowed = false;
  switch (colourType) {
    case 0:
      channels = 1, allowed = depthUpTo8 || depth == 16;
      break;  // grey
    case 2:
      channels = 3, allowed = depth8or16;
      break;  // RGB
    case 3:
      channels = 1, allowed = depthUpTo8;
      break;  // palette indices
    case 4:
      channels = 2, allowed = depth8or16;
      break;  // grey and alpha
    case 6:
      channels = 4, allowed = depth8or16;
      break;  // RGBA
    default:
      break;
  }
  if (!allowed) return std::nullopt;
  return static_cast<std::uint16_t>(channels * depth);
}

EncodedIco NotWritten(std::string reason) {
  return EncodedIco{{}, std::move(reason)};
}

EncodedIco BmpEntryIcon(ConstPixelView picture) {
  const auto width = static_cast<std::uint32_t>(picture.width());
  const auto height = static_cast<std::uint32_t>(picture.height());
  const std::uint32_t maskRowBytes = (width + 31) / 32 * 4;
  const std::uint32_t pixelBytes = kBytesPerPixel * width * height + maskRowBytes * height;
  const std::uint32_t imageBytes = kInfoHeaderBytes + pixelBytes;

  std::vector<std::uint8_t> bytes;
  bytes.reserve(kDirectoryBytes + imageBytes);
  AppendDirectory(bytes, picture, kBmpBitsPerPixel, imageBytes);

  AppendLittle32(bytes, kInfoHeaderBytes);
  AppendLittle32(bytes, width);
  AppendLittle32(bytes, height * 2);
  AppendLittle16(bytes, 1);
  AppendLittle16(bytes, kBmpBitsPerPixel);
  AppendLittle32(bytes, kBiRgb);
  AppendLittle32(bytes, pixelBytes);
  AppendLittle32(bytes, 0);  // pixels per metre: an icon has no physical size
  AppendLittle32(bytes, 0);
  AppendLittle32(bytes, 0);
  AppendLittle32(bytes, 0);

  // Pixel is blue, green, red, alpha: a row of the view is a row of the XOR image as it stands.
  static_assert(sizeof(Pixel) == kBytesPerPixel);
  const std::size_t rowBytes = std::size_t{kBytesPerPixel} * width;
  for (std::int32_t row = picture.height() - 1; row >= 0; --row) {
    const auto* pixels = reinterpret_cast<const std::uint8_t*>(picture.Row(row));
    bytes.insert(bytes.end(), pixels, pixels + rowBytes);
  }

  for (std::int32_t row = picture.height() - 1; row >= 0; --row) {
    const std::size_t rowStart = bytes.size();
    bytes.resize(rowStart + maskRowBytes, 0);
    const Pixel* pixels = picture.Row(row);
    for (std::uint32_t x = 0; x < width; ++x) {
      if (pixels[x].alpha == 0) bytes[rowStart + x / 8] |= static_cast<std::uint8_t>(0x80 >> x % 8);
    }
  }
  return EncodedIco{std::move(bytes), {}};
}

EncodedIco PngEntryIcon(ConstPixelView picture, const PngEncoder& encodePng) {
  if (!encodePng) return NotWritten("not written: a 256-pixel side needs a PNG encoder");
  const std::vector<std::uint8_t> png = encodePng(picture);
  if (png.size() < kPngHeadBytes || std::memcmp(png.data(), kPngStart.data(), kPngStart.size())) {
    return NotWritten("not written: the PNG encoder gave no PNG with a header");
  }
  const std::uint32_t pngWidth = ReadBig32(png.data() + kIhdrWidthOffset);
  const std::uint32_t pngHeight = ReadBig32(png.data() + kIhdrHeightOffset);
  if (pngWidth != static_cast<std::uint32_t>(picture.width()) ||
      pngHeight != static_cast<std::uint32_t>(picture.height())) {
    return NotWritten("not written: the PNG encoder gave a " + std::to_string(pngWidth) + " x " +
                      std::to_string(pngHeight) + " PNG for a " + std::to_string(picture.width()) +
                      " x " + std::to_string(picture.height()) + " picture");
  }
  const auto bitsPerPixel = PngBitsPerPixel(png[kIhdrColourTypeOffset], png[kIhdrDepthOffset]);
  if (!bitsPerPixel) {
    return NotWritten("not written: the PNG encoder gave a PNG of colour type " +
                      std::to_string(png[kIhdrColourTypeOffset]) + " and bit depth " +
                      std::to_string(png[kIhdrDepthOffset]));
  }
  // The directory gives the image's size in 32 bits.
  if (png.size() > std::numeric_limits<std::uint32_t>::max() - kDirectoryBytes) {
    return NotWritten("not written: the PNG is larger than an icon can hold");
  }

  std::vector<std::uint8_t> bytes;
  bytes.reserve(kDirectoryBytes + png.size());
  AppendDirectory(bytes, picture, *bitsPerPixel, static_cast<std::uint32_t>(png.size()));
  bytes.insert(bytes.end(), png.begin(), png.end());
  return EncodedIco{std::move(bytes), {}};
}

}  // namespace

bool FitsIco(std::int32_t width, std::int32_t height) {
  return width >= 1 && width <= kLargestSide && height >= 1 && height <= kLargestSide;
}

EncodedIco EncodeIco(ConstPixelView picture, const PngEncoder& encodePng) {
  if (picture.empty()) return NotWritten("not written: the picture has no pixels");
  if (!FitsIco(picture.width(), picture.height())) return NotWritten(std::string(kTooLargeReason));
  if (picture.width() < kFirstPngSide && picture.height() < kFirstPngSide) {
    return BmpEntryIcon(picture);
  }
  return PngEntryIcon(picture, encodePng);
}

}  // namespace imgbatch::ico
