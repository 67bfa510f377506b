// BMP: the Windows and OS/2 device-independent bitmap file, read into 32-bit pixels.
//
// Every multi-byte value is little-endian (low byte first). A file is a 14-byte file header, an
// info header whose first four bytes give its own size, sometimes colour masks, a palette, and
// the pixel data at the offset the file header names.
//
// File header, 14 bytes:
//   offset 0   2  signature 'B' 'M' (42 4D); the OS/2 array and icon kinds (BA, CI, CP, IC, PT)
//                 are not pictures and are refused
//   offset 2   4  file size: often wrong in the wild, never read
//   offset 6   4  two reserved 16-bit words, never read
//   offset 10  4  offset of the pixel data from the start of the file
//
// Info header, at offset 14; its size (4 bytes) tells the kind:
//   12       OS/2 1.x core header: width 2, height 2 (both unsigned), planes 2, bits per pixel 2;
//            no compression; palette entries are 3 bytes (blue, green, red)
//   16..64   (even) OS/2 2.x: the fields of the 40-byte header below as far as its size reaches (a
//   field
//            it cuts off reads 0), then OS/2's own fields (units, recording, rendering, halftone
//            sizes, colour encoding, identifier), never read. Compression 3 is OS/2's Huffman 1D
//            and 4 its RLE24: neither is read. Sizes 40, 52 and 56 are taken as Windows headers.
//   40       Windows BITMAPINFOHEADER:
//              14 size 4 | 18 width 4 (signed) | 22 height 4 (signed; negative = top row first)
//              26 planes 2 (never read) | 28 bits per pixel 2 | 30 compression 4
//              34 image size 4 (never read) | 38 x pixels per metre 4 | 42 y pixels per metre 4
//              46 colours used 4 (0 = 2^bits) | 50 important colours 4 (never read)
//   52, 56   the 40 bytes, then the red, green and blue masks (52) and the alpha mask (56)
//   108      V4: the 40 bytes, four masks (red, green, blue, alpha), colour space type 4,
//            endpoints 36, gamma 12 (colour space fields never read)
//   124      V5: the V4 fields, then intent 4, profile offset 4 (from the start of the info
//            header), profile size 4, reserved 4. Colour space type 'MBED' (bytes 44 45 42 4D)
//            means an embedded ICC profile at that offset, returned when it lies in the file;
//            'LINK' (a profile file name) is ignored.
//
// Compression (Windows numbers; OS/2 2.x shares 0..2):
//   0 BI_RGB              1, 2, 4, 8 bits: palette indices, the leftmost pixel in the high bits;
//                         16 bits: x rrrrr ggggg bbbbb; 24 bits: blue, green, red bytes;
//                         32 bits: blue, green, red, alpha bytes. The fourth byte is the alpha,
//                         unless it is 0 in every pixel: then the picture is opaque (most writers
//                         leave it 0 and mean no alpha).
//   1 BI_RLE8, 2 BI_RLE4  run-length palette indices, bottom-up only (below)
//   3 BI_BITFIELDS        16 or 32 bits with red, green, blue masks: after a 40-byte header
//                         (3 x 4 bytes), or inside a 52..124-byte header (with alpha from 56 up)
//   6 BI_ALPHABITFIELDS   the same with an alpha mask too (4 x 4 bytes after a 40-byte header)
//   4 BI_JPEG, 5 BI_PNG   (a JPEG or PNG file inside) refused
//
// Bitfields. Each mask must be one run of set bits (any position, any width, inside the pixel's
// 16 or 32 bits). A channel of n bits expands to 8 by rounding: (v * 255 + (2^n - 1) / 2) /
// (2^n - 1), so 5-bit 3 reads 25 and 6-bit 33 reads 134. A mask of 0 gives channel 0; an alpha
// mask of 0 gives opaque pixels.
//
// Rows. Each stored row is padded to a multiple of 4 bytes. The file's first row is the bottom
// of the picture unless the height is negative (top-down; uncompressed and bitfields only).
//
// Palette. Right after the info header (and after the masks, which indexed pictures never have).
// It holds "colours used" entries (2^bits when 0, at most 2^bits), the 12-byte header's 2^bits,
// but never more than fit between the info header (or masks) and the pixel data offset.
// The fourth byte of an entry is never read; every palette colour is opaque. An index past the
// palette's last entry reads as opaque black.
//
// RLE. Pairs of bytes from the pixel data offset, the bottom row first, each row left to right:
//   n c        (n >= 1) n pixels of index c (RLE4: c's high and low nibbles in turn)
//   00 00      end of row: go to the start of the next row up
//   00 01      end of bitmap
//   00 02 x y  delta: move x pixels right and y rows up
//   00 n ...   (n >= 3) n indices as they are (RLE4: two a byte, high nibble first), padded to
//              an even number of bytes
// Pixels that the stream never writes (after a delta, an early end of row or end of bitmap) are
// transparent black (all four bytes 0). The stream ends at end of bitmap, or at the end of row
// that leaves the last row. A run that passes the end of its row loses the pixels past it (some
// encoders run into the row's padding: ImageMagick pads 13 pixels to 16). A stream that runs out
// before either end, and a delta that leaves the picture, are damage: the decode fails, as the
// image library's reader refuses such files.
//
// Worked example, 2 x 1 pixels, 24 bits, 62 bytes:
//   42 4D 3E 00 00 00 00 00 00 00 36 00 00 00   'BM', size 62, pixel data at 54
//   28 00 00 00 02 00 00 00 01 00 00 00         header 40, width 2, height 1
//   01 00 18 00 00 00 00 00 08 00 00 00         1 plane, 24 bits, BI_RGB, image size 8
//   13 0B 00 00 13 0B 00 00 00 00 00 00 00 00 00 00   2835 pixels per metre (72 dpi) both ways
//   00 00 FF  FF 00 00  00 00                   red, blue, 2 bytes of row padding
// The same picture as RLE8 with the palette red, blue: 01 00 01 01 00 01 (one pixel of index 0,
// one of index 1, end of bitmap).
//
// Refusals (nullopt from ReadBmpInfo, with a reason): a file under 18 bytes or a header that runs
// past the file, a header size not listed above, a width of 0 or less, a height of 0, a side
// above kLargestSide or more than kLargestPixelCount pixels, bits per pixel other than 1, 2, 4,
// 8, 16, 24, 32, a compression this reader does not decode or one that does not fit the depth,
// a top-down RLE picture, a mask that is not one run of bits or reaches past the pixel, masks
// past the end of the file, a pixel data offset inside the headers or past the file, and
// uncompressed rows that do not all lie in the file (the last row's padding may be missing).
#include "codecs/bmp/bmp.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

namespace imgbatch::bmp {

namespace {

constexpr std::uint64_t kFileHeaderBytes = 14;
constexpr std::uint64_t kInfoSizeBytes = 4;  // the info header's own size field
constexpr std::uint8_t kSignature0 = 'B';
constexpr std::uint8_t kSignature1 = 'M';
constexpr std::uint64_t kPixelOffsetField = 10;

constexpr std::uint32_t kCoreHeaderBytes = 12;  // OS/2 1.x
constexpr std::uint32_t kOs2ShortestBytes = 16;
constexpr std::uint32_t kOs2LongestBytes = 64;
constexpr std::uint32_t kInfoHeaderBytes = 40;
constexpr std::uint32_t kRgbMasksHeaderBytes = 52;
constexpr std::uint32_t kRgbaMasksHeaderBytes = 56;
constexpr std::uint32_t kV4HeaderBytes = 108;
constexpr std::uint32_t kV5HeaderBytes = 124;

// Offsets inside the info header.
constexpr std::uint32_t kWidthField = 4;
constexpr std::uint32_t kHeightField = 8;
constexpr std::uint32_t kBitsField = 14;
constexpr std::uint32_t kCoreBitsField = 10;
constexpr std::uint32_t kCompressionField = 16;
constexpr std::uint32_t kXResolutionField = 24;
constexpr std::uint32_t kYResolutionField = 28;
constexpr std::uint32_t kColoursUsedField = 32;
constexpr std::uint32_t kMasksField = 40;  // red, green, blue, alpha: 4 bytes each
constexpr std::uint32_t kColourSpaceField = 56;
constexpr std::uint32_t kProfileOffsetField = 112;
constexpr std::uint32_t kProfileSizeField = 116;

constexpr std::uint32_t kBiRgb = 0;
constexpr std::uint32_t kBiRle8 = 1;
constexpr std::uint32_t kBiRle4 = 2;
constexpr std::uint32_t kBiBitfields = 3;  // OS/2 2.x: Huffman 1D
constexpr std::uint32_t kBiJpeg = 4;       // OS/2 2.x: RLE24
constexpr std::uint32_t kBiPng = 5;
constexpr std::uint32_t kBiAlphaBitfields = 6;

constexpr std::uint32_t kProfileEmbedded = 0x4D424544;  // 'MBED' as a little-endian number

// BI_RGB 16-bit pixels:  x rrrrr ggggg bbbbb
constexpr std::uint32_t kRgb555Red = 0x7C00;
constexpr std::uint32_t kRgb555Green = 0x03E0;
constexpr std::uint32_t kRgb555Blue = 0x001F;

constexpr std::uint8_t kRleEscape = 0;
constexpr std::uint8_t kRleEndOfRow = 0;
constexpr std::uint8_t kRleEndOfBitmap = 1;
constexpr std::uint8_t kRleDelta = 2;

constexpr Pixel kOpaqueBlack{0, 0, 0, 255};
constexpr Pixel kTransparent{0, 0, 0, 0};

std::uint16_t Load16(const std::uint8_t* bytes) {
  return static_cast<std::uint16_t>(bytes[0] | bytes[1] << 8);
}
std::uint32_t Load32(const std::uint8_t* bytes) {
  return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
         static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

// A field of the info header; one that the header's size cuts off (OS/2 2.x short forms) reads
// 0. The caller has checked that the whole header lies in the file.
class InfoHeader {
 public:
  InfoHeader(const std::uint8_t* start, std::uint32_t size) : start_(start), size_(size) {}
  std::uint16_t U16(std::uint32_t offset) const {
    return offset + 2 <= size_ ? Load16(start_ + offset) : 0;
  }
  std::uint32_t U32(std::uint32_t offset) const {
    return offset + 4 <= size_ ? Load32(start_ + offset) : 0;
  }
  std::int32_t I32(std::uint32_t offset) const { return static_cast<std::int32_t>(U32(offset)); }

 private:
  const std::uint8_t* start_;
  std::uint32_t size_;
};

enum class HeaderKind { kCore, kOs2, kWindows };

std::optional<HeaderKind> KindOf(std::uint32_t size) {
  switch (size) {
    case kCoreHeaderBytes:
      return HeaderKind::kCore;
    case kInfoHeaderBytes:
    case kRgbMasksHeaderBytes:
    case kRgbaMasksHeaderBytes:
    case kV4HeaderBytes:
    case kV5HeaderBytes:
      return HeaderKind::kWindows;
    default:
      if (size >= kOs2ShortestBytes && size <= kOs2LongestBytes && size % 2 == 0) {
        return HeaderKind::kOs2;  // every field ends on an even offset
      }
      return std::nullopt;
  }
}

// The channel of a mask, or nullopt when its set bits are not one run or lie past the pixel.
std::optional<BmpChannel> ChannelOf(std::uint32_t mask, unsigned bitsPerPixel) {
  BmpChannel channel;
  channel.mask = mask;
  if (mask == 0) return channel;
  if (bitsPerPixel < 32 && mask >> bitsPerPixel != 0) return std::nullopt;
  const auto shift = static_cast<unsigned>(std::countr_zero(mask));
  const std::uint32_t run = mask >> shift;
  if ((run & (run + 1)) != 0) return std::nullopt;  // not all ones from the lowest set bit up
  channel.shift = static_cast<std::uint8_t>(shift);
  channel.bits = static_cast<std::uint8_t>(std::popcount(run));
  return channel;
}

std::string Hex(std::uint32_t value) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text = "0x";
  for (int shift = 28; shift >= 0; shift -= 4) text += kDigits[value >> shift & 15];
  return text;
}

std::string CompressionRefusal(HeaderKind kind, std::uint32_t compression) {
  if (kind == HeaderKind::kOs2 && compression == kBiBitfields) {
    return "OS/2 Huffman 1D compression is not read";
  }
  if (kind == HeaderKind::kOs2 && compression == kBiJpeg)
    return "OS/2 RLE24 compression is not read";
  if (kind == HeaderKind::kWindows && compression == kBiJpeg) {
    return "a JPEG inside a BMP is not read";
  }
  if (kind == HeaderKind::kWindows && compression == kBiPng)
    return "a PNG inside a BMP is not read";
  return "compression " + std::to_string(compression) + " is not a BMP compression";
}

bool Fail(std::string& reason, std::string text) {
  reason = std::move(text);
  return false;
}

}  // namespace

std::uint8_t ExpandChannel(std::uint32_t value, unsigned bits) {
  if (bits == 0) return 0;
  const std::uint64_t largest = (std::uint64_t{1} << bits) - 1;
  return static_cast<std::uint8_t>((std::uint64_t{value} * 255 + largest / 2) / largest);
}

std::optional<BmpInfo> ReadBmpInfo(std::span<const std::uint8_t> file, std::string& reason) {
  const std::uint64_t fileBytes = file.size();
  const auto refuse = [&reason](std::string text) -> std::optional<BmpInfo> {
    reason = std::move(text);
    return std::nullopt;
  };
  if (fileBytes < kFileHeaderBytes + kInfoSizeBytes) {
    return refuse("a file of " + std::to_string(fileBytes) + " bytes is too short for a BMP");
  }
  if (file[0] != kSignature0 || file[1] != kSignature1) return refuse("no BM signature");

  BmpInfo info;
  info.headerBytes = Load32(file.data() + kFileHeaderBytes);
  const std::optional<HeaderKind> kind = KindOf(info.headerBytes);
  if (!kind) {
    return refuse("a header of " + std::to_string(info.headerBytes) + " bytes is not a BMP header");
  }
  if (kFileHeaderBytes + info.headerBytes > fileBytes) {
    return refuse("the " + std::to_string(info.headerBytes) +
                  "-byte header runs past the end of the file");
  }
  const InfoHeader header(file.data() + kFileHeaderBytes, info.headerBytes);

  std::int64_t width = 0;
  std::int64_t height = 0;
  std::uint32_t compression = kBiRgb;
  std::uint32_t coloursUsed = 0;
  if (*kind == HeaderKind::kCore) {
    width = header.U16(kWidthField);
    height = header.U16(kWidthField + 2);
    info.bitsPerPixel = header.U16(kCoreBitsField);
  } else {
    width = header.I32(kWidthField);
    height = header.I32(kHeightField);
    info.bitsPerPixel = header.U16(kBitsField);
    compression = header.U32(kCompressionField);
    coloursUsed = header.U32(kColoursUsedField);
    info.xPixelsPerMetre = static_cast<std::uint32_t>(std::max(0, header.I32(kXResolutionField)));
    info.yPixelsPerMetre = static_cast<std::uint32_t>(std::max(0, header.I32(kYResolutionField)));
  }

  // Sizes, before anything else is worked out from them.
  if (width <= 0) return refuse("width " + std::to_string(width));
  if (height == 0) return refuse("height 0");
  info.topDown = height < 0;
  height = height < 0 ? -height : height;
  if (width > kLargestSide || height > kLargestSide) {
    return refuse(std::to_string(width) + " x " + std::to_string(height) +
                  " pixels: a side above " + std::to_string(kLargestSide));
  }
  if (width * height > kLargestPixelCount) {
    return refuse(std::to_string(width) + " x " + std::to_string(height) + " pixels: more than " +
                  std::to_string(kLargestPixelCount));
  }
  info.width = static_cast<std::int32_t>(width);
  info.height = static_cast<std::int32_t>(height);

  // Depth and compression together give the storage.
  const unsigned bits = info.bitsPerPixel;
  if (bits != 1 && bits != 2 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32) {
    return refuse(std::to_string(bits) + " bits per pixel");
  }
  const bool windows = *kind == HeaderKind::kWindows;
  const bool bitfields =
      windows && (compression == kBiBitfields || compression == kBiAlphaBitfields);
  if (compression == kBiRgb) {
    info.storage = bits <= 8    ? BmpStorage::kIndexed
                   : bits == 24 ? BmpStorage::kRgb24
                   : bits == 32 ? BmpStorage::kRgb32
                                : BmpStorage::kBitfields;
  } else if (compression == kBiRle8 || compression == kBiRle4) {
    const unsigned rleBits = compression == kBiRle8 ? 8 : 4;
    if (bits != rleBits) {
      return refuse("RLE" + std::to_string(rleBits) + " with " + std::to_string(bits) +
                    " bits per pixel");
    }
    if (info.topDown) return refuse("top-down rows (negative height) with RLE compression");
    info.storage = compression == kBiRle8 ? BmpStorage::kRle8 : BmpStorage::kRle4;
  } else if (bitfields) {
    if (bits != 16 && bits != 32) return refuse("bitfields with " + std::to_string(bits) + " bits");
    info.storage = BmpStorage::kBitfields;
  } else {
    return refuse(CompressionRefusal(*kind, compression));
  }

  // Masks: in the header from 52 bytes up, after a 40-byte one.
  std::uint64_t headersEnd = kFileHeaderBytes + info.headerBytes;
  if (info.storage == BmpStorage::kBitfields) {
    std::array<std::uint32_t, 4> masks = {kRgb555Red, kRgb555Green, kRgb555Blue, 0};
    if (bitfields && info.headerBytes == kInfoHeaderBytes) {
      const unsigned count = compression == kBiAlphaBitfields ? 4 : 3;
      if (headersEnd + 4 * count > fileBytes)
        return refuse("the masks run past the end of the file");
      for (unsigned i = 0; i < count; ++i) masks[i] = Load32(file.data() + headersEnd + 4 * i);
      headersEnd += 4 * count;
    } else if (bitfields) {
      for (unsigned i = 0; i < 4; ++i) masks[i] = header.U32(kMasksField + 4 * i);
    }
    static constexpr const char* kNames[] = {"red", "green", "blue", "alpha"};
    for (unsigned i = 0; i < 4; ++i) {
      const std::optional<BmpChannel> channel = ChannelOf(masks[i], bits);
      if (!channel) {
        return refuse(std::string("the ") + kNames[i] + " mask " + Hex(masks[i]) +
                      " is not one run of bits inside a " + std::to_string(bits) + "-bit pixel");
      }
      info.channels[i] = *channel;
    }
  }

  const std::uint64_t pixelOffset = Load32(file.data() + kPixelOffsetField);
  if (pixelOffset < headersEnd) {
    return refuse("pixel data offset " + std::to_string(pixelOffset) + " lies inside the headers");
  }
  if (pixelOffset > fileBytes) return refuse("pixel data offset past the end of the file");

  // The palette, for indexed and RLE pictures.
  if (bits <= 8) {
    info.paletteEntryBytes = *kind == HeaderKind::kCore ? 3 : 4;
    const std::uint64_t largest = std::uint64_t{1} << bits;
    const std::uint64_t declared =
        coloursUsed == 0 ? largest : std::min<std::uint64_t>(coloursUsed, largest);
    // Only what lies before the pixel data: the palette never overlaps it, and so lies in the
    // file.
    const std::uint64_t entries =
        std::min(declared, (pixelOffset - headersEnd) / info.paletteEntryBytes);
    const std::uint64_t paletteBytes = entries * info.paletteEntryBytes;
    info.palette = file.subspan(headersEnd, paletteBytes);
  }

  info.pixels = file.subspan(pixelOffset);
  if (info.storage != BmpStorage::kRle8 && info.storage != BmpStorage::kRle4) {
    const std::uint64_t rowBits = static_cast<std::uint64_t>(width) * bits;
    info.rowStride = (rowBits + 31) / 32 * 4;
    const std::uint64_t needed =
        static_cast<std::uint64_t>(height - 1) * info.rowStride + (rowBits + 7) / 8;
    if (needed > info.pixels.size()) {
      return refuse("pixel data past the end of the file: " + std::to_string(needed) +
                    " bytes from offset " + std::to_string(pixelOffset) + ", " +
                    std::to_string(info.pixels.size()) + " there");
    }
  }

  // An embedded profile of a V5 header, when it lies in the file; a bad one is only left out.
  if (info.headerBytes == kV5HeaderBytes && header.U32(kColourSpaceField) == kProfileEmbedded) {
    const std::uint64_t start = kFileHeaderBytes + header.U32(kProfileOffsetField);
    const std::uint64_t size = header.U32(kProfileSizeField);
    if (size > 0 && start + size <= fileBytes) info.iccProfile = file.subspan(start, size);
  }
  return info;
}

namespace {

// The palette as pixels, 256 entries; those the file does not give are opaque black.
std::array<Pixel, 256> PaletteOf(const BmpInfo& info) {
  std::array<Pixel, 256> colours;
  colours.fill(kOpaqueBlack);
  const std::size_t entryBytes = info.paletteEntryBytes;
  const std::size_t count = std::min<std::size_t>(info.palette.size() / entryBytes, 256);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* entry = info.palette.data() + i * entryBytes;
    colours[i] = Pixel{entry[0], entry[1], entry[2], 255};
  }
  return colours;
}

// One bitfields channel: a table of the expansion for channels up to 8 bits, the formula above.
class ChannelReader {
 public:
  explicit ChannelReader(const BmpChannel& channel, std::uint8_t absent)
      : channel_(channel), absent_(absent) {
    if (channel.bits > 0 && channel.bits <= 8) {
      for (std::uint32_t v = 0; v < (1u << channel.bits); ++v)
        table_[v] = ExpandChannel(v, channel.bits);
    }
  }
  std::uint8_t operator()(std::uint32_t word) const {
    if (channel_.bits == 0) return absent_;
    const std::uint32_t value = (word & channel_.mask) >> channel_.shift;
    return channel_.bits <= 8 ? table_[value] : ExpandChannel(value, channel_.bits);
  }

 private:
  BmpChannel channel_;
  std::uint8_t absent_;
  std::array<std::uint8_t, 256> table_{};
};

void DecodeIndexedRow(const std::uint8_t* row, unsigned bits, const std::array<Pixel, 256>& palette,
                      std::int32_t width, Pixel* out) {
  if (bits == 8) {
    for (std::int32_t x = 0; x < width; ++x) out[x] = palette[row[x]];
    return;
  }
  const unsigned perByte = 8 / bits;
  const unsigned mask = (1u << bits) - 1;
  for (std::int32_t x = 0; x < width; ++x) {
    const auto ux = static_cast<unsigned>(x);
    const unsigned shift = 8 - bits * (ux % perByte + 1);
    out[x] = palette[(unsigned{row[ux / perByte]} >> shift) & mask];
  }
}

// True when some pixel of a 32-bit BI_RGB picture has a fourth byte other than 0.
bool HasAlpha(const BmpInfo& info) {
  for (std::int32_t r = 0; r < info.height; ++r) {
    const std::uint8_t* row = info.pixels.data() + static_cast<std::size_t>(r) * info.rowStride;
    for (std::int32_t x = 0; x < info.width; ++x) {
      if (row[4 * x + 3] != 0) return true;
    }
  }
  return false;
}

void DecodeUncompressed(const BmpInfo& info, PixelView into) {
  const std::array<Pixel, 256> palette = PaletteOf(info);
  const bool keepAlpha = info.storage == BmpStorage::kRgb32 && HasAlpha(info);
  const ChannelReader red(info.channels[0], 0);
  const ChannelReader green(info.channels[1], 0);
  const ChannelReader blue(info.channels[2], 0);
  const ChannelReader alpha(info.channels[3], 255);
  const std::int32_t width = info.width;
  for (std::int32_t r = 0; r < info.height; ++r) {
    const std::uint8_t* row = info.pixels.data() + static_cast<std::size_t>(r) * info.rowStride;
    Pixel* out = into.Row(info.topDown ? r : info.height - 1 - r);
    switch (info.storage) {
      case BmpStorage::kIndexed:
        DecodeIndexedRow(row, info.bitsPerPixel, palette, width, out);
        break;
      case BmpStorage::kRgb24:
        for (std::int32_t x = 0; x < width; ++x) {
          out[x] = Pixel{row[3 * x], row[3 * x + 1], row[3 * x + 2], 255};
        }
        break;
      case BmpStorage::kRgb32:
        for (std::int32_t x = 0; x < width; ++x) {
          const std::uint8_t* p = row + 4 * x;
          out[x] = Pixel{p[0], p[1], p[2], keepAlpha ? p[3] : std::uint8_t{255}};
        }
        break;
      case BmpStorage::kBitfields:
        for (std::int32_t x = 0; x < width; ++x) {
          const std::uint32_t word =
              info.bitsPerPixel == 16 ? Load16(row + 2 * x) : Load32(row + 4 * x);
          out[x] = Pixel{blue(word), green(word), red(word), alpha(word)};
        }
        break;
      case BmpStorage::kRle8:
      case BmpStorage::kRle4:
        break;
    }
  }
}

// Walks the RLE stream into a picture that starts transparent; see the format notes above.
bool DecodeRle(const BmpInfo& info, PixelView into, std::string& reason) {
  const std::array<Pixel, 256> palette = PaletteOf(info);
  const bool rle4 = info.storage == BmpStorage::kRle4;
  for (std::int32_t r = 0; r < info.height; ++r) {
    std::fill_n(into.Row(r), info.width, kTransparent);
  }
  const std::span<const std::uint8_t> stream = info.pixels;
  const std::int64_t width = info.width;
  const std::int64_t height = info.height;
  std::size_t at = 0;
  std::int64_t x = 0;
  std::int64_t y = 0;  // rows from the bottom; always below height
  const auto where = [&] {
    return " (row " + std::to_string(height - 1 - y) + " from the top, column " +
           std::to_string(x) + ")";
  };
  const auto indexOf = [&](std::uint8_t byte, std::int64_t i) -> std::uint8_t {
    if (!rle4) return byte;
    return static_cast<std::uint8_t>(i % 2 == 0 ? byte >> 4 : byte & 15);
  };
  for (;;) {
    if (stream.size() - at < 2)
      return Fail(reason, "the RLE data ends before its end-of-bitmap mark");
    const std::uint8_t count = stream[at];
    const std::uint8_t value = stream[at + 1];
    at += 2;
    Pixel* row = into.Row(static_cast<std::int32_t>(height - 1 - y));
    if (count != kRleEscape) {
      // Pixels past the row's end are dropped: encoders run into the row's padding.
      const std::int64_t shown = std::clamp<std::int64_t>(width - x, 0, count);
      for (std::int64_t i = 0; i < shown; ++i) row[x + i] = palette[indexOf(value, i)];
      x = std::min(x + count, width);
      continue;
    }
    switch (value) {
      case kRleEndOfRow:
        x = 0;
        if (++y == height) return true;
        break;
      case kRleEndOfBitmap:
        return true;
      case kRleDelta: {
        if (stream.size() - at < 2) return Fail(reason, "the RLE data ends inside a delta");
        const std::int64_t right = stream[at];
        const std::int64_t up = stream[at + 1];
        at += 2;
        if (x + right > width || y + up >= height) {
          return Fail(reason, "an RLE delta of " + std::to_string(right) + " right, " +
                                  std::to_string(up) + " up leaves the picture" + where());
        }
        x += right;
        y += up;
        break;
      }
      default: {
        const std::size_t bytes = rle4 ? (value + 1u) / 2 : value;
        const std::size_t padded = bytes + bytes % 2;
        if (stream.size() - at < padded) {
          return Fail(reason, "an RLE run of " + std::to_string(value) +
                                  " literal pixels runs past the end of the file");
        }
        const std::int64_t shown = std::clamp<std::int64_t>(width - x, 0, value);
        for (std::int64_t i = 0; i < shown; ++i) {
          const std::uint8_t byte = stream[at + static_cast<std::size_t>(rle4 ? i / 2 : i)];
          row[x + i] = palette[indexOf(byte, i)];
        }
        x = std::min(x + value, width);
        at += padded;
        break;
      }
    }
  }
}

}  // namespace

std::span<const std::uint8_t> StoredBitmapRows(const BmpInfo& info) {
  const auto pitch = static_cast<std::uint64_t>(info.width) * 4;
  const std::uint64_t bytes = pitch * static_cast<std::uint64_t>(info.height);
  if (info.bitsPerPixel != 32 || info.topDown || info.rowStride != pitch ||
      info.pixels.size() < bytes) {
    return {};
  }
  const auto exactly = [&](std::size_t channel, std::uint32_t mask) {
    return info.channels[channel].mask == mask;
  };
  const bool asBitmap = info.storage == BmpStorage::kBitfields
                            ? exactly(0, 0x00FF0000) && exactly(1, 0x0000FF00) &&
                                  exactly(2, 0x000000FF) && exactly(3, 0xFF000000)
                            : info.storage == BmpStorage::kRgb32 && HasAlpha(info);
  if (!asBitmap) return {};
  return info.pixels.first(static_cast<std::size_t>(bytes));
}

bool DecodeBmp(std::span<const std::uint8_t> file, const BmpInfo& info, PixelView into,
               std::string& reason) {
  if (into.empty() || into.width() != info.width || into.height() != info.height) {
    return Fail(reason, "the picture is not " + std::to_string(info.width) + " x " +
                            std::to_string(info.height));
  }
  // The spans of the info must lie in this file: a guard against an info of another file.
  const auto inside = [&](std::span<const std::uint8_t> part) {
    const auto begin = reinterpret_cast<std::uintptr_t>(file.data());
    const auto start = reinterpret_cast<std::uintptr_t>(part.data());
    return part.empty() || (start >= begin && start - begin + part.size() <= file.size());
  };
  if (!inside(info.pixels) || !inside(info.palette)) {
    return Fail(reason, "the header was read from another file");
  }
  if (info.storage == BmpStorage::kRle8 || info.storage == BmpStorage::kRle4) {
    return DecodeRle(info, into, reason);
  }
  DecodeUncompressed(info, into);
  return true;
}

std::optional<BmpSides> BmpSidesAtStart(std::span<const std::uint8_t> start) {
  if (start.size() < kSidesAtStartBytes || start[0] != 'B' || start[1] != 'M') return std::nullopt;
  const std::uint8_t* info = start.data() + kFileHeaderBytes;
  std::int64_t width = 0;
  std::int64_t height = 0;
  const std::uint32_t infoBytes = Load32(info);
  if (infoBytes == kCoreHeaderBytes) {
    width = Load16(info + 4);
    height = Load16(info + 6);
  } else if (infoBytes >= 16) {
    width = static_cast<std::int32_t>(Load32(info + 4));
    height = static_cast<std::int32_t>(Load32(info + 8));
    if (height < 0) height = -height;  // rows top first
  }
  if (width <= 0 || height <= 0 || width > kLargestSide || height > kLargestSide ||
      width * height > kLargestPixelCount) {
    return std::nullopt;
  }
  return BmpSides{static_cast<std::int32_t>(width), static_cast<std::int32_t>(height)};
}

}  // namespace imgbatch::bmp
