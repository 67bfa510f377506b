// Decoding: library formats into 32-bit bitmaps, and what can be known without decoding.
#include <FreeImage.h>

#include <cstring>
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

}  // namespace

Bitmap LoadBitmap32(FormatCode code, const std::string& path) {
  Bitmap loaded(FreeImage_Load(static_cast<FREE_IMAGE_FORMAT>(code), path.c_str(), 0));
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

}  // namespace imgbatch
