// Decoding: library formats into 32-bit bitmaps, and what can be known without decoding.
#include <FreeImage.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "bitmap/bitmap.h"
#include "bitmap/library_io.h"
#include "errors/runtime_error.h"

namespace imgbatch {

namespace {

// An ICC profile starts with its own length (big-endian) and has "acsp" at byte 36.
bool IccHeaderIsSound(const FIICCPROFILE& profile) {
  if (profile.data == nullptr || profile.size < 40) return false;
  const auto* bytes = static_cast<const std::uint8_t*>(profile.data);
  const std::uint32_t declared = std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 |
                                 std::uint32_t{bytes[2]} << 8 | bytes[3];
  return declared == profile.size && std::memcmp(bytes + 36, "acsp", 4) == 0;
}

// The library's TIFF reader takes the ICC profile's address, reads the EXIF directory (which
// frees the main directory's values, the profile among them) and then copies the profile: with
// EXIF data the copy is of freed memory, and a file saved with it carries a corrupt profile (a
// PNG save refuses it). Such a profile is dropped; without EXIF data it is kept.
void DropIccProfileReadAfterFree(FIBITMAP* bitmap) {
  const FIICCPROFILE* profile = FreeImage_GetICCProfile(bitmap);
  if (profile == nullptr || profile->size == 0) return;
  if (FreeImage_GetMetadataCount(FIMD_EXIF_EXIF, bitmap) > 0 || !IccHeaderIsSound(*profile)) {
    FreeImage_DestroyICCProfile(bitmap);
  }
}

// Little-endian 16-bit value of two bytes.
std::int32_t Word(const unsigned char* bytes) {
  return static_cast<std::int32_t>(bytes[0] | bytes[1] << 8);
}

// A GIF file's logical screen (bytes 6..9 after the "GIF87a"/"GIF89a" signature) and its first
// image descriptor (after the global colour table and any extension blocks, each a run of
// sub-blocks ended by a 0 length): the library decodes the first frame into a picture of the
// larger of the two.
std::optional<PictureHeader> ReadGifHeader(std::FILE* stream) {
  unsigned char start[13];
  if (std::fread(start, 1, sizeof start, stream) != sizeof start ||
      std::memcmp(start, "GIF8", 4) != 0) {
    return std::nullopt;
  }
  PictureHeader header;
  header.width = Word(start + 6);
  header.height = Word(start + 8);
  header.bitsPerPixel = 8;
  if ((start[10] & 0x80) != 0) {
    const long table = 3L << ((start[10] & 7) + 1);
    if (std::fseek(stream, table, SEEK_CUR) != 0) return std::nullopt;
  }
  while (true) {
    const int block = std::fgetc(stream);
    if (block == 0x2C) {  // image descriptor: left, top, width, height
      unsigned char frame[8];
      if (std::fread(frame, 1, sizeof frame, stream) != sizeof frame) break;
      header.width = std::max(header.width, Word(frame + 4));
      header.height = std::max(header.height, Word(frame + 6));
      break;
    }
    if (block != 0x21 || std::fgetc(stream) == EOF) break;  // an extension and its label
    int length = 0;
    while ((length = std::fgetc(stream)) > 0) {
      if (std::fseek(stream, length, SEEK_CUR) != 0) return std::nullopt;
    }
    if (length == EOF) break;
  }
  std::rewind(stream);
  if (header.width <= 0 || header.height <= 0) return std::nullopt;
  return header;
}

// The 32-bit copy of what a library load gave.
Bitmap Converted32(FormatCode code, Bitmap loaded) {
  if (!loaded) return nullptr;
  if (code == FormatCode::kTiff) DropIccProfileReadAfterFree(loaded.get());
  Bitmap converted = ConvertTo32Bits(loaded.get());
  if (!converted && HasPixels(loaded.get())) {
    // For the picture types the library converts, no copy means no memory for it.
    switch (FreeImage_GetImageType(loaded.get())) {
      case FIT_BITMAP:
      case FIT_UINT16:
      case FIT_RGB16:
      case FIT_RGBA16:
        throw RuntimeError(ErrorNumber::kOutOfMemory,
                           "the 32-bit copy of a " + std::to_string(Width(loaded.get())) + " x " +
                               std::to_string(Height(loaded.get())) + " picture");
      default:
        break;
    }
  }
  return converted;
}

}  // namespace

Bitmap LoadBitmap32(FormatCode code, const std::string& path) {
  return Converted32(code,
                     Bitmap(FreeImage_Load(static_cast<FREE_IMAGE_FORMAT>(code), path.c_str(), 0)));
}

Bitmap LoadBitmap32(FormatCode code, std::FILE* stream) {
  if (stream == nullptr) return nullptr;
  std::rewind(stream);
  FreeImageIO io = StreamIo();
  return Converted32(
      code, Bitmap(FreeImage_LoadFromHandle(static_cast<FREE_IMAGE_FORMAT>(code), &io, stream, 0)));
}

Bitmap ConvertTo32Bits(FIBITMAP* bitmap) {
  if (!bitmap) return nullptr;
  if (FreeImage_GetImageType(bitmap) == FIT_UINT16) {
    // 16-bit greyscale (PNG and TIFF decode it so) has no direct 32-bit conversion in the
    // library; through 16-bit RGBA it keeps the top 8 bits of each sample, as for 16-bit colour.
    Bitmap wide(FreeImage_ConvertToRGBA16(bitmap));
    return wide ? Bitmap(FreeImage_ConvertTo32Bits(wide.get())) : nullptr;
  }
  return Bitmap(FreeImage_ConvertTo32Bits(bitmap));
}

bool LibraryWouldDecode(FormatCode code, const std::string& path) {
  if (code == FormatCode::kUnknown || IsOwnCodec(code)) return false;
  const auto format = static_cast<FREE_IMAGE_FORMAT>(code);
  if (FreeImage_FIFSupportsNoPixels(format)) {
    Bitmap header(FreeImage_Load(format, path.c_str(), FIF_LOAD_NOPIXELS));
    return HasPixels(header.get());
  }
  return FreeImage_GetFileType(path.c_str(), 0) == format;
}

bool LibraryWouldDecode(FormatCode code, std::FILE* stream) {
  if (code == FormatCode::kUnknown || IsOwnCodec(code) || stream == nullptr) return false;
  const auto format = static_cast<FREE_IMAGE_FORMAT>(code);
  FreeImageIO io = StreamIo();
  std::rewind(stream);
  if (FreeImage_FIFSupportsNoPixels(format)) {
    Bitmap header(FreeImage_LoadFromHandle(format, &io, stream, FIF_LOAD_NOPIXELS));
    return HasPixels(header.get());
  }
  const bool same = FreeImage_GetFileTypeFromHandle(&io, stream, 0) == format;
  std::rewind(stream);
  return same;
}

std::optional<PictureHeader> ReadLibraryHeader(FormatCode code, std::FILE* stream) {
  if (code == FormatCode::kUnknown || IsOwnCodec(code) || stream == nullptr) return std::nullopt;
  std::rewind(stream);
  if (code == FormatCode::kGif) return ReadGifHeader(stream);
  const auto format = static_cast<FREE_IMAGE_FORMAT>(code);
  if (!FreeImage_FIFSupportsNoPixels(format)) return std::nullopt;
  FreeImageIO io = StreamIo();
  const Bitmap header(FreeImage_LoadFromHandle(format, &io, stream, FIF_LOAD_NOPIXELS));
  std::rewind(stream);
  if (!HasPixels(header.get())) return std::nullopt;
  PictureHeader result;
  result.width = Width(header.get());
  result.height = Height(header.get());
  result.bitsPerPixel = FreeImage_GetBPP(header.get());
  // 16-bit grey goes through a 16-bit RGBA copy (ConvertTo32Bits); 16-bit colour is converted
  // at once.
  result.wideSamples = FreeImage_GetImageType(header.get()) == FIT_UINT16;
  return result;
}

bool SaysOutOfMemory(const std::string& text) {
  // What the library and the libraries under it say when an allocation fails.
  static constexpr const char* kOutOfMemoryTexts[] = {
      "DIB allocation failed", "Memory allocation failed", "Out of memory",
      "out of memory",         "Insufficient memory",      "No space for",
      "Not enough memory",
  };
  for (const char* said : kOutOfMemoryTexts) {
    if (text.find(said) != std::string::npos) return true;
  }
  return false;
}

}  // namespace imgbatch
