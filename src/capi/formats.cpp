// The C interface of the B15 and TGF codecs (include/imgbatch/formats.h): a thin layer over the
// codec core that the tool itself links. It lends the core pixel views of the caller's buffers,
// turns the caller's red-green-blue-alpha bytes into the core's pixel order (blue, green, red,
// alpha: the image library's) and back, and turns every exception of the core into a status and
// this thread's detail text, so that none crosses into C.
#include "imgbatch/formats.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>

#include "bytes/byte_buffer.h"
#include "codecs/b15/b15_codec.h"
#include "codecs/own_format.h"
#include "codecs/pixel_view.h"
#include "codecs/tgf/tgf_codec.h"
#include "errors/runtime_error.h"

namespace {

using imgbatch::ConstPixelView;
using imgbatch::ErrorNumber;
using imgbatch::Pixel;
using imgbatch::PixelView;
using imgbatch::RuntimeError;
using imgbatch::own_format::kLargestSide;
using imgbatch::own_format::PictureSize;

static_assert(IMGBATCH_LARGEST_SIDE == kLargestSide);
static_assert(IMGBATCH_TGF_LEVEL_FROM_ALPHA == -1);

constexpr std::size_t kBytesPerPixel = 4;
constexpr std::uint64_t kB15HeaderBytes = 8;
constexpr std::uint64_t kB15WordBytes = 2;
// The TGF writer's worst case: the 4-byte header, a one-pixel run (4 bytes) for every pixel and
// the trailing byte.
constexpr std::uint64_t kTgfFixedBytes = 5;

thread_local std::string lastDetail;

void SetDetail(const char* text) noexcept {
  try {
    lastDetail = text;
  } catch (...) {
    lastDetail.clear();  // no memory for the detail: the status alone says what happened
  }
}

imgbatch_status Fail(imgbatch_status status, const std::string& detail) noexcept {
  SetDetail(detail.c_str());
  return status;
}

imgbatch_status StatusOf(ErrorNumber number) {
  switch (number) {
    case ErrorNumber::kInvalidCall:
      return IMGBATCH_INVALID_ARGUMENT;
    case ErrorNumber::kOverflow:
      return IMGBATCH_OVERFLOW;
    case ErrorNumber::kOutOfMemory:
      return IMGBATCH_OUT_OF_MEMORY;
    case ErrorNumber::kSubscriptOutOfRange:
      return IMGBATCH_TRUNCATED;
    default:
      return IMGBATCH_INTERNAL_ERROR;
  }
}

// Runs one call of the interface: its status, or the status of what it threw.
template <typename Call>
imgbatch_status Guarded(Call&& call) noexcept {
  lastDetail.clear();
  try {
    return call();
  } catch (const RuntimeError& error) {
    SetDetail(error.detail().c_str());
    return StatusOf(error.number());
  } catch (const std::bad_alloc&) {
    return IMGBATCH_OUT_OF_MEMORY;
  } catch (const std::length_error&) {
    return IMGBATCH_OUT_OF_MEMORY;
  } catch (const std::exception& error) {
    SetDetail(error.what());
    return IMGBATCH_INTERNAL_ERROR;
  } catch (...) {
    return IMGBATCH_INTERNAL_ERROR;
  }
}

// The file's bytes; a null pointer is an empty file only with a size of 0.
std::optional<std::span<const std::uint8_t>> FileSpan(const std::uint8_t* file, std::size_t size) {
  if (file == nullptr && size != 0) return std::nullopt;
  if (file == nullptr) return std::span<const std::uint8_t>();
  return std::span<const std::uint8_t>(file, size);
}

std::size_t RgbaSize(PictureSize size) {
  return static_cast<std::size_t>(size.width) * static_cast<std::size_t>(size.height) *
         kBytesPerPixel;
}

// Red and blue change places in every pixel: the caller's order to the core's and back.
void SwapRedBlue(std::uint8_t* bytes, std::size_t pixels) {
  for (std::size_t i = 0; i < pixels; ++i) std::swap(bytes[i * 4], bytes[i * 4 + 2]);
}

// Width and height to encode, each 1 .. 32767.
imgbatch_status CheckSides(std::uint32_t width, std::uint32_t height) noexcept {
  if (width == 0 || height == 0) {
    return Fail(IMGBATCH_INVALID_ARGUMENT, "a picture of " + std::to_string(width) + " x " +
                                               std::to_string(height) + " pixels has no pixels");
  }
  if (width > kLargestSide || height > kLargestSide) {
    return Fail(IMGBATCH_OVERFLOW, "a picture of " + std::to_string(width) + " x " +
                                       std::to_string(height) + " pixels has a side above " +
                                       std::to_string(kLargestSide));
  }
  return IMGBATCH_OK;
}

template <typename ReadHeader>
imgbatch_status ReadHeaderInto(ReadHeader&& readHeader, const std::uint8_t* file,
                               std::size_t fileSize, imgbatch_picture_info* info) {
  const std::optional<std::span<const std::uint8_t>> bytes = FileSpan(file, fileSize);
  if (!bytes || info == nullptr) return Fail(IMGBATCH_INVALID_ARGUMENT, "a null pointer");
  const std::optional<PictureSize> size = readHeader(*bytes);
  if (!size) return IMGBATCH_NO_PICTURE;
  info->width = static_cast<std::uint32_t>(size->width);
  info->height = static_cast<std::uint32_t>(size->height);
  info->rgba_size = RgbaSize(*size);
  return IMGBATCH_OK;
}

template <typename ReadHeader, typename Decode>
imgbatch_status DecodeInto(ReadHeader&& readHeader, Decode&& decode, const std::uint8_t* file,
                           std::size_t fileSize, std::uint8_t* rgba, std::size_t rgbaSize) {
  imgbatch_picture_info info{};
  if (const imgbatch_status status = ReadHeaderInto(readHeader, file, fileSize, &info);
      status != IMGBATCH_OK) {
    return status;
  }
  if (rgba == nullptr) return Fail(IMGBATCH_INVALID_ARGUMENT, "a null pointer");
  if (rgbaSize < info.rgba_size) {
    return Fail(IMGBATCH_BUFFER_TOO_SMALL, std::to_string(info.rgba_size) + " bytes needed, " +
                                               std::to_string(rgbaSize) + " given");
  }
  const auto width = static_cast<std::int32_t>(info.width);
  const auto height = static_cast<std::int32_t>(info.height);
  // Pixel is four single bytes: the caller's buffer is a run of them.
  decode(FileSpan(file, fileSize).value(),
         PixelView(reinterpret_cast<Pixel*>(rgba), width, height, width));
  SwapRedBlue(rgba, info.rgba_size / kBytesPerPixel);
  return IMGBATCH_OK;
}

// The checks every encode makes before it reads a pixel; OK to go on.
imgbatch_status CheckEncode(const std::uint8_t* rgba, std::uint32_t width, std::uint32_t height,
                            const std::uint8_t* file, const std::size_t* fileSize) noexcept {
  if (rgba == nullptr || file == nullptr || fileSize == nullptr) {
    return Fail(IMGBATCH_INVALID_ARGUMENT, "a null pointer");
  }
  return CheckSides(width, height);
}

imgbatch_status CheckCapacity(std::size_t capacity, std::size_t bound) noexcept {
  if (capacity >= bound) return IMGBATCH_OK;
  return Fail(IMGBATCH_BUFFER_TOO_SMALL,
              std::to_string(bound) + " bytes needed, " + std::to_string(capacity) + " given");
}

// Encodes a copy of the caller's picture in the core's pixel order and copies the file out.
template <typename Encode>
imgbatch_status EncodeFrom(Encode&& encode, const std::uint8_t* rgba, std::uint32_t width,
                           std::uint32_t height, std::uint8_t* file, std::size_t* fileSize) {
  const std::size_t pixels = std::size_t{width} * height;
  const auto copy = std::make_unique_for_overwrite<std::uint8_t[]>(pixels * kBytesPerPixel);
  std::memcpy(copy.get(), rgba, pixels * kBytesPerPixel);
  SwapRedBlue(copy.get(), pixels);
  const auto side = [](std::uint32_t value) { return static_cast<std::int32_t>(value); };
  const imgbatch::ByteBuffer bytes = encode(ConstPixelView(
      reinterpret_cast<const Pixel*>(copy.get()), side(width), side(height), side(width)));
  if (!bytes.empty()) std::memcpy(file, bytes.data(), bytes.size());
  *fileSize = bytes.size();
  return IMGBATCH_OK;
}

// A bound in bytes, 0 when it does not fit a size_t or a side is outside 1 .. 32767.
std::size_t Bound(std::uint32_t width, std::uint32_t height, std::uint64_t fixed,
                  std::uint64_t perPixel) {
  if (width == 0 || height == 0 || width > kLargestSide || height > kLargestSide) return 0;
  const std::uint64_t bytes = fixed + perPixel * width * height;
  return bytes > SIZE_MAX ? 0 : static_cast<std::size_t>(bytes);
}

}  // namespace

extern "C" {

const char* imgbatch_status_message(imgbatch_status status) {
  switch (status) {
    case IMGBATCH_OK:
      return "no error";
    case IMGBATCH_NO_PICTURE:
      return "the file holds no picture (a side is 0)";
    case IMGBATCH_BUFFER_TOO_SMALL:
      return "the output buffer is too small";
    case IMGBATCH_INVALID_ARGUMENT:
      return "invalid argument";
    case IMGBATCH_OVERFLOW:
      return "a value is beyond what the format holds";
    case IMGBATCH_OUT_OF_MEMORY:
      return "out of memory";
    case IMGBATCH_TRUNCATED:
      return "the file ends before its data";
    case IMGBATCH_INTERNAL_ERROR:
      return "internal error in the library";
  }
  return "unknown status";
}

const char* imgbatch_error_detail(void) {
  return lastDetail.c_str();
}

const char* imgbatch_formats_version(void) {
  return IMGBATCH_VERSION;
}

imgbatch_status imgbatch_b15_read_header(const uint8_t* file, size_t file_size,
                                         imgbatch_picture_info* info) {
  return Guarded(
      [&] { return ReadHeaderInto(imgbatch::b15::ReadB15Header, file, file_size, info); });
}

imgbatch_status imgbatch_b15_decode(const uint8_t* file, size_t file_size, uint8_t* rgba,
                                    size_t rgba_size) {
  return Guarded([&] {
    return DecodeInto(imgbatch::b15::ReadB15Header, imgbatch::b15::DecodeB15, file, file_size, rgba,
                      rgba_size);
  });
}

size_t imgbatch_b15_encode_bound(uint32_t width, uint32_t height) {
  return Bound(width, height, kB15HeaderBytes, kB15WordBytes);
}

imgbatch_status imgbatch_b15_encode(const uint8_t* rgba, uint32_t width, uint32_t height,
                                    uint8_t* file, size_t file_capacity, size_t* file_size) {
  return Guarded([&] {
    if (const imgbatch_status checked = CheckEncode(rgba, width, height, file, file_size);
        checked != IMGBATCH_OK) {
      return checked;
    }
    if (const imgbatch_status checked =
            CheckCapacity(file_capacity, imgbatch_b15_encode_bound(width, height));
        checked != IMGBATCH_OK) {
      return checked;
    }
    const auto encode = [](ConstPixelView picture) { return imgbatch::b15::EncodeB15(picture); };
    return EncodeFrom(encode, rgba, width, height, file, file_size);
  });
}

imgbatch_status imgbatch_tgf_read_header(const uint8_t* file, size_t file_size,
                                         imgbatch_picture_info* info) {
  return Guarded(
      [&] { return ReadHeaderInto(imgbatch::tgf::ReadTgfHeader, file, file_size, info); });
}

imgbatch_status imgbatch_tgf_decode(const uint8_t* file, size_t file_size, uint8_t* rgba,
                                    size_t rgba_size) {
  return Guarded([&] {
    return DecodeInto(imgbatch::tgf::ReadTgfHeader, imgbatch::tgf::DecodeTGF, file, file_size, rgba,
                      rgba_size);
  });
}

size_t imgbatch_tgf_encode_bound(uint32_t width, uint32_t height) {
  return Bound(width, height, kTgfFixedBytes, kBytesPerPixel);
}

imgbatch_status imgbatch_tgf_encode(const uint8_t* rgba, uint32_t width, uint32_t height, int level,
                                    uint8_t* file, size_t file_capacity, size_t* file_size) {
  return Guarded([&] {
    if (level < IMGBATCH_TGF_LEVEL_FROM_ALPHA || level > imgbatch::tgf::kTransparentLevel) {
      return Fail(IMGBATCH_OVERFLOW,
                  "transparency level " + std::to_string(level) + " is outside -1..31");
    }
    if (const imgbatch_status checked = CheckEncode(rgba, width, height, file, file_size);
        checked != IMGBATCH_OK) {
      return checked;
    }
    const std::size_t bound = imgbatch_tgf_encode_bound(width, height);
    if (bound == 0 || bound > static_cast<std::uint64_t>(imgbatch::tgf::kLargestFileBytes)) {
      return Fail(
          IMGBATCH_OVERFLOW,
          "a picture of " + std::to_string(width) + " x " + std::to_string(height) +
              " pixels may need " +
              std::to_string(kTgfFixedBytes + kBytesPerPixel * std::uint64_t{width} * height) +
              " bytes");
    }
    if (const imgbatch_status checked = CheckCapacity(file_capacity, bound);
        checked != IMGBATCH_OK) {
      return checked;
    }
    const imgbatch::tgf::TgfLevel tgfLevel = level == IMGBATCH_TGF_LEVEL_FROM_ALPHA
                                                 ? imgbatch::tgf::TgfLevel::FromAlpha()
                                                 : imgbatch::tgf::TgfLevel::Fixed(level);
    const auto encode = [tgfLevel](ConstPixelView picture) {
      return imgbatch::tgf::EncodeTGF(picture, tgfLevel);
    };
    return EncodeFrom(encode, rgba, width, height, file, file_size);
  });
}

}  // extern "C"
