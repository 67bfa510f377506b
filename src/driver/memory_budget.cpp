// Sizes, the default budget and the estimate of a job's peak.
#include "driver/memory_budget.h"

#include <algorithm>
#include <cstdio>
#include <limits>

#include "codecs/png/png_writer.h"
#include "platform/memory_limits.h"

namespace imgbatch {

namespace {

// 2^44 pixels (64 TiB as 32 bits) is beyond any budget; larger pictures count as this many, so
// that no product below can wrap.
constexpr std::uint64_t kMostCountedPixels = std::uint64_t{1} << 44;

// The libraries' own state beside the pictures: decoder and encoder contexts, tables, stdio
// buffers, the captured messages.
constexpr std::uint64_t kLibraryAllowance = std::uint64_t{16} << 20;

// Bytes of a picture of `bitsPerPixel` as the library lays it out: rows padded to 4 bytes.
std::uint64_t LibraryPictureBytes(const PictureHeader& header, std::uint32_t bitsPerPixel) {
  const std::uint64_t rowBits = static_cast<std::uint64_t>(header.width) * bitsPerPixel;
  return (rowBits + 31) / 32 * 4 * static_cast<std::uint64_t>(header.height);
}

// What the decoder holds besides the picture it makes: libjpeg the coefficients of a
// progressive file (2 bytes a sample), libtiff a strip (as large as the picture when it has one
// strip), the ICO reader a copy of its frame.
std::uint64_t DecoderScratch(FormatCode input, std::uint64_t decoded) {
  switch (input) {
    case FormatCode::kJpeg:
      return 2 * decoded;
    case FormatCode::kTiff:
    case FormatCode::kIco:
      return decoded;
    default:
      return 0;
  }
}

// What the writer holds besides the 32-bit picture it is given.
std::uint64_t EncoderBytes(FormatCode output, const PictureHeader& header, std::uint64_t pixels) {
  switch (output) {
    case FormatCode::kB15:
      return 8 + 2 * pixels;
    case FormatCode::kTgf:
      return 4 * pixels + 5;  // the worst-case buffer, mapped whole
    case FormatCode::kPng:
      return png::PngEncoderPeakBytes(header.width, header.height);
    case FormatCode::kJpeg:
      // The 24-bit copy, and libjpeg's buffers: measured at 1.5 times the copy.
      return 2 * LibraryPictureBytes(header, 24);
    case FormatCode::kGif:
      // The 24-bit copy, the 8-bit picture and the quantiser's 16-bit box index of each pixel.
      return LibraryPictureBytes(header, 24) + LibraryPictureBytes(header, 8) + 2 * pixels;
    case FormatCode::kIco:
      return LibraryPictureBytes(header, 32);  // the frame is written from a copy
    default:
      return 0;
  }
}

}  // namespace

std::optional<std::uint64_t> ParseMemorySize(std::string_view text) {
  if (text.empty()) return std::nullopt;
  unsigned shift = 0;
  switch (text.back()) {
    case 'K':
    case 'k':
      shift = 10;
      break;
    case 'M':
    case 'm':
      shift = 20;
      break;
    case 'G':
    case 'g':
      shift = 30;
      break;
    default:
      break;
  }
  if (shift != 0) text.remove_suffix(1);
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t number = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    number = number * 10 + static_cast<std::uint64_t>(c - '0');
  }
  constexpr std::uint64_t kLargest = std::uint64_t{1} << 63;
  if (number == 0 || number > (kLargest >> shift)) return std::nullopt;
  return number << shift;
}

std::uint64_t DefaultMemoryBudget() {
  return platform::UsableMemoryBytes() / 2;
}

std::string DescribeBytes(std::uint64_t bytes) {
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  if (bytes < 1024) return std::to_string(bytes) + " bytes";
  double value = static_cast<double>(bytes) / 1024;
  std::size_t unit = 0;
  while (value >= 1024 && unit + 1 < std::size(kUnits)) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, value < 10 ? "%.1f %s" : "%.0f %s", value, kUnits[unit]);
  return text;
}

std::uint64_t JobPeakBytes(FormatCode input, FormatCode output, const PictureHeader& header,
                           std::uint64_t fileBytes) {
  if (header.width <= 0 || header.height <= 0) return kLibraryAllowance + fileBytes;
  const std::uint64_t pixels =
      static_cast<std::uint64_t>(header.width) * static_cast<std::uint64_t>(header.height);
  if (pixels > kMostCountedPixels) return 64 * kMostCountedPixels;
  const std::uint64_t picture32 = 4 * pixels;
  // Decoding: the own codecs hold the file's bytes and the bitmap they fill; the library holds
  // what it decoded, its scratch and the 32-bit copy (16-bit grey goes through 64 bits).
  // The own BMP and PNG readers hold the file's bytes (the PNG reader perhaps a mended copy of
  // them too) and the bitmap they fill; the TIFF reader reads the file's bytes for its tags.
  std::uint64_t decoding = 0;
  if (IsOwnCodec(input) || input == FormatCode::kBmp) {
    decoding = fileBytes + picture32;
  } else if (input == FormatCode::kPng) {
    decoding = 2 * fileBytes + picture32;
  } else {
    const std::uint64_t decoded = LibraryPictureBytes(header, header.bitsPerPixel);
    decoding = decoded + DecoderScratch(input, decoded) + picture32 +
               (header.wideSamples ? 8 * pixels : 0) + (input == FormatCode::kTiff ? fileBytes : 0);
  }
  // Writing: the 32-bit picture and what the encoder holds.
  const std::uint64_t writing = picture32 + EncoderBytes(output, header, pixels);
  return std::max(decoding, writing) + kLibraryAllowance;
}

RuntimeError OverBudgetError(const std::string& input, const PictureHeader& header,
                             std::uint64_t need, std::uint64_t budget) {
  return RuntimeError(ErrorNumber::kOutOfMemory,
                      "'" + input + "' is a " + std::to_string(header.width) + " x " +
                          std::to_string(header.height) + " picture: the job needs " +
                          DescribeBytes(need) + ", more than the memory budget of " +
                          DescribeBytes(budget));
}

std::uint64_t MemoryBudget::free() const {
  if (total_ == 0) return std::numeric_limits<std::uint64_t>::max();
  return inUse_ < total_ ? total_ - inUse_ : 0;
}

bool MemoryBudget::Fits(std::uint64_t need) const {
  return total_ == 0 || (need <= total_ && inUse_ <= total_ - need);
}

}  // namespace imgbatch
